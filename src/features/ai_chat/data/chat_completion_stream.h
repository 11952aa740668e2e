#pragma once
// One streamed chat completion to the service relay, turned into five kinds of events: the relay
// answered (2xx), a piece of answer text, a piece of reasoning text, done, or an error. Every
// chunk is sanitised and normalised first (relays put text in several places and send numbers in
// forms a strict chunk model rejects); a chunk the typed model still rejects is mined for text.
// Texts over 120 code points go out in pieces with an event-loop turn after each.
//
//   auto stream = NewApiChatClient::streamForModel(byok, *relay, history, modelId);
//   QObject::connect(stream.get(), &NewApiChatStream::streamEvent, page, [](const NewApiChatStreamEvent& e) {...});
//   stream->start();          // events arrive in order; Done or Error is the last one
//   stream->cancel();         // stops at once: the body read is cancelled, nothing more is emitted
// Closing the relay client with force aborts a request still waiting: the stream ends with Error.
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "features/ai_chat/model/new_api_byok_options.h"

namespace vexmora::ai_chat {

class RelayHttpClient;

struct NewApiChatStreamHttpReady {
  bool operator==(const NewApiChatStreamHttpReady&) const = default;
};
struct NewApiChatStreamContentDelta {
  QString text;
  bool operator==(const NewApiChatStreamContentDelta&) const = default;
};
struct NewApiChatStreamReasoningDelta {
  QString text;
  bool operator==(const NewApiChatStreamReasoningDelta&) const = default;
};
struct NewApiChatStreamDone {
  bool operator==(const NewApiChatStreamDone&) const = default;
};
struct NewApiChatStreamError {
  QString message;
  bool operator==(const NewApiChatStreamError&) const = default;
};
using NewApiChatStreamEvent = std::variant<NewApiChatStreamHttpReady, NewApiChatStreamContentDelta,
                                           NewApiChatStreamReasoningDelta, NewApiChatStreamDone, NewApiChatStreamError>;

class NewApiChatStream : public QObject {
  Q_OBJECT
 public:
  struct Core;
  explicit NewApiChatStream(std::shared_ptr<Core> core);
  ~NewApiChatStream() override;  // cancels

  // Starts the work (once); connect to streamEvent first.
  void start();
  void cancel();
  bool isFinished() const;

 Q_SIGNALS:
  void streamEvent(const NewApiChatStreamEvent& event);
  // After the last event, or after a cancel took effect.
  void finished();

 private:
  std::shared_ptr<Core> core_;
};

// A stream that emits only `event` (then finishes).
std::unique_ptr<NewApiChatStream> singleEventChatStream(NewApiChatStreamEvent event);
// `streamChatWithBearerDio`: trims the model; empty gives Error "empty model".
std::unique_ptr<NewApiChatStream> streamChatWithBearerDio(NewApiByokOptions byok, RelayHttpClient& client,
                                                          boost::json::array messages, QString modelId);

// History messages as the request sends them: {"role": "system" | "assistant" | "user", "content"}.
boost::json::array mapHistoryToChatMessages(const boost::json::array& history);
// {"model", "messages", "stream": true} and the BYOK fields.
boost::json::object buildChatStreamRequestBody(const boost::json::array& history, const QString& modelId,
                                               const NewApiByokOptions& byok);

// In place: numeric "created" and choice "index" become integers, and so does every numeric
// "*_tokens" member of "usage" at any depth.
void sanitizeOpenAiChatStreamEventMap(boost::json::object& chunk);
// In place: the text of each choice is moved into its delta (see the .cpp for the order of places).
void normalizeOpenAiChatCompletionStreamChunk(boost::json::object& chunk);
// Text of a chunk the typed model rejected; none when it has none.
std::optional<QString> tryExtractAssistantIncrementalTextFromStreamChunk(const boost::json::object& chunk);
// The first choice's "finish_reason" text is exactly "stop" or "length".
bool rawStreamChunkIndicatesDone(const boost::json::object& chunk);

enum class StreamFinishReason { stop, length, toolCalls, contentFilter, functionCall, unrecognised };
struct StreamReasoningDetail {
  QString type;
  std::optional<QString> text;
  std::optional<QString> data;
};
struct StreamDelta {
  std::optional<QString> role, content, refusal, reasoningContent, reasoning;
  std::vector<StreamReasoningDetail> reasoningDetails;
};
struct StreamChoice {
  StreamDelta delta;
  std::optional<StreamFinishReason> finishReason;
};
struct TypedStreamChunk {
  std::vector<StreamChoice> choices;
};
// The typed chunk model: the chunk when every field it knows has its type; otherwise the
// failure text.
struct TypedStreamChunkRead {
  std::optional<TypedStreamChunk> chunk;
  std::string failure;
};
TypedStreamChunkRead readTypedStreamChunk(const boost::json::object& chunk);

// The pieces a delta text goes out in (sizes by the text's code points; never inside one).
std::vector<QString> chunkedUnicodePieces(const QString& text);

}  // namespace vexmora::ai_chat
