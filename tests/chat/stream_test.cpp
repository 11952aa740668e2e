// The streamed completion: the event parser over arbitrary byte splits, chunk sanitising,
// normalising and reading, the pieces, and whole streams against a fake relay on 127.0.0.1.
#include "relay_fixture.h"

#include <boost/json.hpp>

#include "core/json/json_writer.h"
#include "features/ai_chat/data/new_api_chat_client.h"
#include "features/ai_chat/data/relay_http_client.h"
#include "features/ai_chat/data/sse_line_parser.h"
#include "support/diag_capture.h"
#include "support/fake_http_server.h"

namespace vexmora::ai_chat::test {
namespace {

using vexmora::test::FakeHttpServer;
using vexmora::test::FakeRequest;
using vexmora::test::FakeResponse;

// The server checks its authorization header against "Bearer " plus this key.
const QString kKey = QStringLiteral("sk-relaykey0123456789");

// One compact JSON line per chunk, so a mismatch shows in the diff as the chunk that differs.
std::string chunksText(const std::vector<boost::json::object>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += json::write(c) + "\n";
  return out;
}

// Feeds `body` in two or three pieces cut at every pair of offsets.
TEST(SseParser, SameChunksWhereverTheBytesAreSplit) {
  // The body covers CRLF, LF and bare-CR line endings; a comment line; data split over two lines,
  // joined with a newline and so read as {"b":2}; non-JSON data; a JSON array; an event with no
  // data; and a block after [DONE].
  const std::string body =
      "event: message\r\ndata: {\"a\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}\r\n\r\n"  // é and an emoji
      ": comment\n"
      "data: {\"b\":\n"
      "data: 2}\n\n"
      "data: not json\n\n"
      "event: error\rdata: upstream broke\r\r"
      "event:ping\n\n"
      "data: [1,2]\n\n"
      "data: {\"c\":3}\n"
      "data: [DONE]\n\n"
      "data: {\"after\":true}\n\n";
  // Named events gain "_event". Non-JSON data under an error event becomes an error object
  // carrying "_rawData". Plain non-JSON data, the array, the ping and everything after [DONE]
  // yield nothing.
  const std::string expected =
      "{\"a\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\",\"_event\":\"message\"}\n"
      "{\"b\":2}\n"
      "{\"_event\":\"error\",\"_rawData\":\"upstream broke\",\"type\":\"error\"}\n"
      "{\"c\":3}\n";
  {
    // The whole body in one feed is the baseline the split runs must match.
    SseChunkParser whole;
    auto chunks = whole.feed(QByteArray::fromStdString(body));
    auto rest = whole.finish();
    chunks.insert(chunks.end(), rest.begin(), rest.end());
    EXPECT_EQ(chunksText(chunks), expected);
    // [DONE] marks the parser done, so the block after it is never delivered.
    EXPECT_TRUE(whole.isDone());
  }
  for (size_t i = 0; i <= body.size(); ++i) {
    for (size_t j = i; j <= body.size(); j += 7) {
      SseChunkParser parser;
      std::vector<boost::json::object> chunks;
      // First and middle pieces may be empty: i = 0 or j = i feed "" without changing the result.
      for (const auto& piece : {body.substr(0, i), body.substr(i, j - i), body.substr(j)}) {
        auto got = parser.feed(QByteArray::fromStdString(piece));
        chunks.insert(chunks.end(), got.begin(), got.end());
      }
      auto rest = parser.finish();
      chunks.insert(chunks.end(), rest.begin(), rest.end());
      // ASSERT returns from the test at the first failing split instead of reporting thousands.
      ASSERT_EQ(chunksText(chunks), expected) << "split at " << i << " and " << j;
    }
  }
}

TEST(SseParser, EndOfBodyDeliversTheLastDataAndRejectsBrokenUtf8) {
  SseChunkParser open;
  // A data line with no blank line after it is held back and delivered only by finish.
  EXPECT_TRUE(open.feed("data: {\"x\":1}").empty());
  EXPECT_EQ(chunksText(open.finish()), "{\"x\":1}\n");
  EXPECT_FALSE(open.error());

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case malformed[] = {
      {"invalid byte", "\xFF"},
      {"lone continuation", "\x80"},
      {"overlong", "\xC0\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"bad continuation", "\xC3\x28"},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    SseChunkParser parser;
    // What came before the bad bytes is still delivered; nothing after them.
    EXPECT_EQ(chunksText(parser.feed(QByteArray::fromStdString("data: {\"a\":1}\n\ndata: {\"x\":\"" + c.bytes +
                                                               "\"}\n\ndata: {\"b\":2}\n\n"))),
              "{\"a\":1}\n");
    EXPECT_EQ(parser.error(), "FormatException: Malformed UTF-8 in the event stream");
    // Once in error the parser stays closed: later feeds and finish deliver nothing.
    EXPECT_TRUE(parser.feed("data: {\"c\":3}\n\n").empty());
    EXPECT_TRUE(parser.finish().empty());
  }
  SseChunkParser cutOff;
  EXPECT_TRUE(cutOff.feed("data: {\"x\":\"\xE2\x82").empty());  // an unfinished sequence waits for more
  EXPECT_FALSE(cutOff.error());
  // At the end of the body an unfinished sequence becomes the error, and its chunk is dropped.
  EXPECT_TRUE(cutOff.finish().empty());
  EXPECT_TRUE(cutOff.error());
}

boost::json::object obj(const char* json) { return boost::json::parse(json).as_object(); }

// Both steps change the object in place; sanitising runs first, then normalising, then it is
// written out.
std::string sanitisedAndNormalised(const char* json) {
  auto chunk = obj(json);
  sanitizeOpenAiChatStreamEventMap(chunk);
  normalizeOpenAiChatCompletionStreamChunk(chunk);
  return json::write(chunk);
}

TEST(StreamChunks, SanitiseAndNormalise) {
  // In the first case whole-number floats become integers, while total_tokens 5.9 becomes 5
  // (truncated, not rounded) and cost 0.5 keeps its fraction.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"created":1.7E9,"choices":[{"index":0.0,"delta":{"content":"a"}}],"usage":{"prompt_tokens":3.0,"total_tokens":5.9,"completion_tokens_details":{"reasoning_tokens":2.0},"cost":0.5}})",
       R"({"created":1700000000,"choices":[{"index":0,"delta":{"content":"a"}}],"usage":{"prompt_tokens":3,"total_tokens":5,"completion_tokens_details":{"reasoning_tokens":2},"cost":0.5}})"},
      // content parts flattened; numbers as text
      {R"({"choices":[{"delta":{"content":[{"type":"text","text":"Hel"},"lo",{"type":"image"}],"reasoning":7}}]})",
       R"({"choices":[{"delta":{"content":"Hello","reasoning":"7"}}]})"},
      // a delta "text" becomes the content, spaces included
      {R"({"choices":[{"delta":{"text":" "}}]})", R"({"choices":[{"delta":{"text":" ","content":" "}}]})"},
      // completions-style choice text
      {R"({"choices":[{"text":{"value":"old style"}}]})",
       R"({"choices":[{"text":{"value":"old style"},"delta":{"content":"old style"}}]})"},
      // a whole-answer relay: the message goes into the delta
      {R"({"choices":[{"message":{"content":"whole","reasoning_content":{"x":1}}}]})",
       R"({"choices":[{"message":{"content":"whole","reasoning_content":{"x":1}},"delta":{"content":"whole","reasoning_content":"{\"x\":1}"}}]})"},
      // finish reasons: booleans removed, numbers as text
      {R"({"choices":[{"finish_reason":true}]})", R"({"choices":[{}]})"},
      {R"({"choices":[{"finish_reason":2,"delta":{}}]})", R"({"choices":[{"finish_reason":"2","delta":{}}]})"},
      // nothing to move: left as it is
      {R"({"choices":[{"delta":"odd"}]})", R"({"choices":[{"delta":"odd"}]})"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitisedAndNormalised(in), out);
  }
}

TEST(StreamChunks, TypedReadAcceptsOnlyTheKnownShapes) {
  // A chunk is rejected whole for one mistyped field: an integer id, a string index, a fractional
  // token count, usage without total_tokens, or a numeric finish_reason, which normalising would
  // have turned into text.
  const std::pair<const char*, bool> cases[] = {
      {R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"x"},"finish_reason":null,"logprobs":null}],"usage":null})",
       true},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"total_tokens":2}})", true},
      {R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"t"}]}}]})", true},
      {R"({"_event":"error","_rawData":"x","type":"error"})", true},
      {R"({"id":5,"choices":[]})", false},
      {R"({"created":"now"})", false},
      {R"({"choices":[{"index":"0"}]})", false},
      {R"({"choices":["x"]})", false},
      {R"({"choices":{}})", false},
      {R"({"choices":[{"delta":{"content":{"deep":1}}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", false},
      {R"({"choices":[{"delta":{"reasoning_details":[{"text":"no type"}]}}]})", false},
      {R"({"choices":[{"finish_reason":1}]})", false},
      {R"({"choices":[{"logprobs":[]}]})", false},
      {R"({"usage":{"prompt_tokens":1}})", false},
      {R"({"usage":{"prompt_tokens":1.5,"total_tokens":2}})", false},
  };
  for (const auto& [json, accepted] : cases) {
    SCOPED_TRACE(json);
    const auto read = readTypedStreamChunk(obj(json));
    // Exactly one of chunk and failure is set; the failure text is printed when acceptance is
    // wrong.
    EXPECT_EQ(read.chunk.has_value(), accepted) << read.failure;
    EXPECT_EQ(read.failure.empty(), accepted);
  }
  // Builds a chunk whose only field is the given finish_reason and reads it back; names from other
  // vendors map to the standard reasons.
  const auto finish = [](const char* reason) {
    const auto read = readTypedStreamChunk(obj((std::string(R"({"choices":[{"finish_reason":")") + reason + "\"}]}").c_str()));
    return read.chunk->choices.front().finishReason;
  };
  EXPECT_EQ(finish("end_turn"), StreamFinishReason::stop);
  EXPECT_EQ(finish("eos"), StreamFinishReason::stop);
  EXPECT_EQ(finish("max_tokens"), StreamFinishReason::length);
  EXPECT_EQ(finish("tool_use"), StreamFinishReason::toolCalls);
  EXPECT_EQ(finish("weird"), StreamFinishReason::unrecognised);
}

TEST(StreamChunks, FallbackTextAndTheRawDoneTest) {
  // The fallback tries string content, then reasoning, then the message's parts, then choice text.
  // Blank content ("  ") loses to the message part "m", the number 5 reads as "5", and object-only
  // content gives nothing.
  const std::pair<const char*, std::optional<QString>> texts[] = {
      {R"({"choices":[{"delta":{"content":{"deep":1},"reasoning":" why "}}]})", " why "},
      {R"({"choices":[{"delta":{"content":"  "},"message":{"content":[{"type":"text","text":"m"}]}}]})", "m"},
      {R"({"choices":[{"text":5}]})", "5"},
      {R"({"choices":[{"delta":{"content":{"deep":1}}}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":["x"]})", std::nullopt},
  };
  for (const auto& [json, text] : texts) {
    SCOPED_TRACE(json);
    EXPECT_EQ(tryExtractAssistantIncrementalTextFromStreamChunk(obj(json)), text);
  }
  // Only a standard stop reason counts here: "length" ends the answer, the alias "end_turn" does
  // not.
  EXPECT_TRUE(rawStreamChunkIndicatesDone(obj(R"({"choices":[{"finish_reason":"length"}]})")));
  EXPECT_FALSE(rawStreamChunkIndicatesDone(obj(R"({"choices":[{"finish_reason":"end_turn"}]})")));
  EXPECT_FALSE(rawStreamChunkIndicatesDone(obj(R"({"choices":[]})")));
}

TEST(StreamChunks, PiecesBySize) {
  const auto sizes = [](const QString& text) {
    std::vector<qsizetype> out;
    for (const auto& p : chunkedUnicodePieces(text)) out.push_back(p.size());
    return out;
  };
  // Up to 120 code points stay whole; past that the piece size grows with the length: 121 gives
  // 36, 36, 36, 13 (3×36+13), 181 gives 52, 521 gives 72 and 1401 gives 96.
  EXPECT_EQ(sizes(QString(120, 'a')), (std::vector<qsizetype>{120}));
  EXPECT_EQ(sizes(QString(121, 'a')), (std::vector<qsizetype>{36, 36, 36, 13}));
  EXPECT_EQ(sizes(QString(181, 'a')).front(), 52);
  EXPECT_EQ(sizes(QString(521, 'a')).front(), 72);
  EXPECT_EQ(sizes(QString(1401, 'a')).front(), 96);
  // 121 emoji: counted and cut as code points, never inside a surrogate pair.
  QString emoji;
  for (int i = 0; i < 121; ++i) emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
  const auto pieces = chunkedUnicodePieces(emoji);
  ASSERT_EQ(pieces.size(), 4u);
  // Each emoji is two UTF-16 units, so 36 code points are 72 units and the last 13 are 26.
  EXPECT_EQ(pieces[0].size(), 72);  // 36 code points
  EXPECT_EQ(pieces[3].size(), 26);
  QString joined;
  for (const auto& p : pieces) {
    EXPECT_FALSE(p.back().isHighSurrogate());
    joined += p;
  }
  EXPECT_EQ(joined, emoji);
}

TEST(StreamRequest, HistoryMapping) {
  const auto history = boost::json::parse(R"([
    {"role": " SYSTEM ", "content": "rules"},
    {"role": "assistant", "content": "before"},
    {"role": "tool", "content": "x"},
    {"content": 12},
    {"role": "assistant", "content": [{"type": "text", "text": "t"}, {"type": "text", "text": ""},
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,AA"}}, {"type": "image_url", "image_url": "https://i"},
      {"type": "image_url", "image_url": {"url": ""}}, {"type": "file"}]},
    {"role": "user", "content": [{"type": "audio"}]},
    {"role": "user"}
  ])").as_array();
  // Numeric content becomes text ("12"). The assistant's part list is sent as a user entry with
  // empty text, empty URLs and file parts dropped and a string image_url wrapped as {"url":...}.
  // The audio-only list and the missing content both become "".
  EXPECT_EQ(json::write(mapHistoryToChatMessages(history)),
            R"([{"role":"system","content":"rules"},{"role":"assistant","content":"before"},)"
            R"({"role":"user","content":"x"},{"role":"user","content":"12"},)"
            R"({"role":"user","content":[{"type":"text","text":"t"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},)"
            R"({"type":"image_url","image_url":{"url":"https://i"}}]},)"
            R"({"role":"user","content":""},{"role":"user","content":""}])");
}

// ----- whole streams against the fake relay ---------------------------------------------------

std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }
// finish is raw JSON, so callers can pass "null", "\"stop\"" or "true" unquoted.
std::string delta(const std::string& fields, const std::string& finish = "null") {
  return sse(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{)" +
             fields + R"(},"finish_reason":)" + finish + "}]}");
}

class RelayStream : public ::testing::Test {
 public:
  // Each call starts its own server that gives every request the same answer, and keeps the
  // requests it received.
  std::string stream(FakeResponse answer, const char* model = "gpt-4o",
                     NewApiByokOptions byok = NewApiByokOptions::disabled()) {
    FakeHttpServer server([answer](const FakeRequest&) { return answer; });
    auto relay = forkRelayChatDio(QString::fromStdString(server.baseUrl()), kKey);
    auto s = NewApiChatClient::streamForModel(byok, *relay, history, model);
    const std::string events = collectText(std::move(s));
    requests = server.requests();
    return events;
  }
  boost::json::array history = boost::json::parse(R"([{"role":"user","content":"hi"}])").as_array();
  std::vector<FakeRequest> requests;
};

TEST_F(RelayStream, SendsTheStreamRequest) {
  history = boost::json::parse(R"([{"role":"user","content":"draw"}])").as_array();
  // An image-chat model is refused before anything is sent, as the empty request list shows.
  EXPECT_EQ(stream(FakeResponse::sse({sse(R"({"choices":[]})")}), "qwen-image-chat",
                   NewApiByokOptions("cloud_proxy", "dashscope", 8, "")),
            "error:non-chat model cannot stream");
  EXPECT_TRUE(requests.empty());
  // The model id is trimmed in the body, and the BYOK fields follow "stream":true, with the empty
  // base URL left out.
  EXPECT_EQ(stream(FakeResponse::sse({delta(R"("content":"ok")", R"("stop")")}), " deepseek-chat ",
                   NewApiByokOptions("cloud_proxy", "deepseek", 8, "")),
            "ready|content:ok|done");
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& r = requests.front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.header("accept"), "text/event-stream");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("authorization"), "Bearer " + kKey.toStdString());
  EXPECT_EQ(r.body, R"({"model":"deepseek-chat","messages":[{"role":"user","content":"draw"}],"stream":true,)"
                    R"("byok_mode":"cloud_proxy","byok_provider":"deepseek","byok_key_strategy":"stored_encrypted",)"
                    R"("byok_credential_id":8})");
}

TEST_F(RelayStream, EventsOfScriptedBodies) {
  const std::string longText(121, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string events;
  };
  // A typed chunk that fails to read still yields its text through the fallback; 121 characters
  // arrive as pieces of 36, 36, 36 and 13 as in PiecesBySize; an empty body still gives ready and
  // done.
  const Case cases[] = {
      {"reasoning then content, then [DONE]",
       {delta(R"("reasoning_content":"think","content":"Hel")"), delta(R"("content":"lo")"), "data: [DONE]\n\n"},
       "ready|reasoning:think|content:Hel|content:lo|done"},
      {"reasoning field and details, refusal",
       {delta(R"("reasoning":"r1","reasoning_details":[{"type":"t","text":"r2"},{"type":"t"}],"refusal":"no")")},
       "ready|reasoning:r1|reasoning:r2|content:no|done"},
      {"end_turn ends the answer; later chunks are not read",
       {delta(R"("content":"a")", R"("end_turn")"), delta(R"("content":"ignored")")}, "ready|content:a|done"},
      {"no [DONE] and no finish reason", {delta(R"("content":"a")")}, "ready|content:a|done"},
      {"a non-JSON block in the middle is skipped",
       {delta(R"("content":"a")"), "data: {broken\n\n", delta(R"("content":"b")")}, "ready|content:a|content:b|done"},
      {"content parts and a whole-answer chunk",
       {delta(R"("content":[{"type":"text","text":"p1"},{"type":"text","text":"p2"}])"),
        sse(R"({"choices":[{"message":{"content":"whole"}}]})")},
       "ready|content:p1p2|content:whole|done"},
      {"floating numbers still read", {sse(R"({"created":1.7E9,"choices":[{"index":0.0,"delta":{"content":"f"}}],"usage":{"prompt_tokens":1.0,"total_tokens":2.0}})")},
       "ready|content:f|done"},
      {"a rejected chunk gives its text; stop in it ends the answer",
       {sse(R"({"id":1,"choices":[{"delta":{"content":"mined"},"finish_reason":"stop"}]})"), delta(R"("content":"x")")},
       "ready|content:mined|done"},
      {"a rejected chunk ends the answer only for stop or length",
       {sse(R"({"id":1,"choices":[{"delta":{"content":"m"},"finish_reason":"end_turn"}]})"), delta(R"("content":"n")")},
       "ready|content:m|content:n|done"},
      {"a true finish reason is none", {delta(R"("content":"a")", "true"), delta(R"("content":"b")")},
       "ready|content:a|content:b|done"},
      {"usage and error events emit nothing",
       {sse(R"({"choices":[],"usage":{"prompt_tokens":1,"total_tokens":2}})"), "event: error\ndata: oops\n\n",
        delta(R"("content":"z")")},
       "ready|content:z|done"},
      {"long deltas in pieces",
       {delta(R"("content":")" + longText + "\"")},
       "ready|content:" + longText.substr(0, 36) + "|content:" + longText.substr(0, 36) + "|content:" +
           longText.substr(0, 36) + "|content:" + longText.substr(0, 13) + "|done"},
      {"empty body", {}, "ready|done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream(FakeResponse::sse(c.chunks)), c.events);
  }
}

TEST_F(RelayStream, BytesSplitAnywhereOnTheWire) {
  const std::string body = delta(R"("reasoning_content":"pens\u00e9e ")") + delta(R"("content":"caf\u00e9 \ud83d\ude00 ")") +
                           std::string("data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9 \xF0\x9F\x98\x80\"},"
                                       "\"finish_reason\":\"stop\"}]}\r\n\r\n");
  const std::string expected = "ready|reasoning:pens\xC3\xA9" "e |content:caf\xC3\xA9 \xF0\x9F\x98\x80 |content:h\xC3\xA9 \xF0\x9F\x98\x80|done";
  for (size_t cut : {size_t(1), size_t(17), body.size() / 2, body.size() - 9, body.size() - 3, body.size() - 2}) {
    SCOPED_TRACE(cut);
    // The emoji of the last chunk is cut inside its bytes for some of these offsets.
    EXPECT_EQ(stream(FakeResponse::sse({body.substr(0, cut), body.substr(cut)}, 20)), expected);
  }
  // Every byte on its own.
  std::vector<std::string> bytes;
  // One byte per piece, with no delay.
  for (char ch : body) bytes.emplace_back(1, ch);
  EXPECT_EQ(stream(FakeResponse::sse(bytes)), expected);
}

TEST_F(RelayStream, RelayRefusalsBecomeErrorEvents) {
  const std::string plain(5000, 'p');
  const std::string brokenJson = "{" + std::string(4999, 'j');
  const std::string bigJson = R"({"error":{"message":"quota gone"},"pad":")" + std::string(5000, 'x') + "\"}";
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string event;
  };
  const Case cases[] = {
      {"error object", FakeResponse::json(500, R"({"error":{"message":"upstream failed"}})"), "error:upstream failed"},
      {"empty body", FakeResponse::json(503, ""), "error:HTTP 503: (empty body)"},
      {"JSON without a message", FakeResponse::json(400, R"({"detail":1})"), R"(error:HTTP 400: {"detail":1})"},
      {"long non-JSON starting like JSON", FakeResponse::json(502, brokenJson),
       "error:HTTP 502: " + brokenJson.substr(0, 4000) + "…"},
      {"long plain text", FakeResponse::json(502, plain), "error:" + plain.substr(0, 1200) + "…"},
      // The whole body is parsed: a long JSON error keeps its message.
      {"long JSON error", FakeResponse::json(429, bigJson), "error:quota gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream(c.answer), c.event);
  }
}

TEST_F(RelayStream, RequestFailuresAndArguments) {
  // Nothing listens on the free port, so the request fails to connect; rfind at 0 checks only the
  // prefix of the message.
  const auto port = vexmora::test::freeLoopbackPort();
  auto relay = forkRelayChatDio("http://127.0.0.1:" + QString::number(port), kKey);
  const std::string refused = collectText(NewApiChatClient::streamForModel({}, *relay, history, "gpt-4o"));
  EXPECT_EQ(refused.rfind("error:DioException [connectionError]", 0), 0u) << refused;

  // A blank model fails before any request is made; note that no ready event comes first.
  EXPECT_EQ(collectText(streamChatWithBearerDio({}, *relay, history, "  ")), "error:empty model");
  EXPECT_EQ(collectText(NewApiChatClient::streamForModel({}, *relay, history, "sora-2")),
            "error:non-chat model cannot stream");
}

TEST_F(RelayStream, AnUnreadableChunkWithoutTextIsReportedOnTheConsole) {
  vexmora::test::DiagCapture diag;
  EXPECT_EQ(stream(FakeResponse::sse({sse(R"({"id":7,"choices":[{"delta":{"content":{"deep":1}}}]})"),
                                      delta(R"("content":"after")")})),
            "ready|content:after|done");
  // The chunk fails the typed read on its integer id and has no fallback text. The diagnostics
  // record the failure with the raw and normalised chunk, and the stream goes on to the next
  // block.
  EXPECT_TRUE(diag.contains("[OpenAI SSE] parse miss: type 'int' is not a subtype of type 'String?'")) << diag.joined();
  EXPECT_TRUE(diag.has(R"([OpenAI SSE] raw: {"id":7,"choices":[{"delta":{"content":{"deep":1}}}]})")) << diag.joined();
  EXPECT_TRUE(diag.has(R"([OpenAI SSE] normalized: {"id":7,"choices":[{"delta":{"content":{"deep":1}}}]})"))
      << diag.joined();
}

TEST_F(RelayStream, MalformedUtf8EndsWithAnError) {
  // In one read or in two, the text before the bad bytes is delivered first.
  for (int delayMs : {0, 20}) {
    // With no delay both blocks may arrive in one read; with 20 ms they come in two.
    EXPECT_EQ(stream(FakeResponse::sse({delta(R"("content":"a")"), "data: {\"x\":\"\xC3\x28\"}\n\n"}, delayMs)),
              "ready|content:a|error:FormatException: Malformed UTF-8 in the event stream");
  }
}

TEST(RelayStreamControl, CancelStopsTheStreamAtOnce) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 50; ++i) chunks.push_back(delta("\"content\":\"" + std::to_string(i) + "\""));
  FakeHttpServer server([chunks](const FakeRequest&) { return FakeResponse::sse(chunks, 20); });
  auto relay = forkRelayChatDio(QString::fromStdString(server.baseUrl()), kKey);
  auto history = boost::json::parse(R"([{"role":"user","content":"count"}])").as_array();
  auto s = NewApiChatClient::streamForModel({}, *relay, history, "gpt-4o");
  std::vector<NewApiChatStreamEvent> events;
  QObject::connect(s.get(), &NewApiChatStream::streamEvent, [&](const NewApiChatStreamEvent& e) {
    events.push_back(e);
    // Cancelling from inside the third event's handler: the expected run has no done event, yet
    // finished still fires, so the loop exits.
    if (events.size() == 3) s->cancel();  // from inside the handler
  });
  QEventLoop loop;
  QObject::connect(s.get(), &NewApiChatStream::finished, &loop, &QEventLoop::quit);
  s->start();
  loop.exec();
  EXPECT_EQ(describe(events), "ready|content:0|content:1");
  // Nothing arrives later either.
  QEventLoop idle;
  // Waits 150 ms more, longer than several 20 ms chunk delays, to show that no event arrives after
  // cancel.
  QTimer::singleShot(150, &idle, &QEventLoop::quit);
  idle.exec();
  EXPECT_EQ(events.size(), 3u);
}

TEST(RelayStreamControl, ForcedCloseWhileWaitingGivesAnError) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r = FakeResponse::sse({"data: {}\n\n"});
    // The answer is held for 800 ms, so the close at 50 ms comes while the request still waits for
    // its response.
    r.delayMs = 800;
    return r;
  });
  auto relay = forkRelayChatDio(QString::fromStdString(server.baseUrl()), kKey);
  auto history = boost::json::parse(R"([{"role":"user","content":"x"}])").as_array();
  auto s = NewApiChatClient::streamForModel({}, *relay, history, "gpt-4o");
  QTimer::singleShot(50, relay.get(), [&relay] { relay->close(true); });
  // A forced close of the client turns the pending request into a cancel exception, reported as
  // the stream's only event.
  EXPECT_EQ(collectText(std::move(s)), "error:DioException [cancel]: The request was cancelled.");
}

}  // namespace
}  // namespace vexmora::ai_chat::test
