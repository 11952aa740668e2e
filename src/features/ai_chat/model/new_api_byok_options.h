#pragma once
// Request shaping every relay call shares: the optional BYOK fields that route a request through
// one of the user's provider credentials, the chat / image / video kind of a model id, and the
// part-list user content a few image models want.
//
//   NewApiByokOptions o("cloud_proxy", "openai", 7, "https://api.openai.com");
//   appendPlaygroundByokToPayload(body, o);        // adds "byok_*" fields; the disabled value adds none
//   classifyNewApiModelKind("sora-2") == NewApiModelKind::video
#include <QString>
#include <QtGlobal>
#include <boost/json/fwd.hpp>

#include <optional>

#include "core/preferences/preferences.h"

namespace vexmora::ai_chat {

enum class NewApiModelKind { chat, image, video };
// "NewApiModelKind.chat"
QString newApiModelKindText(NewApiModelKind kind);

struct NewApiByokOptions {
  bool enabled = false;
  QString mode;
  QString provider;
  QString keyStrategy;
  std::optional<qint64> credentialId;
  QString baseUrl;

  // The "no BYOK" value: disabled, every text empty, no credential.
  NewApiByokOptions() = default;
  // Options built from a credential: enabled, key strategy "stored_encrypted".
  NewApiByokOptions(QString mode, QString provider, std::optional<qint64> credentialId, QString baseUrl);
  static const NewApiByokOptions& disabled();

  bool operator==(const NewApiByokOptions&) const = default;
};

// The credential the chat picked for a model: the parts of the service's listing the options use.
struct ByokCredentialChoice {
  qint64 id = 0;
  QString provider;
  QString baseUrl;
  bool operator==(const ByokCredentialChoice&) const = default;
};

// platform, or no credential: disabled; the three credential modes: "local_forwarding",
// "local_hosting", "cloud_proxy" with the credential's provider, id and base URL.
NewApiByokOptions byokOptionsForRouting(ModelRoutingMode mode, const std::optional<ByokCredentialChoice>& credential);

// "byok_mode", "byok_provider", "byok_key_strategy", "byok_credential_id", "byok_base_url", in
// that order, each only when set; nothing for disabled options.
void appendPlaygroundByokToPayload(boost::json::object& body, const NewApiByokOptions& options);

NewApiModelKind classifyNewApiModelKind(const QString& modelId);
// The lower-cased id contains "image".
bool modelIdUsesPlaygroundImageGenerations(const QString& modelId);
bool isNewApiVideoGenerationModel(const QString& modelId);
// "qwen-image" or "-image-" in the id: plain string user content is sent as one text part.
bool openAiModelExpectsUserContentAsPartList(const QString& modelId);
// The messages unchanged for other models; otherwise user messages with string content become
// [{"type": "text", "text": ...}] (an empty string too).
boost::json::array normalizeOpenAiMessagesUserContentForModel(const boost::json::array& messages,
                                                              const QString& modelId);

}  // namespace vexmora::ai_chat
