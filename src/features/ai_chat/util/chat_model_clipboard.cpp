/*
 * Builds both clipboard forms for one model entry. An identifier that already carries either
 * gateway prefix is kept as is; any other non-blank id gets the route prefix with the credential
 * id, or the platform prefix when there is no credential. The label is the credential's channel
 * label, else the trimmed vendor label, else the platform label.
 */
#include "features/ai_chat/util/chat_model_clipboard.h"

#include <QString>

#include "features/ai_chat/model/merged_model_list.h"

namespace vexmora::ai_chat {

ChatModelClipboard ChatModelClipboard::forEntry(const std::optional<ByokCredentialInfo>& credential,
                                                const std::string& modelId, const std::string& platformLabel,
                                                const std::optional<std::string>& vendorLabel) {
  const std::string model = QString::fromStdString(modelId).trimmed().toStdString();
  ChatModelClipboard clipboard;
  if (model.starts_with("vexmora/") || model.starts_with("vex_mora/")) {
    clipboard.wireId = model;  // already a gateway identifier
  } else if (!model.empty()) {
    clipboard.wireId = credential ? "vexmora/route-" + std::to_string(credential->id) + ":" + model
                                  : "vexmora/platform:" + model;
  }

  std::string label;
  if (credential) {
    label = credentialChannelLabel(*credential);
  } else {
    label = vendorLabel ? QString::fromStdString(*vendorLabel).trimmed().toStdString() : std::string();
    if (label.empty()) label = platformLabel;
  }
  // With an empty label only the model is copied, e.g. "gpt-x" instead of "gpt-x · Work".
  clipboard.humanReadable = label.empty() ? model : model + " \u00B7 " + label;
  return clipboard;
}

}  // namespace vexmora::ai_chat
