#pragma once
// Non-streamed relay calls of the chat: one whole chat completion, image generation and video
// generation with task polling. Every call goes to the service relay through the per-request
// client (data/relay_http_client.h); the streamed completion is data/chat_completion_stream.h.
//
//   auto relay = forkRelayChatDio(baseUrl, key);
//   NewApiChatClient client(*relay);
//   NewApiChatResult r = co_await client.completeForModel(baseUrl, key, byok, messages, modelId);
//
// Failures: std::invalid_argument ("empty base url", "empty bearer token", "empty model"),
// RelayFormatError for answers that cannot be used, http::DioException (kind unknown, carrying the
// response and the message) for a status other than 200; network errors, time-outs and aborts of
// the relay client propagate unchanged. Classify them with util/chat_error_classification.h.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "features/ai_chat/model/new_api_byok_options.h"

namespace vexmora::ai_chat {

class RelayHttpClient;
class NewApiChatStream;

// An answer that parsed but cannot be used (the relay's own error message, no choices, ...).
class RelayFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NewApiChatResult {
  QString content;    // for video: "![](<url>)"
  QString reasoning;  // empty when none
  QStringList images; // URLs or data URLs, in answer order
  bool operator==(const NewApiChatResult&) const = default;
};

// Timing of video generation; tests replace the wait and the clock.
struct VideoPollingOptions {
  std::chrono::milliseconds interval{4000};
  std::chrono::milliseconds deadline{900000};
  std::function<QCoro::Task<void>(std::chrono::milliseconds)> wait;  // default: a timer on the main loop
  std::function<qint64()> nowMs;                                     // default: a monotonic clock
};

class NewApiChatClient {
 public:
  explicit NewApiChatClient(RelayHttpClient& client, VideoPollingOptions video = {});

  // By model kind: video, image or chat completion (BYOK fields are never sent for video).
  QCoro::Task<NewApiChatResult> completeForModel(QString baseUrl, QString key, NewApiByokOptions byok,
                                                 boost::json::array messages, QString modelId);
  QCoro::Task<NewApiChatResult> completeChat(QString baseUrl, QString key, NewApiByokOptions byok,
                                             boost::json::array messages, QString modelId);
  QCoro::Task<NewApiChatResult> completeImageGenerationWithApiKey(QString key, NewApiByokOptions byok,
                                                                  boost::json::array messages, QString modelId,
                                                                  QString normalizedBaseUrl);
  QCoro::Task<NewApiChatResult> completeVideoGenerationWithApiKey(QString baseUrl, QString key,
                                                                  boost::json::array messages, QString modelId);

  // A streamed chat completion on `client`; see data/chat_completion_stream.h.
  static std::unique_ptr<NewApiChatStream> streamForModel(NewApiByokOptions byok, RelayHttpClient& client,
                                                          boost::json::array messages, QString modelId);

  // The answer body as an object: none -> "empty chat response body", text -> decoded JSON object.
  static boost::json::object decodeChatCompletionRoot(const std::optional<QByteArray>& body);
  // For values already decoded: a string is decoded, an object copied, null means no body.
  static boost::json::object decodeChatCompletionRoot(const boost::json::value& body);
  static NewApiChatResult parseAssistantResultFromChatMap(const boost::json::object& root);
  static NewApiChatResult parseImageGenerationsResponseMap(const boost::json::object& root);
  // The last user message with text.
  static QString promptFromOpenAiMessagesForImage(const boost::json::array& messages);
  // null for a missing content.
  static QString textFromOpenAiMessageContent(const boost::json::value* content);
  static bool modelIdUsesPlaygroundImageGenerations(const QString& modelId);

 private:
  struct VideoPoll;
  QCoro::Task<VideoPoll> pollVideoTaskOnce(QString baseUrl, QString key, QString taskId);
  QCoro::Task<QString> fetchVideoResultUrlFallback(QString baseUrl, QString key, QString taskId);

  RelayHttpClient& client_;
  VideoPollingOptions video_;
};

// Up to 200 characters whole; longer: the first 200, "… (", the length, " chars total)".
QString truncateChatLog(const QString& text);

}  // namespace vexmora::ai_chat
