/*
 * Turns a chat history into an OpenAI-style streaming chat-completion request, sends it through
 * the relay client, and converts the server-sent event stream into NewApiChatStream events. Each
 * parsed chunk is sanitised first (numeric fields made integers). It is then normalised, so text
 * found in other places ends up in choice.delta, and then read strictly into a TypedStreamChunk.
 * When the strict read fails, a loose text extraction is tried before the miss is logged and
 * reported. Long texts are emitted in code-point pieces with yields between them. A shared Core
 * holds the stream state, so the driving coroutine can notice that the NewApiChatStream was
 * destroyed; nothing happens until start().
 */
#include "features/ai_chat/data/chat_completion_stream.h"

#include <QPointer>
#include <QStringDecoder>
#include <boost/json.hpp>

#include <cmath>

#include "core/async/shared_task.h"
#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "features/ai_chat/data/new_api_chat_client.h"
#include "features/ai_chat/data/relay_http_client.h"
#include "features/ai_chat/data/sse_line_parser.h"
#include "features/ai_chat/util/chat_error_classification.h"
#include "features/ai_chat/util/chat_json_text.h"

namespace vexmora::ai_chat {

namespace bj = boost::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Chunk sanitising, normalising and reading

namespace {

bool isNumber(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

bj::value asInteger(const bj::value& v) {
  // Doubles are truncated toward zero (12.9 becomes 12, -3.7 becomes -3); other values are
  // returned unchanged.
  if (v.is_double()) return static_cast<std::int64_t>(std::trunc(v.get_double()));
  return v;
}

bj::object tokensAsIntegers(const bj::object& object) {
  bj::object copy;
  for (const auto& member : object) {
    const std::string_view key = member.key();
    // Nested objects are rewritten recursively, so counts inside detail objects are fixed too. A
    // number under a key ending in _tokens becomes an integer, and everything else is copied as
    // is.
    if (const auto* nested = member.value().if_object())
      copy[key] = tokensAsIntegers(*nested);
    else if (key.ends_with("_tokens") && isNumber(member.value()))
      copy[key] = asInteger(member.value());
    else
      copy[key] = member.value();
  }
  return copy;
}

// `_flattenOpenAiContentFieldToString`
std::optional<QString> flatten(const bj::value* v) {
  // Null or absent gives none; strings pass through; numbers and booleans become their text.
  if (!v || v->is_null()) return std::nullopt;
  if (const auto* s = v->if_string()) return qs(*s);
  if (isNumber(*v) || v->is_bool()) return valueText(*v);
  if (const auto* object = v->if_object()) {
    // For an object, the first of these keys that is present is flattened in its place; e.g.
    // {"text":"hi"} gives "hi". An object with none of these keys gives none.
    for (const char* key : {"text", "content", "value", "parsed"})
      if (const auto* inner = present(*object, key)) return flatten(inner);
    return std::nullopt;
  }
  // Only an array is left here. Its strings are joined, and only parts of type "text" add text, so
  // image parts are dropped; e.g. ["a", {"type":"text","text":"b"}] gives "ab". An array with
  // nothing usable gives an empty string, not none.
  QString out;
  for (const auto& element : v->get_array()) {
    if (const auto* s = element.if_string()) {
      out += qs(*s);
    } else if (const auto* part = element.if_object()) {
      if (textAt(*part, "type") == QStringLiteral("text")) {
        if (const auto* text = present(*part, "text")) out += valueText(*text);
      }
    }
  }
  return out;
}

// `_nonEmptyString`
bool nonEmptyString(const bj::value* v) { return v && v->is_string() && !qs(v->get_string()).trimmed().isEmpty(); }

const bj::value* member(const bj::object& o, std::string_view key) { return o.if_contains(key); }

bool filledDelta(const bj::object& d) {
  return nonEmptyString(member(d, "content")) || nonEmptyString(member(d, "reasoning_content")) ||
         nonEmptyString(member(d, "reasoning"));
}

// The flattening of a choice-level "text", or its text trimmed when flattening gives nothing.
std::optional<QString> choiceText(const bj::value* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (auto f = flatten(v)) return f;
  // This is reached only when flatten gave none, which for a non-null value means an object
  // without any of the known keys.
  return valueText(*v).trimmed();
}

// `_normalizeOneStreamChoice`
bj::object normalizeChoice(bj::object c) {
  // A non-string finish_reason is coerced so the strict read does not reject the chunk for it: a
  // boolean is removed, and anything else (e.g. a number) is replaced by its text.
  if (auto* reason = c.if_contains("finish_reason"); reason && !reason->is_null() && !reason->is_string()) {
    if (reason->is_bool())
      c.erase("finish_reason");
    else
      *reason = js(valueText(*reason));
  }
  bj::object d;
  // The delta is edited as a copy and written back only at the end, if at all.
  if (const auto* delta = objectAt(c, "delta")) d = *delta;

  for (const char* key : {"content", "reasoning_content", "reasoning"}) {
    if (auto* v = d.if_contains(key)) {
      // Array or object contents are flattened to plain strings in place.
      if (auto f = flatten(v)) *v = js(*f);
    }
  }
  if (!nonEmptyString(member(d, "content"))) {
    // A delta that carries its text under `text` instead of `content` gets that text copied into
    // content when it is non-empty.
    if (auto f = flatten(member(d, "text")); f && !f->isEmpty()) d["content"] = js(*f);
  }
  bool filled = filledDelta(d);
  if (!filled) {
    // Next fallback: the choice's own `text` field, used only when it has non-blank content.
    if (auto t = choiceText(member(c, "text")); t && !t->trimmed().isEmpty()) {
      d["content"] = js(*t);
      filled = filledDelta(d);
    }
  }
  const auto* message = objectAt(c, "message");
  // Last fallback: a full `message` object in place of a delta; its content and reasoning fields
  // are copied into the delta.
  if (!filled && message) {
    if (auto f = flatten(member(*message, "content"))) d["content"] = js(*f);
    for (const char* key : {"reasoning_content", "reasoning"}) {
      const auto* v = present(*message, key);
      if (!v) continue;
      if (auto f = flatten(v); f && !f->isEmpty()) {
        d[key] = js(*f);
      } else if (const QString t = valueText(*v).trimmed(); !t.isEmpty()) {
        d[key] = js(t);
      }
    }
    filled = filledDelta(d);
    // When nothing was gathered and the delta is empty, the choice is returned as it came, so no
    // empty delta is added.
    if (!filled && d.empty()) return c;
  }
  // A choice with no message and nothing in its delta also stays untouched; otherwise the rebuilt
  // delta replaces the old one.
  if (!filled && !message && d.empty()) return c;
  c["delta"] = std::move(d);
  return c;
}

// These kind names produce failure texts such as "type 'int' is not a subtype of type 'String?' in
// type cast (choices[].delta.content)".
std::string kindText(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "Null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64: return "int";
    case bj::kind::double_: return "double";
    case bj::kind::string: return "String";
    case bj::kind::array: return "List<dynamic>";
    case bj::kind::object: return "Map<String, dynamic>";
  }
  return "dynamic";
}

// Thrown by the strict reader and caught only in readTypedStreamChunk, where it becomes the
// failure text.
struct ChunkTypeError {
  std::string text;
};

[[noreturn]] void typeFailure(const bj::value& v, const char* expected, const std::string& path) {
  throw ChunkTypeError{"type '" + kindText(v) + "' is not a subtype of type '" + expected + "' in type cast (" +
                       path + ")"};
}

const bj::value* optionalField(const bj::object& o, std::string_view key) { return present(o, key); }

// An absent field gives none; any present value that is not a string aborts the whole read.
std::optional<QString> readString(const bj::object& o, std::string_view key, const std::string& path) {
  const auto* v = optionalField(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) typeFailure(*v, "String?", path + std::string(key));
  return qs(v->get_string());
}

// A double fails here too, which is why created, index and the token counts are truncated
// beforehand.
void requireInteger(const bj::object& o, std::string_view key, const std::string& path, bool required) {
  const auto* v = optionalField(o, key);
  if (!v) {
    if (required) throw ChunkTypeError{"missing required field " + path + std::string(key)};
    return;
  }
  if (!v->is_int64() && !v->is_uint64()) typeFailure(*v, required ? "int" : "int?", path + std::string(key));
}

const bj::array* readList(const bj::object& o, std::string_view key, const std::string& path) {
  const auto* v = optionalField(o, key);
  if (!v) return nullptr;
  if (!v->is_array()) typeFailure(*v, "List<dynamic>?", path + std::string(key));
  return &v->get_array();
}

const bj::object* readObject(const bj::object& o, std::string_view key, const std::string& path) {
  const auto* v = optionalField(o, key);
  if (!v) return nullptr;
  if (!v->is_object()) typeFailure(*v, "Map<String, dynamic>?", path + std::string(key));
  return &v->get_object();
}

// prompt_tokens and total_tokens must exist as integers, completion_tokens may be absent, and the
// detail objects are only type-checked.
void checkUsage(const bj::object& usage) {
  requireInteger(usage, "prompt_tokens", "usage.", true);
  requireInteger(usage, "total_tokens", "usage.", true);
  requireInteger(usage, "completion_tokens", "usage.", false);
  readObject(usage, "prompt_tokens_details", "usage.");
  readObject(usage, "completion_tokens_details", "usage.");
}

void checkLogprobs(const bj::object& logprobs, const std::string& path) {
  for (const char* key : {"content", "refusal"}) {
    const auto* list = readList(logprobs, key, path);
    if (!list) continue;
    // Only the shape is checked; logprob entries are not kept.
    for (const auto& entry : *list)
      if (!entry.is_object()) typeFailure(entry, "Map<String, dynamic>", path + key + "[]");
  }
}

// Several spellings map to one reason, and any unknown text gives unrecognised instead of failing
// the read.
StreamFinishReason finishReasonOf(const QString& text) {
  if (text == QLatin1String("stop") || text == QLatin1String("end_turn") || text == QLatin1String("stop_sequence") ||
      text == QLatin1String("eos"))
    return StreamFinishReason::stop;
  if (text == QLatin1String("length") || text == QLatin1String("max_tokens")) return StreamFinishReason::length;
  if (text == QLatin1String("tool_calls") || text == QLatin1String("tool_use")) return StreamFinishReason::toolCalls;
  if (text == QLatin1String("content_filter")) return StreamFinishReason::contentFilter;
  if (text == QLatin1String("function_call")) return StreamFinishReason::functionCall;
  return StreamFinishReason::unrecognised;
}

StreamDelta readDelta(const bj::object& d, const std::string& path) {
  StreamDelta delta;
  delta.role = readString(d, "role", path);
  delta.content = readString(d, "content", path);
  delta.refusal = readString(d, "refusal", path);
  delta.reasoningContent = readString(d, "reasoning_content", path);
  delta.reasoning = readString(d, "reasoning", path);
  // tool_calls is type-checked but not read.
  readList(d, "tool_calls", path);
  if (const auto* details = readList(d, "reasoning_details", path)) {
    for (const auto& entry : *details) {
      const std::string at = path + "reasoning_details[].";
      if (!entry.is_object()) typeFailure(entry, "Map<String, dynamic>", at);
      const auto& detail = entry.get_object();
      const auto type = readString(detail, "type", at);
      // Each reasoning detail must be an object with a string type; its text and data are
      // optional.
      if (!type) throw ChunkTypeError{"missing required field " + at + "type"};
      delta.reasoningDetails.push_back({*type, readString(detail, "text", at), readString(detail, "data", at)});
    }
  }
  return delta;
}

}  // namespace

void sanitizeOpenAiChatStreamEventMap(bj::object& chunk) {
  if (auto* created = chunk.if_contains("created"); created && isNumber(*created)) *created = asInteger(*created);
  if (auto* choices = chunk.if_contains("choices"); choices && choices->is_array()) {
    for (auto& element : choices->get_array()) {
      auto* choice = element.if_object();
      if (!choice) continue;
      if (auto* index = choice->if_contains("index"); index && isNumber(*index)) *index = asInteger(*index);
    }
  }
  if (auto* usage = chunk.if_contains("usage"); usage && usage->is_object()) *usage = tokensAsIntegers(usage->get_object());
}

void normalizeOpenAiChatCompletionStreamChunk(bj::object& chunk) {
  auto* choices = chunk.if_contains("choices");
  if (!choices || !choices->is_array()) return;
  for (auto& element : choices->get_array()) {
    // Each object choice is replaced by its normalised form; entries that are not objects are left
    // as they are.
    if (auto* choice = element.if_object()) element = normalizeChoice(std::move(*choice));
  }
}

// Only the first choice is read. The delta's fields are tried in this order, then the message's
// fields, then the choice's text, and the first non-blank one wins.
std::optional<QString> tryExtractAssistantIncrementalTextFromStreamChunk(const bj::object& chunk) {
  const auto* choices = arrayAt(chunk, "choices");
  if (!choices || choices->empty()) return std::nullopt;
  const auto* c = choices->front().if_object();
  if (!c) return std::nullopt;
  auto usable = [](const std::optional<QString>& f) { return f && !f->trimmed().isEmpty(); };
  if (const auto* delta = objectAt(*c, "delta")) {
    for (const char* key : {"content", "text", "reasoning_content", "reasoning"})
      if (auto f = flatten(member(*delta, key)); usable(f)) return f;
  }
  if (const auto* message = objectAt(*c, "message")) {
    for (const char* key : {"content", "reasoning_content", "reasoning"})
      if (auto f = flatten(member(*message, key)); usable(f)) return f;
  }
  if (auto t = choiceText(member(*c, "text")); usable(t)) return t;
  return std::nullopt;
}

bool rawStreamChunkIndicatesDone(const bj::object& chunk) {
  const auto* choices = arrayAt(chunk, "choices");
  if (!choices || choices->empty()) return false;
  const auto* c = choices->front().if_object();
  if (!c) return false;
  const auto reason = textAt(*c, "finish_reason");
  // Only the literal texts stop and length count here; the typed path also ends on the other
  // spellings that finishReasonOf maps to stop or length.
  return reason == QStringLiteral("stop") || reason == QStringLiteral("length");
}

TypedStreamChunkRead readTypedStreamChunk(const bj::object& chunk) {
  try {
    // Top-level fields are only type-checked; their values are not kept.
    for (const char* key : {"id", "object", "model", "system_fingerprint", "service_tier", "provider"})
      readString(chunk, key, "");
    requireInteger(chunk, "created", "", false);
    if (const auto* usage = readObject(chunk, "usage", "")) checkUsage(*usage);
    TypedStreamChunk typed;
    if (const auto* choices = readList(chunk, "choices", "")) {
      for (const auto& element : *choices) {
        if (!element.is_object()) typeFailure(element, "Map<String, dynamic>", "choices[]");
        const auto& c = element.get_object();
        requireInteger(c, "index", "choices[].", false);
        StreamChoice choice;
        if (const auto* delta = objectAt(c, "delta")) choice.delta = readDelta(*delta, "choices[].delta.");
        if (const auto reason = readString(c, "finish_reason", "choices[].")) choice.finishReason = finishReasonOf(*reason);
        if (const auto* logprobs = readObject(c, "logprobs", "choices[].")) checkLogprobs(*logprobs, "choices[].logprobs.");
        typed.choices.push_back(std::move(choice));
      }
    }
    return {std::move(typed), {}};
  } catch (const ChunkTypeError& e) {
    return {std::nullopt, e.text};
  }
}

std::vector<QString> chunkedUnicodePieces(const QString& text) {
  // Each entry is the start of a code point, so a surrogate pair is never split: an emoji takes
  // two units but one entry.
  std::vector<qsizetype> starts;  // code point starts, in UTF-16 units
  for (qsizetype i = 0; i < text.size(); ++i) {
    starts.push_back(i);
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
  }
  const qsizetype n = qsizetype(starts.size());
  // Up to 120 code points go out as a single piece.
  if (n <= 120) return {text};
  // Piece size grows with length; e.g. 300 code points use 52 per piece, giving 6 pieces (five of
  // 52 and one of 40).
  const qsizetype size = n <= 180 ? 36 : n <= 520 ? 52 : n <= 1400 ? 72 : 96;
  std::vector<QString> pieces;
  for (qsizetype first = 0; first < n; first += size) {
    const qsizetype from = starts[size_t(first)];
    // The last piece ends at the end of the text.
    const qsizetype to = first + size < n ? starts[size_t(first + size)] : text.size();
    pieces.push_back(text.mid(from, to - from));
  }
  return pieces;
}

// ---------------------------------------------------------------------------------------------
// Request body

bj::array mapHistoryToChatMessages(const bj::array& history) {
  bj::array out;
  for (const auto& element : history) {
    const auto* message = element.if_object();
    static const bj::object kEmpty;
    const bj::object& m = message ? *message : kEmpty;
    // A missing role counts as user; roles are compared trimmed and lower-cased.
    const QString role = textAt(m, "role").value_or(QStringLiteral("user")).trimmed().toLower();
    const auto* content = present(m, "content");
    // Array content becomes a user message that keeps only non-empty text parts and image parts
    // that have a URL.
    if (content && content->is_array()) {
      bj::array parts;
      for (const auto& p : content->get_array()) {
        const auto* part = p.if_object();
        if (!part) continue;
        const QString type = textAt(*part, "type").value_or(QString());
        if (type == QLatin1String("text")) {
          const QString text = textAt(*part, "text").value_or(QString());
          if (!text.isEmpty()) parts.push_back(bj::object{{"type", "text"}, {"text", js(text)}});
        } else if (type == QLatin1String("image_url")) {
          const auto* image = present(*part, "image_url");
          QString url;
          // image_url may be an object holding url or a bare string; either way it is sent in
          // object form.
          if (image && image->is_object())
            url = textAt(image->get_object(), "url").value_or(QString());
          else if (image && image->is_string())
            url = qs(image->get_string());
          if (!url.isEmpty())
            parts.push_back(bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", js(url)}}}});
        }
      }
      // With no usable parts, the content is sent as an empty string instead of an empty array.
      if (parts.empty())
        out.push_back(bj::object{{"role", "user"}, {"content", ""}});
      else
        out.push_back(bj::object{{"role", "user"}, {"content", std::move(parts)}});
      continue;
    }
    // Any other content is sent as its text form, and a role other than system or assistant is
    // sent as user.
    const QString text = content ? valueText(*content) : QString();
    const char* wireRole = role == QLatin1String("system")      ? "system"
                           : role == QLatin1String("assistant") ? "assistant"
                                                                : "user";
    out.push_back(bj::object{{"role", wireRole}, {"content", js(text)}});
  }
  return out;
}

bj::object buildChatStreamRequestBody(const bj::array& history, const QString& modelId,
                                      const NewApiByokOptions& byok) {
  bj::object body;
  body["model"] = js(modelId);
  body["messages"] = mapHistoryToChatMessages(history);
  body["stream"] = true;
  // The BYOK options are added to the body last.
  appendPlaygroundByokToPayload(body, byok);
  return body;
}

// ---------------------------------------------------------------------------------------------
// The stream

struct NewApiChatStream::Core {
  // Null once the NewApiChatStream is destroyed; live() checks it before each emit.
  QPointer<NewApiChatStream> owner;
  std::optional<NewApiChatStreamEvent> single;  // a stream of this one event
  QPointer<RelayHttpClient> client;
  QByteArray body;
  bool started = false;
  bool cancelled = false;
  bool finished = false;
  // Set only while runStream holds the reply, so cancel() can abort the request in flight.
  RelayReply* activeReply = nullptr;

  bool live() const { return !cancelled && owner; }
  // False once the consumer has gone or cancelled (also from inside its handler).
  bool emitEvent(const NewApiChatStreamEvent& event) {
    if (!live()) return false;
    Q_EMIT owner->streamEvent(event);
    // Checked again after the emit, because a slot connected to streamEvent may cancel or delete
    // the stream.
    return live();
  }
  void cancel() {
    cancelled = true;
    if (activeReply) activeReply->cancel();
  }
};

namespace {

using Core = NewApiChatStream::Core;

QString trimmedStrictUtf8(const QByteArray& bytes) {
  // Stateless strict UTF-8 decoding: one invalid byte makes the whole body empty, which
  // relayRefusalMessage then shows as an empty body.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(bytes);
  if (decoder.hasError()) return QString();
  return text.trimmed();
}

QString relayRefusalMessage(int status, const QString& text) {
  // The whole body is read for the relay's message; only the fallback text is cut.
  if (!text.isEmpty()) {
    if (auto message = tryParseNewApiRelayErrorMessage(text); message && !message->isEmpty()) return *message;
  }
  // e.g. a 5000-character body with no relay message shows its first 4000 characters plus an
  // ellipsis, behind "HTTP 502: ".
  const QString shown = text.isEmpty()           ? QStringLiteral("(empty body)")
                        : text.size() > 4000 ? text.left(4000) + QStringLiteral("…")
                                               : text;
  return QStringLiteral("HTTP ") + QString::number(status) + QStringLiteral(": ") + shown;
}

// `_emitContentChunks` / `_emitReasoningChunks`: false when the consumer stopped the stream.
QCoro::Task<bool> emitPieces(std::shared_ptr<Core> core, QString text, bool reasoning) {
  const std::vector<QString> pieces = chunkedUnicodePieces(text);
  // Pacing applies only when the text was split; a single piece is emitted without yielding.
  const bool paced = pieces.size() > 1;
  for (const QString& piece : pieces) {
    const NewApiChatStreamEvent event = reasoning ? NewApiChatStreamEvent(NewApiChatStreamReasoningDelta{piece})
                                                  : NewApiChatStreamEvent(NewApiChatStreamContentDelta{piece});
    if (!core->emitEvent(event)) co_return false;
    if (paced) {
      // A zero delay returns to the event loop between pieces, so the consumer can process them or
      // cancel.
      co_await delay(0ms);
      if (!core->live()) co_return false;
    }
  }
  co_return true;
}

// next: keep reading; done: a done event went out; stopped: the consumer cancelled or went away.
enum class Step { next, done, stopped };

// `_yieldForOneChatStreamEvent`
QCoro::Task<Step> eventsOfChunk(std::shared_ptr<Core> core, QElapsedTimer* stopwatch, TypedStreamChunk chunk) {
  if (chunk.choices.empty()) co_return Step::next;
  const StreamChoice& choice = chunk.choices.front();
  const StreamDelta& delta = choice.delta;
  // reasoning_content wins over reasoning when both are present.
  const std::optional<QString> reasoning = delta.reasoningContent ? delta.reasoningContent : delta.reasoning;
  if (reasoning && !reasoning->isEmpty()) {
    if (!co_await emitPieces(core, *reasoning, true)) co_return Step::stopped;
  }
  for (const auto& detail : delta.reasoningDetails) {
    if (detail.text && !detail.text->isEmpty()) {
      if (!co_await emitPieces(core, *detail.text, true)) co_return Step::stopped;
    }
  }
  // Reasoning goes out before refusal and content, and a refusal is emitted as content.
  if (delta.refusal && !delta.refusal->isEmpty()) {
    if (!co_await emitPieces(core, *delta.refusal, false)) co_return Step::stopped;
  }
  if (delta.content && !delta.content->isEmpty()) {
    if (!co_await emitPieces(core, *delta.content, false)) co_return Step::stopped;
  }
  if (choice.finishReason == StreamFinishReason::stop || choice.finishReason == StreamFinishReason::length) {
    if (!core->emitEvent(NewApiChatStreamDone{})) co_return Step::stopped;
    co_return Step::done;
  }
  // When more than 11 ms have passed since the last yield, a short delay lets the event loop run,
  // so a fast stream does not hold it.
  if (stopwatch->elapsed() > 11) {
    co_await delay(1ms);
    stopwatch->restart();
    if (!core->live()) co_return Step::stopped;
  }
  co_return Step::next;
}

class StreamChunkParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

QCoro::Task<Step> handleChunk(std::shared_ptr<Core> core, QElapsedTimer* stopwatch, bj::object chunk) {
  // The raw and normalised texts are taken up front, only for the diagnostics logged on a miss.
  const std::string raw = json::write(chunk);
  sanitizeOpenAiChatStreamEventMap(chunk);
  normalizeOpenAiChatCompletionStreamChunk(chunk);
  const std::string normalized = json::write(chunk);
  TypedStreamChunkRead read = readTypedStreamChunk(chunk);
  // A chunk that passes the strict read is handled only by the typed path.
  if (read.chunk) {
    auto task = eventsOfChunk(core, stopwatch, std::move(*read.chunk));
    co_return co_await std::move(task);
  }
  const std::optional<QString> text = tryExtractAssistantIncrementalTextFromStreamChunk(chunk);
  const bool hasText = text && !text->isEmpty();
  if (hasText) {
    if (!co_await emitPieces(core, *text, false)) co_return Step::stopped;
  }
  if (rawStreamChunkIndicatesDone(chunk)) {
    if (!core->emitEvent(NewApiChatStreamDone{})) co_return Step::stopped;
    co_return Step::done;
  }
  // A failed strict read that still gave text is not reported; only chunks from which nothing
  // could be taken are logged and reported.
  if (!hasText) {
    diag("OpenAI SSE", "parse miss: " + read.failure);
    diag("OpenAI SSE", "raw: " + raw);
    diag("OpenAI SSE", "normalized: " + normalized);
    ReportAiChatBugUnawaited(std::make_exception_ptr(StreamChunkParseError(read.failure)),
                             "OpenAiChatStream.parseStreamChunk");
  }
  co_return Step::next;
}

QCoro::Task<Step> handleChunks(std::shared_ptr<Core> core, QElapsedTimer* stopwatch, std::vector<bj::object> chunks) {
  for (auto& chunk : chunks) {
    auto task = handleChunk(core, stopwatch, std::move(chunk));
    const Step step = co_await std::move(task);
    // Stops at the first chunk that ends or stops the stream; later chunks of the same batch are
    // dropped.
    if (step != Step::next) co_return step;
  }
  co_return Step::next;
}

QString failureText(const std::optional<http::DioException>& failure) {
  return failure ? QString::fromUtf8(failure->what()) : QStringLiteral("the request ended without an answer");
}

QCoro::Task<void> readBody(std::shared_ptr<Core> core, RelayReply* reply) {
  QElapsedTimer stopwatch;
  stopwatch.start();
  SseChunkParser parser;
  for (;;) {
    // Body bytes are drained as they arrive; the parser holds any partial event between calls.
    const QByteArray bytes = reply->takeBody();
    if (!bytes.isEmpty()) {
      auto task = handleChunks(core, &stopwatch, parser.feed(bytes));
      const Step step = co_await std::move(task);
      if (step != Step::next) co_return;
      if (parser.error()) {
        core->emitEvent(NewApiChatStreamError{QString::fromStdString(*parser.error())});
        co_return;
      }
      if (parser.isDone()) break;
      // Looping back before checking isFinished drains anything that arrived while the chunks were
      // handled.
      continue;  // more may have arrived meanwhile
    }
    // A finished reply is taken as the end only once no bytes are left; a transport failure then
    // comes before any leftover parser state.
    if (reply->isFinished()) {
      if (reply->failure()) {
        core->emitEvent(NewApiChatStreamError{failureText(reply->failure())});
        co_return;
      }
      // finish() hands over whatever events the parser still holds.
      auto task = handleChunks(core, &stopwatch, parser.finish());
      const Step step = co_await std::move(task);
      if (step != Step::next) co_return;
      if (parser.error()) {
        core->emitEvent(NewApiChatStreamError{QString::fromStdString(*parser.error())});
        co_return;
      }
      break;
    }
    co_await reply->waitForChange();
    if (!core->live()) co_return;
  }
  // A body that ends without a finish reason still gets a done event; a done from a chunk returns
  // early instead, so done goes out once.
  core->emitEvent(NewApiChatStreamDone{});
}

// `_dioChatCompletionsStream`
QCoro::Task<void> runStream(std::shared_ptr<Core> core) {
  // A single-event stream emits its event and ends without any request.
  if (core->single) {
    core->emitEvent(*core->single);
    co_return;
  }
  if (!core->client) {
    core->emitEvent(NewApiChatStreamError{QStringLiteral("the relay client is closed")});
    co_return;
  }
  std::unique_ptr<RelayReply> reply;
  try {
    RelayRequest request;
    request.method = "POST";
    request.target = QStringLiteral("/v1/chat/completions");
    request.body = core->body;
    request.headers = {{"accept", "text/event-stream"}, {"content-type", "application/json"}};
    request.receiveTimeout = 300s;
    // A throw while opening becomes an error event instead of escaping the coroutine.
    reply = core->client->open(request);
  } catch (const std::exception& e) {
    core->emitEvent(NewApiChatStreamError{QString::fromUtf8(e.what())});
    co_return;
  }
  // The client pointer is dropped after use, so this Core cannot open a second request.
  core->client = nullptr;
  core->activeReply = reply.get();
  // Declared after the reply, so it is destroyed first: activeReply is cleared on every exit path
  // before the reply goes, and cancel() never reaches a destroyed reply.
  struct ClearActive {
    Core* core;
    ~ClearActive() { core->activeReply = nullptr; }
  } clearActive{core.get()};

  co_await reply->waitForHeaders();
  if (!core->live()) co_return;
  const int status = reply->statusCode();
  // Status 0 means no HTTP answer arrived, so the failure text is reported.
  if (status == 0) {
    core->emitEvent(NewApiChatStreamError{failureText(reply->failure())});
    co_return;
  }
  // For a status outside 200–299, the whole body is awaited and turned into a readable error.
  if (status < 200 || status > 299) {
    co_await reply->waitForFinished();
    if (!core->live()) co_return;
    const QString text = reply->failure() ? QString() : trimmedStrictUtf8(reply->takeBody());
    core->emitEvent(NewApiChatStreamError{relayRefusalMessage(status, text)});
    co_return;
  }
  // Consumers learn that the request was accepted before any text arrives.
  if (!core->emitEvent(NewApiChatStreamHttpReady{})) co_return;
  auto body = readBody(core, reply.get());
  co_await std::move(body);
}

QCoro::Task<void> drive(std::shared_ptr<Core> core) {
  auto task = runStream(core);
  co_await std::move(task);
  core->finished = true;
  // Setting cancelled makes live() false, so no event can follow the finished signal.
  core->cancelled = true;  // nothing after the last event
  if (core->owner) Q_EMIT core->owner->finished();
}

std::unique_ptr<NewApiChatStream> makeStream(std::shared_ptr<Core> core) {
  auto stream = std::make_unique<NewApiChatStream>(core);
  // The stream owns the Core, and the Core only watches the stream through a QPointer, so the two
  // do not own each other.
  core->owner = stream.get();
  return stream;
}

}  // namespace

NewApiChatStream::NewApiChatStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}

NewApiChatStream::~NewApiChatStream() {
  // Clearing owner and cancelling lets a coroutine that is still waiting stop at its next live()
  // check without touching the destroyed object.
  core_->owner = nullptr;
  core_->cancel();
}

void NewApiChatStream::start() {
  // Repeated start() calls are ignored.
  if (core_->started) return;
  core_->started = true;
  // The task is not awaited; the shared_ptr copies passed to the coroutines keep the Core alive
  // until they end.
  drive(core_);
}

void NewApiChatStream::cancel() { core_->cancel(); }

bool NewApiChatStream::isFinished() const { return core_->finished; }

std::unique_ptr<NewApiChatStream> singleEventChatStream(NewApiChatStreamEvent event) {
  auto core = std::make_shared<Core>();
  core->single = std::move(event);
  return makeStream(core);
}

std::unique_ptr<NewApiChatStream> streamChatWithBearerDio(NewApiByokOptions byok, RelayHttpClient& client,
                                                          bj::array messages, QString modelId) {
  const QString model = modelId.trimmed();
  // A blank model never reaches the relay; the stream carries a single error event.
  if (model.isEmpty()) return singleEventChatStream(NewApiChatStreamError{QStringLiteral("empty model")});
  auto core = std::make_shared<Core>();
  core->client = &client;
  core->body = QByteArray::fromStdString(json::write(buildChatStreamRequestBody(messages, model, byok)));
  return makeStream(core);
}

std::unique_ptr<NewApiChatStream> NewApiChatClient::streamForModel(NewApiByokOptions byok, RelayHttpClient& client,
                                                                   bj::array messages, QString modelId) {
  // Only models classified as chat are streamed, and user content is adjusted for the model before
  // the body is built.
  if (classifyNewApiModelKind(modelId) != NewApiModelKind::chat)
    return singleEventChatStream(NewApiChatStreamError{QStringLiteral("non-chat model cannot stream")});
  return streamChatWithBearerDio(byok, client, normalizeOpenAiMessagesUserContentForModel(messages, modelId), modelId);
}

}  // namespace vexmora::ai_chat
