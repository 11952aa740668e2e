/*
 * Turns the chosen routing mode and credential into the byok_* fields of a playground request
 * body, and sorts model ids by substring rules into chat, image and video kinds. Routing yields
 * the shared disabled options for the platform mode or when no credential is chosen. Otherwise the
 * options are enabled and carry the mode's wire name, the credential and the stored_encrypted
 * strategy. appendPlaygroundByokToPayload writes only the non-empty fields. The last function
 * rewrites plain-string user content into a one-part list for model ids that need it.
 */
#include "features/ai_chat/model/new_api_byok_options.h"

#include <QRegularExpression>
#include <boost/json.hpp>

#include <array>

#include "features/ai_chat/util/chat_json_text.h"

namespace vexmora::ai_chat {

QString newApiModelKindText(NewApiModelKind kind) {
  switch (kind) {
    case NewApiModelKind::chat: return QStringLiteral("NewApiModelKind.chat");
    case NewApiModelKind::image: return QStringLiteral("NewApiModelKind.image");
    case NewApiModelKind::video: return QStringLiteral("NewApiModelKind.video");
  }
  // Reached only for a value outside the enum; it falls back to the chat text.
  return QStringLiteral("NewApiModelKind.chat");
}

// This constructor always enables the options and fixes the key strategy to stored_encrypted.
NewApiByokOptions::NewApiByokOptions(QString mode_, QString provider_, std::optional<qint64> credentialId_,
                                     QString baseUrl_)
    : enabled(true),
      mode(std::move(mode_)),
      provider(std::move(provider_)),
      keyStrategy(QStringLiteral("stored_encrypted")),
      credentialId(credentialId_),
      baseUrl(std::move(baseUrl_)) {}

const NewApiByokOptions& NewApiByokOptions::disabled() {
  // One shared default-constructed instance, returned by reference.
  static const NewApiByokOptions value;
  return value;
}

NewApiByokOptions byokOptionsForRouting(ModelRoutingMode mode, const std::optional<ByokCredentialChoice>& credential) {
  QString wire;
  switch (mode) {
    case ModelRoutingMode::platform: return NewApiByokOptions::disabled();
    case ModelRoutingMode::localForwarding: wire = QStringLiteral("local_forwarding"); break;
    case ModelRoutingMode::localHosting: wire = QStringLiteral("local_hosting"); break;
    case ModelRoutingMode::cloudProxy: wire = QStringLiteral("cloud_proxy"); break;
  }
  // A non-platform mode without a chosen credential also yields the disabled options.
  if (!credential) return NewApiByokOptions::disabled();
  return NewApiByokOptions(wire, credential->provider, credential->id, credential->baseUrl);
}

void appendPlaygroundByokToPayload(boost::json::object& body, const NewApiByokOptions& o) {
  // Disabled options add nothing; enabled ones add only non-empty fields, e.g. a credential
  // without a base URL sends no byok_base_url.
  if (!o.enabled) return;
  if (!o.mode.isEmpty()) body["byok_mode"] = js(o.mode);
  if (!o.provider.isEmpty()) body["byok_provider"] = js(o.provider);
  if (!o.keyStrategy.isEmpty()) body["byok_key_strategy"] = js(o.keyStrategy);
  // Written as a JSON integer.
  if (o.credentialId) body["byok_credential_id"] = static_cast<std::int64_t>(*o.credentialId);
  if (!o.baseUrl.isEmpty()) body["byok_base_url"] = js(o.baseUrl);
}

bool modelIdUsesPlaygroundImageGenerations(const QString& modelId) {
  // Any id containing "image" in any case counts, e.g. "My-Image-Model".
  return modelId.toLower().contains(QLatin1String("image"));
}

bool isNewApiVideoGenerationModel(const QString& modelId) {
  const QString m = modelId.trimmed().toLower();
  // Blank ids are never video models.
  if (m.isEmpty()) return false;
  static const std::array<const char*, 34> kKnown{
      "veo-2.0-generate-001", "veo-3.0-generate-001", "veo-3.0-fast-generate-001", "veo-3.1-generate-preview",
      "veo-3.1-fast-generate-preview", "kling-v1", "kling-v1-6", "kling-v2-master", "jimeng_vgfm_t2v_l20", "sora-2",
      "sora-2-pro", "doubao-seedance-1-0-pro-250528", "doubao-seedance-1-0-lite-t2v", "doubao-seedance-1-0-lite-i2v",
      "doubao-seedance-1-5-pro-251215", "wan2.5-i2v-preview", "wan2.2-i2v-flash", "wan2.2-i2v-plus",
      "wanx2.1-i2v-plus", "wanx2.1-i2v-turbo", "viduq2", "viduq1", "vidu2.0", "vidu1.5", "minimax-hailuo-2.3",
      "minimax-hailuo-2.3-fast", "minimax-hailuo-02", "t2v-01-director", "t2v-01", "i2v-01-director", "i2v-01-live",
      "i2v-01", "s2v-01", "grok-imagine-video"};
  // Exact ids are checked first, then known substrings, then "veo" followed by a digit, then a
  // generic "video" rule.
  for (const char* id : kKnown)
    if (m == QLatin1String(id)) return true;
  static const std::array<const char*, 22> kParts{
      "veo-", "veo_", "veo.", "kling", "jimeng", "seedance", "doubao-seedance", "sora-", "sora_", "cogvideo", "hailuo",
      "minimax-hailuo", "wan2.", "wanx", "vidu", "text2video", "image2video", "grok-imagine-video", "gen-3", "t2v-",
      "i2v-", "s2v-"};
  for (const char* part : kParts)
    if (m.contains(QLatin1String(part))) return true;
  static const QRegularExpression kVeoDigitAlias(QStringLiteral("veo\\d"), QRegularExpression::CaseInsensitiveOption);
  // Matches ids such as "veo3" anywhere in the id.
  if (kVeoDigitAlias.match(m).hasMatch()) return true;
  // Last rule: "video" without "image", e.g. "my-video-model" is video but "video-image-x" is not.
  return m.contains(QLatin1String("video")) && !m.contains(QLatin1String("image"));
}

NewApiModelKind classifyNewApiModelKind(const QString& modelId) {
  const QString m = modelId.trimmed();
  // Empty or blank ids default to chat.
  if (m.isEmpty()) return NewApiModelKind::chat;
  // Image first: "image2video" is an image model.
  if (modelIdUsesPlaygroundImageGenerations(m)) return NewApiModelKind::image;
  if (isNewApiVideoGenerationModel(m)) return NewApiModelKind::video;
  return NewApiModelKind::chat;
}

bool openAiModelExpectsUserContentAsPartList(const QString& modelId) {
  const QString m = modelId.trimmed().toLower();
  // True for ids containing "qwen-image" or "-image-", e.g. "x-image-1"; these take user content
  // as a list of parts.
  return !m.isEmpty() && (m.contains(QLatin1String("qwen-image")) || m.contains(QLatin1String("-image-")));
}

boost::json::array normalizeOpenAiMessagesUserContentForModel(const boost::json::array& messages,
                                                              const QString& modelId) {
  // For every other model the messages are returned unchanged.
  if (!openAiModelExpectsUserContentAsPartList(modelId)) return messages;
  boost::json::array out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    const auto* m = message.if_object();
    if (!m) {
      out.push_back(message);
      continue;
    }
    const auto role = textAt(*m, "role").value_or(QString()).toLower().trimmed();
    const auto* content = m->if_contains("content");
    // Non-object entries, roles other than user (compared lower-cased and trimmed), and missing or
    // non-string content are copied as they are.
    if (role != QLatin1String("user") || !content || !content->is_string()) {
      out.push_back(message);
      continue;
    }
    boost::json::object copy = *m;
    // The string becomes [{"type": "text", "text": ...}]; the message's other keys are kept.
    copy["content"] = boost::json::array{boost::json::object{{"type", "text"}, {"text", content->get_string()}}};
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace vexmora::ai_chat
