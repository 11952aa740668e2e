/*
 * Derives labels and two flattened views of a MergedModelList: a sorted id list with each id once,
 * and one picker entry per model and channel.
 */
#include "features/ai_chat/model/merged_model_list.h"

#include <QString>

#include <algorithm>

namespace vexmora::ai_chat {
namespace {

// Trimming through QString removes Unicode whitespace too, not only ASCII spaces.
std::string trimmedText(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

}  // namespace

std::string credentialChannelLabel(const ByokCredentialInfo& credential) {
  if (std::string name = trimmedText(credential.name); !name.empty()) return name;
  if (std::string provider = trimmedText(credential.provider); !provider.empty()) return provider;
  // With blank name and provider, e.g. id 7 gives "Credential 7".
  return "Credential " + std::to_string(credential.id);
}

bool modelIdLess(const std::string& a, const std::string& b) {
  // Comparing as QString orders by UTF-16 code units, which for characters beyond U+FFFF differs
  // from the byte order of the UTF-8 strings.
  return QString::fromStdString(a) < QString::fromStdString(b);
}

std::string ChannelModelEntry::channelLabel() const {
  if (credential) return credentialChannelLabel(*credential);
  return platformVendorLabel ? trimmedText(*platformVendorLabel) : std::string();
}

const MergedModelList& MergedModelList::empty() {
  static const MergedModelList list;
  return list;
}

std::vector<std::string> MergedModelList::allModelIds() const {
  std::vector<std::string> ids = platformModels;
  for (const auto& credential : credentials)
    ids.insert(ids.end(), credential.modelAllowlist.begin(), credential.modelAllowlist.end());
  std::sort(ids.begin(), ids.end(), modelIdLess);
  // std::unique removes only adjacent duplicates, so it relies on the sort just before; a model
  // offered by the platform and by a credential appears once.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<ChannelModelEntry> MergedModelList::channelEntries() const {
  std::vector<ChannelModelEntry> entries;
  for (const auto& model : platformModels) {
    ChannelModelEntry entry{model, std::nullopt, std::nullopt};
    if (auto it = vendorByModel.find(model); it != vendorByModel.end()) entry.platformVendorLabel = it->second;
    entries.push_back(std::move(entry));
  }
  for (const auto& credential : credentials)
    for (const auto& model : credential.modelAllowlist) entries.push_back(ChannelModelEntry{model, credential, std::nullopt});
  return entries;
}

}  // namespace vexmora::ai_chat
