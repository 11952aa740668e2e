#pragma once
// Every model the signed-in user can choose: the service's platform models (from the price
// list, by the user's usable groups) and the allow-lists of the user's enabled provider
// credentials. The model picker groups the entries by channel: the platform, or one credential.
//
//   for (const ChannelModelEntry& e : list.channelEntries()) picker.add(e.channelLabel(), e.modelId);
//   std::vector<std::string> ids = list.allModelIds();   // each id once, sorted
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/vex_mora/byok/byok_credential_info.h"

namespace vexmora::ai_chat {

// A credential's label for people: its trimmed name, else its trimmed provider, else
// "Credential <id>".
std::string credentialChannelLabel(const ByokCredentialInfo& credential);

// Model ids in the order of their UTF-16 code units (how the lists are sorted).
bool modelIdLess(const std::string& a, const std::string& b);

struct ChannelModelEntry {
  std::string modelId;
  std::optional<ByokCredentialInfo> credential;       // none for a platform model
  std::optional<std::string> platformVendorLabel;     // platform entries only

  bool operator==(const ChannelModelEntry&) const = default;

  bool isPlatform() const { return !credential.has_value(); }
  // Platform: the trimmed vendor label ("" without one); credential: credentialChannelLabel.
  std::string channelLabel() const;
};

struct MergedModelList {
  std::vector<std::string> platformModels;             // sorted, no duplicates
  std::map<std::string, std::string> vendorByModel;    // platform model -> vendor name
  std::vector<ByokCredentialInfo> credentials;         // enabled ones, in the service's order

  bool operator==(const MergedModelList&) const = default;

  static const MergedModelList& empty();

  std::vector<std::string> allModelIds() const;
  // Platform models first, then each credential's allow-list in order: a model several
  // channels offer is listed once per channel.
  std::vector<ChannelModelEntry> channelEntries() const;
};

}  // namespace vexmora::ai_chat
