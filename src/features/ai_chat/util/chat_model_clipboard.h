#pragma once
// The two copyable forms of a chosen model: the gateway identifier that local tools are
// configured with, and the model with its channel label for people.
//
//   auto c = ChatModelClipboard::forEntry(entry.credential, entry.modelId, platformText, entry.platformVendorLabel);
//   c.wireId;          // "vexmora/platform:gpt-x" or "vexmora/route-7:gpt-x"
//   c.humanReadable;   // "gpt-x · Work"
#include <optional>
#include <string>

#include "core/vex_mora/byok/byok_credential_info.h"

namespace vexmora::ai_chat {

struct ChatModelClipboard {
  std::string wireId;
  std::string humanReadable;

  bool operator==(const ChatModelClipboard&) const = default;

  // `credential` none: a platform model, labelled by its vendor or else by `platformLabel`.
  static ChatModelClipboard forEntry(const std::optional<ByokCredentialInfo>& credential, const std::string& modelId,
                                     const std::string& platformLabel,
                                     const std::optional<std::string>& vendorLabel = std::nullopt);
};

}  // namespace vexmora::ai_chat
