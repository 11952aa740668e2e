/*
 * Sends non-streamed requests to the relay and turns their JSON answers into a NewApiChatResult.
 * completeForModel and completeChat choose by model kind: chats POST to /v1/chat/completions,
 * images to /v1/images/generations, and videos are submitted and then polled through
 * pollVideoTaskOnce until a final status or the deadline, with fetchVideoResultUrlFallback when a
 * finished poll carries no url. Answers pass through decodeChatCompletionRoot and then the static
 * parsers, which reject a relay "error" object first. The polling wait and clock come from
 * VideoPollingOptions, which the constructor completes.
 */
#include "features/ai_chat/data/new_api_chat_client.h"

#include <boost/json.hpp>

#include "core/async/shared_task.h"
#include "core/json/json_writer.h"
#include "features/ai_chat/data/relay_http_client.h"
#include "features/ai_chat/util/chat_error_classification.h"
#include "features/ai_chat/util/chat_json_text.h"

namespace vexmora::ai_chat {
namespace {

using namespace std::chrono_literals;

// Serialises the payload with the project JSON writer into the raw request body.
QByteArray bodyBytes(const boost::json::object& body) { return QByteArray::fromStdString(json::write(body)); }

// Authorization is the only header set here, and the key is placed after "Bearer " exactly as
// passed in. An empty receiveTimeout gives the request no timeout of its own.
RelayRequest relayRequest(QByteArray method, QString url, QString key, QByteArray body,
                          std::optional<std::chrono::milliseconds> receiveTimeout) {
  RelayRequest request;
  request.method = std::move(method);
  request.target = std::move(url);
  request.body = std::move(body);
  request.headers = {{"Authorization", "Bearer " + key.toUtf8()}};
  request.receiveTimeout = receiveTimeout;
  return request;
}

// Wraps a non-200 answer as a DioException of kind unknown that keeps both the request options and
// the response, so the error classifiers can inspect the status and body.
http::DioException httpError(const http::HttpResponse& response, const http::DioRequestOptions& options,
                             const QString& message) {
  return http::DioException(http::DioExceptionType::unknown, options, message.toStdString(), nullptr, response);
}

http::DioRequestOptions requestOptions(const char* method, const QString& url) {
  return http::DioRequestOptions{method, QUrl(url)};
}

// Uses error.message as the exception text when it is readable as text, else the generic "relay
// error".
[[noreturn]] void failWithRelayError(const boost::json::object& root) {
  const auto* error = objectAt(root, "error");
  if (error) {
    if (const auto message = textAt(*error, "message")) throw RelayFormatError(message->toStdString());
  }
  throw RelayFormatError("relay error");
}

// Only an "error" object that contains a "message" key counts as a failure; a non-object "error"
// or one without "message" is ignored and parsing goes on.
void throwIfRelayError(const boost::json::object& root) {
  const auto* error = objectAt(root, "error");
  if (error && present(*error, "message")) failWithRelayError(root);
}

// Gives the kind name used in the "unexpected chat response type" message; signed and unsigned
// integers both report "int".
const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64: return "int";
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "double";
    case boost::json::kind::string: return "String";
    case boost::json::kind::array: return "List";
    case boost::json::kind::object: return "Map";
  }
  return "unknown";
}

// Default time source for the video deadline; the steady clock does not move with wall-clock
// changes.
std::chrono::milliseconds nowSteady() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

struct NewApiChatClient::VideoPoll {
  QString status;
  QString url;
  std::optional<QString> message;
};

// Sizes count UTF-16 units. Example: a 250-unit text gives its first 200 units followed by "… (250
// chars total)".
QString truncateChatLog(const QString& text) {
  if (text.size() <= 200) return text;
  return text.left(200) + QStringLiteral("… (") + QString::number(text.size()) + QStringLiteral(" chars total)");
}

// The relay client is held by reference and must outlive this object. Missing wait or nowMs
// callbacks are filled with a real delay and the steady clock, so the polling loop can call both
// without checks.
NewApiChatClient::NewApiChatClient(RelayHttpClient& client, VideoPollingOptions video)
    : client_(client), video_(std::move(video)) {
  if (!video_.wait) video_.wait = [](std::chrono::milliseconds ms) { return vexmora::delay(ms); };
  if (!video_.nowMs) video_.nowMs = [] { return qint64(nowSteady().count()); };
}

// The qualified name calls the free function in ai_chat, not this static member, so the call does
// not recurse.
bool NewApiChatClient::modelIdUsesPlaygroundImageGenerations(const QString& modelId) {
  return ai_chat::modelIdUsesPlaygroundImageGenerations(modelId);
}

// Classifies the untrimmed modelId. Image requests get a normalised base here, but the key and
// model are passed on unchanged. Chat goes to completeChat, which classifies again after trimming.
QCoro::Task<NewApiChatResult> NewApiChatClient::completeForModel(QString baseUrl, QString key,
                                                                 NewApiByokOptions byok,
                                                                 boost::json::array messages, QString modelId) {
  switch (classifyNewApiModelKind(modelId)) {
    case NewApiModelKind::video: {
      auto task = completeVideoGenerationWithApiKey(baseUrl, key, std::move(messages), modelId);
      co_return co_await std::move(task);
    }
    case NewApiModelKind::image: {
      auto task = completeImageGenerationWithApiKey(key, byok, std::move(messages), modelId,
                                                    normalizeRelayBaseUrl(baseUrl));
      co_return co_await std::move(task);
    }
    case NewApiModelKind::chat: break;
  }
  auto task = completeChat(baseUrl, key, byok, std::move(messages), modelId);
  co_return co_await std::move(task);
}

// Validates before any network call: base and key must be non-empty after normalising or trimming,
// or std::invalid_argument is thrown.
QCoro::Task<NewApiChatResult> NewApiChatClient::completeChat(QString baseUrl, QString key, NewApiByokOptions byok,
                                                             boost::json::array messages, QString modelId) {
  const QString base = normalizeRelayBaseUrl(baseUrl);
  if (base.isEmpty()) throw std::invalid_argument("empty base url");
  const QString bearer = key.trimmed();
  if (bearer.isEmpty()) throw std::invalid_argument("empty bearer token");
  const QString model = modelId.trimmed();
  // The trimmed id is classified again, so an id with surrounding spaces that completeForModel
  // sent here as chat can still be redirected to image or video.
  const NewApiModelKind kind = classifyNewApiModelKind(model);
  if (kind == NewApiModelKind::image) {
    auto task = completeImageGenerationWithApiKey(bearer, byok, std::move(messages), model, base);
    co_return co_await std::move(task);
  }
  if (kind == NewApiModelKind::video) {
    auto task = completeVideoGenerationWithApiKey(base, bearer, std::move(messages), model);
    co_return co_await std::move(task);
  }

  boost::json::object payload;
  payload["model"] = js(model);
  // User content is normalised for the target model, and BYOK fields are added to the same payload
  // before it is serialised.
  payload["messages"] = normalizeOpenAiMessagesUserContentForModel(messages, model);
  appendPlaygroundByokToPayload(payload, byok);
  const QString url = base + QStringLiteral("/v1/chat/completions");
  RelayRequest request = relayRequest("POST", url, bearer, bodyBytes(payload), std::nullopt);
  auto send = client_.send(std::move(request));
  const http::HttpResponse response = co_await std::move(send);
  // For a non-200 status the message is the relay's own error text parsed from the body when there
  // is one, else e.g. "HTTP 502".
  if (response.statusCode != 200) {
    const QString message = tryParseNewApiRelayErrorMessageFromBody(response.data)
                                .value_or(QStringLiteral("HTTP ") + QString::number(response.statusCode));
    throw httpError(response, requestOptions("POST", url), message);
  }
  // Even with status 200, an empty, non-JSON or non-object body throws RelayFormatError before the
  // result is parsed.
  const boost::json::object root = decodeChatCompletionRoot(std::optional<QByteArray>(response.data));
  co_return parseAssistantResultFromChatMap(root);
}

// Performs no check of its own on the key or base; normalizedBaseUrl must already be normalised.
// The prompt is the text of the last user message that has text, and an empty prompt throws before
// any request is sent.
QCoro::Task<NewApiChatResult> NewApiChatClient::completeImageGenerationWithApiKey(QString key, NewApiByokOptions byok,
                                                                                  boost::json::array messages,
                                                                                  QString modelId,
                                                                                  QString normalizedBaseUrl) {
  const QString prompt =
      promptFromOpenAiMessagesForImage(normalizeOpenAiMessagesUserContentForModel(messages, modelId));
  if (prompt.isEmpty()) throw RelayFormatError("empty prompt for image generation (need non-empty user text)");
  boost::json::object payload;
  payload["model"] = js(modelId);
  payload["prompt"] = js(prompt);
  appendPlaygroundByokToPayload(payload, byok);
  const QString url = normalizedBaseUrl + QStringLiteral("/v1/images/generations");
  // Image generation allows a 300 s receive timeout; its error message for a non-200 status omits
  // the body.
  RelayRequest request = relayRequest("POST", url, key, bodyBytes(payload), 300s);
  auto send = client_.send(std::move(request));
  const http::HttpResponse response = co_await std::move(send);
  if (response.statusCode != 200)
    throw httpError(response, requestOptions("POST", url),
                    QStringLiteral("HTTP ") + QString::number(response.statusCode));
  const boost::json::object root = decodeChatCompletionRoot(std::optional<QByteArray>(response.data));
  co_return parseImageGenerationsResponseMap(root);
}

// Runs in three phases: submit, poll until a final status, then use a fallback lookup when the
// finished poll has no url.
QCoro::Task<NewApiChatResult> NewApiChatClient::completeVideoGenerationWithApiKey(QString baseUrl, QString key,
                                                                                  boost::json::array messages,
                                                                                  QString modelId) {
  const QString base = normalizeRelayBaseUrl(baseUrl);
  if (base.isEmpty()) throw std::invalid_argument("empty base url");
  const QString bearer = key.trimmed();
  if (bearer.isEmpty()) throw std::invalid_argument("empty bearer token");
  const QString model = modelId.trimmed();
  // Unlike completeChat, an empty model is rejected here.
  if (model.isEmpty()) throw std::invalid_argument("empty model");
  const QString prompt = promptFromOpenAiMessagesForImage(normalizeOpenAiMessagesUserContentForModel(messages, model));
  if (prompt.isEmpty()) throw RelayFormatError("empty prompt for video generation (need non-empty user text)");

  // Only model and prompt are sent; no BYOK fields are added for video.
  boost::json::object payload;
  payload["model"] = js(model);
  payload["prompt"] = js(prompt);
  const QString url = base + QStringLiteral("/v1/video/generations");
  RelayRequest request = relayRequest("POST", url, bearer, bodyBytes(payload), 120s);
  auto send = client_.send(std::move(request));
  const http::HttpResponse response = co_await std::move(send);
  // Example message: "HTTP 400: " followed by the body, truncated to 200 characters plus its total
  // length.
  if (response.statusCode != 200)
    throw httpError(response, requestOptions("POST", url),
                    QStringLiteral("HTTP ") + QString::number(response.statusCode) + QStringLiteral(": ") +
                        truncateChatLog(response.text()));
  const boost::json::object submitted = decodeChatCompletionRoot(std::optional<QByteArray>(response.data));
  // A 200 submit answer can still carry a relay error object, which ends the call here.
  throwIfRelayError(submitted);
  QString taskId;
  // Takes "id" when it is not blank, else the trimmed "task_id". Example: {"id":"
  // ","task_id":"t1"} gives "t1". When neither yields text, the call throws.
  if (const auto id = textAt(submitted, "id"); id && !id->trimmed().isEmpty())
    taskId = id->trimmed();
  else if (const auto alt = textAt(submitted, "task_id"))
    taskId = alt->trimmed();
  if (taskId.isEmpty()) throw RelayFormatError("no task id in video submit response");

  // The deadline is fixed once, right after the submit, as the current time plus video_.deadline
  // (900000 ms by default).
  const qint64 deadline = video_.nowMs() + video_.deadline.count();
  for (;;) {
    // The deadline is checked only before each wait, so a wait or poll already started is not cut
    // short and can end after it.
    if (video_.nowMs() >= deadline) throw RelayFormatError("video generation timed out while polling");
    // The wait comes before the poll, so the first status request goes out one interval after the
    // submit.
    auto wait = video_.wait(video_.interval);
    co_await std::move(wait);
    auto pollTask = pollVideoTaskOnce(base, bearer, taskId);
    const VideoPoll poll = co_await std::move(pollTask);
    // Status is compared in lower case. Any other value, such as "queued", "processing" or empty,
    // goes round the loop again.
    const QString status = poll.status.toLower();
    if (status == QLatin1String("failed"))
      throw RelayFormatError(poll.message.value_or(QStringLiteral("video generation failed")).toStdString());
    if (status == QLatin1String("completed") || status == QLatin1String("succeeded") ||
        status == QLatin1String("success")) {
      QString videoUrl = poll.url.trimmed();
      if (videoUrl.isEmpty()) {
        auto fallback = fetchVideoResultUrlFallback(base, bearer, taskId);
        videoUrl = co_await std::move(fallback);
      }
      if (videoUrl.isEmpty()) throw RelayFormatError("video completed but no url in response");
      // The video is returned as a Markdown image link in content, with no reasoning and no
      // images.
      co_return NewApiChatResult{QStringLiteral("![](") + videoUrl + QLatin1Char(')'), QString(), {}};
    }
  }
}

// One GET on /v1/videos/<id> with a 90 s timeout. A non-200 status throws, which ends the whole
// polling loop. An error object is only recorded, not thrown.
QCoro::Task<NewApiChatClient::VideoPoll> NewApiChatClient::pollVideoTaskOnce(QString baseUrl, QString key,
                                                                             QString taskId) {
  const QString url = baseUrl + QStringLiteral("/v1/videos/") + taskId;
  RelayRequest request = relayRequest("GET", url, key, {}, 90s);
  auto send = client_.send(std::move(request));
  const http::HttpResponse response = co_await std::move(send);
  if (response.statusCode != 200)
    throw httpError(response, requestOptions("GET", url),
                    QStringLiteral("HTTP ") + QString::number(response.statusCode) + QStringLiteral(": ") +
                        truncateChatLog(response.text()));
  const boost::json::object root = decodeChatCompletionRoot(std::optional<QByteArray>(response.data));
  VideoPoll poll;
  poll.status = textAt(root, "status").value_or(QString());
  if (const auto* metadata = objectAt(root, "metadata")) poll.url = textAt(*metadata, "url").value_or(QString()).trimmed();
  if (const auto* error = objectAt(root, "error")) poll.message = textAt(*error, "message");
  co_return poll;
}

// Asks a different path, /v1/video/generations/<id>. A non-200 status or a body that is not a JSON
// object yields an empty string instead of an exception, and the caller then throws "no url".
QCoro::Task<QString> NewApiChatClient::fetchVideoResultUrlFallback(QString baseUrl, QString key, QString taskId) {
  const QString url = baseUrl + QStringLiteral("/v1/video/generations/") + taskId;
  RelayRequest request = relayRequest("GET", url, key, {}, 90s);
  auto send = client_.send(std::move(request));
  const http::HttpResponse response = co_await std::move(send);
  if (response.statusCode != 200) co_return QString();
  const auto decoded = parseJson(response.data);
  if (!decoded || !decoded->is_object()) co_return QString();
  const auto& root = decoded->get_object();
  // A non-blank top-level url wins; otherwise data.result_url is used; both are trimmed.
  if (const auto direct = textAt(root, "url"); direct && !direct->trimmed().isEmpty()) co_return direct->trimmed();
  if (const auto* data = objectAt(root, "data")) {
    if (const auto result = textAt(*data, "result_url"); result && !result->trimmed().isEmpty())
      co_return result->trimmed();
  }
  co_return QString();
}

// A missing or empty body throws. json::parse reports failure through ok instead of throwing, and
// the result is then turned into RelayFormatError.
boost::json::object NewApiChatClient::decodeChatCompletionRoot(const std::optional<QByteArray>& body) {
  if (!body || body->isEmpty()) throw RelayFormatError("empty chat response body");
  bool ok = false;
  boost::json::value decoded = json::parse(std::string_view(body->constData(), size_t(body->size())), &ok);
  if (!ok) throw RelayFormatError("FormatException: chat response body is not valid JSON");
  if (!decoded.is_object()) throw RelayFormatError("chat response JSON is not an object");
  return decoded.get_object();
}

// A JSON string is treated as encoded JSON text and decoded again. An object is copied. Any other
// kind throws, e.g. an array gives "unexpected chat response type: List".
boost::json::object NewApiChatClient::decodeChatCompletionRoot(const boost::json::value& body) {
  if (body.is_null()) throw RelayFormatError("empty chat response body");
  if (const auto* text = body.if_string())
    return decodeChatCompletionRoot(std::optional<QByteArray>(QByteArray(text->data(), qsizetype(text->size()))));
  if (const auto* object = body.if_object()) return *object;
  throw RelayFormatError(std::string("unexpected chat response type: ") + kindName(body));
}

// Only the first choice is read, and it must be an object holding a "message" object.
NewApiChatResult NewApiChatClient::parseAssistantResultFromChatMap(const boost::json::object& root) {
  throwIfRelayError(root);
  const auto* choices = arrayAt(root, "choices");
  if (!choices || choices->empty()) throw RelayFormatError("no choices in response");
  const auto* choice = choices->front().if_object();
  if (!choice) throw RelayFormatError("invalid choice");
  const auto* message = objectAt(*choice, "message");
  if (!message) throw RelayFormatError("no message");

  QString reasoning;
  // The presence of reasoning_content decides, not its value: with reasoning_content "" and
  // reasoning "x", the reasoning stays empty.
  if (const auto* r = present(*message, "reasoning_content"))
    reasoning = valueText(*r).trimmed();
  else if (const auto* alt = present(*message, "reasoning"))
    reasoning = valueText(*alt).trimmed();

  QString content;
  QStringList images;
  // Content may be a string or an array of parts; null or any other kind leaves content empty.
  const auto* raw = message->if_contains("content");
  if (raw && raw->is_string()) {
    content = qs(raw->get_string()).trimmed();
  } else if (raw && raw->is_array()) {
    QString buffer;
    // Text parts are joined with no separator and trimmed once at the end. image_url parts accept
    // either {"url":...} or a plain string. Non-object parts and unknown types are skipped.
    for (const auto& element : raw->get_array()) {
      const auto* part = element.if_object();
      if (!part) continue;
      const QString type = textAt(*part, "type").value_or(QString());
      if (type == QLatin1String("text")) {
        buffer += textAt(*part, "text").value_or(QString());
      } else if (type == QLatin1String("image_url")) {
        const auto* value = part->if_contains("image_url");
        QString url;
        if (value && value->is_object())
          url = textAt(value->get_object(), "url").value_or(QString());
        else if (value && value->is_string())
          url = qs(value->get_string());
        if (!url.isEmpty()) images << url;
      } else if (type == QLatin1String("image")) {
        const auto* source = objectAt(*part, "source");
        // Only base64 sources are used; they become data URLs whose media type defaults to
        // image/png.
        if (source && textAt(*source, "type") == QStringLiteral("base64")) {
          const QString data = textAt(*source, "data").value_or(QString());
          if (!data.isEmpty())
            images << QStringLiteral("data:") + textAt(*source, "media_type").value_or(QStringLiteral("image/png")) +
                          QStringLiteral(";base64,") + data;
        }
      }
    }
    content = buffer.trimmed();
  }
  // Content or images give the full result. With neither, a result with only reasoning reuses it
  // as content so the caller has text to show; with nothing at all the result is empty.
  if (!content.isEmpty() || !images.isEmpty()) return NewApiChatResult{content, reasoning, images};
  if (reasoning.isEmpty()) return NewApiChatResult{};
  return NewApiChatResult{reasoning, reasoning, {}};
}

// "data" must be an array. Each object item gives its trimmed url, or else its b64_json as a PNG
// data URL, so an item with both yields only the url. An empty outcome throws.
NewApiChatResult NewApiChatClient::parseImageGenerationsResponseMap(const boost::json::object& root) {
  throwIfRelayError(root);
  const auto* data = arrayAt(root, "data");
  if (!data) throw RelayFormatError("no data in image response");
  QStringList images;
  for (const auto& element : *data) {
    const auto* item = element.if_object();
    if (!item) continue;
    const QString url = textAt(*item, "url").value_or(QString()).trimmed();
    if (!url.isEmpty()) {
      images << url;
      continue;
    }
    const QString b64 = textAt(*item, "b64_json").value_or(QString()).trimmed();
    if (!b64.isEmpty()) images << QStringLiteral("data:image/png;base64,") + b64;
  }
  if (images.isEmpty()) throw RelayFormatError("no image url or b64_json in response");
  return NewApiChatResult{QString(), QString(), images};
}

// A null pointer, JSON null or any non-string, non-array kind gives an empty QString. In arrays
// only "text" parts count; they are concatenated and trimmed as a whole.
QString NewApiChatClient::textFromOpenAiMessageContent(const boost::json::value* content) {
  if (!content || content->is_null()) return QString();
  if (const auto* s = content->if_string()) return qs(*s).trimmed();
  if (const auto* parts = content->if_array()) {
    QString text;
    for (const auto& element : *parts) {
      const auto* part = element.if_object();
      if (!part || textAt(*part, "type") != QStringLiteral("text")) continue;
      const QString piece = textAt(*part, "text").value_or(QString());
      if (!piece.isEmpty()) text += piece;
    }
    return text.trimmed();
  }
  return QString();
}

// Walks the messages from the end and skips non-objects, non-user roles and user messages without
// text. Example: [user "draw a cat", assistant "…", user with only an image] gives "draw a cat".
QString NewApiChatClient::promptFromOpenAiMessagesForImage(const boost::json::array& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* message = it->if_object();
    if (!message || stringAt(*message, "role") != QStringLiteral("user")) continue;
    const QString text = textFromOpenAiMessageContent(message->if_contains("content"));
    if (!text.isEmpty()) return text;
  }
  return QString();
}

}  // namespace vexmora::ai_chat
