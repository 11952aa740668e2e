/*
 * Tests the byte-level streaming layer. SseBlockSplitter cuts raw server-sent-event bytes into
 * blocks of lines, and SseStreamConverter turns an upstream stream in one protocol into the other
 * protocol's stream. The central property is that the output does not depend on where the bytes
 * are split. Each stream is therefore fed whole, cut once at every offset, cut in clusters and fed
 * byte by byte. The caller feeds every slice and then calls finish once; finish returns whatever
 * the trailing unfinished bytes yield. Pass-through for equal protocols and stream ids are checked
 * last.
 */
#include "conversion_test_support.h"
#include "core/vex_mora/local_proxy/conversion/protocol_converter.h"
#include "stream_validity.h"

namespace vexmora::local_proxy {
namespace {

using test::ev;

// A block ends at an empty line. CR LF, LF and a lone CR each end a line, and runs of empty lines
// never yield empty blocks. A line holding only a space is a line, not a separator.
TEST(SseBlockSplitter, CutsBlocksAtEmptyLines) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::vector<std::string>> blocks;  // from feed
    std::vector<std::string> last;                 // from finish
  } cases[] = {
      {"line feeds", "data: a\n\ndata: b\nevent: x\n\n", {{"data: a"}, {"data: b", "event: x"}}, {}},
      {"carriage returns and line feeds", "event: e\r\ndata: a\r\n\r\ndata: b\r\n\r\n", {{"event: e", "data: a"}, {"data: b"}}, {}},
      {"mixed separators split the same in any slice", "data: a\r\n\r\ndata: b\n\n", {{"data: a"}, {"data: b"}}, {}},
      {"lone carriage returns", "data: a\r\rdata: b\r\n\n", {{"data: a"}, {"data: b"}}, {}},
      {"extra blank lines make no blocks", "\n\n\ndata: a\n\n\n\n", {{"data: a"}}, {}},
      {"a last block without its blank line", "data: a\n\ndata: b\ndata: c", {{"data: a"}}, {"data: b", "data: c"}},
      {"a last line ending in a carriage return", "data: a\r", {}, {"data: a"}},
      {"blank-only lines are lines", "data: a\n \n\n", {{"data: a", " "}}, {}},
  };
  for (const auto& c : cases) {
    // Each case is run whole and then in slices of 1, 2 and 3 bytes. A CR at the end of one slice
    // with its LF at the start of the next must still count as a single line end, which the
    // mixed-separator case checks.
    for (std::size_t slice : {c.bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      // A fresh splitter for each run, since it keeps partial lines between feed calls.
      SseBlockSplitter splitter;
      std::vector<std::vector<std::string>> blocks;
      for (std::size_t i = 0; i < c.bytes.size(); i += slice)
        for (auto& b : splitter.feed(std::string_view(c.bytes).substr(i, slice))) blocks.push_back(b);
      EXPECT_EQ(blocks, c.blocks) << c.name << " in slices of " << slice;
      auto last = splitter.finish();
      // finish returns an optional block. value_or with an empty Block lets "no block" compare
      // equal to an empty last.
      EXPECT_EQ(last.value_or(SseBlockSplitter::Block{}), c.last) << c.name << " in slices of " << slice;
    }
  }
}

// A whole OpenAI stream as an upstream sends it: multi-byte text (split anywhere by the test),
// a comment, a usage chunk and the terminator.
const std::string kOpenAIStream =
    ": keep-alive\n\n"
    "data: {\"id\":\"chatcmpl-7\",\"model\":\"gpt-x\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"d\xc3\xa9j\xc3\xa0 \xf0\x9f\xa4\x94\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":{\"name\":\"run\",\"arguments\":\"\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"cmd\\\":\\\"ls\\\"}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":22}}\n\n"
    "data: [DONE]\n\n";

// Expected Anthropic events for kOpenAIStream. The keep-alive comment and the empty first content
// open no block. Each kind of delta gets its own block, numbered 0, 1, 2. completion_tokens 22
// from the usage chunk becomes output_tokens in message_delta. input_tokens in message_start stays
// 0 because usage arrives after the start was sent.
const std::string kOpenAIConverted =
    ev("message_start",
       R"({"type":"message_start","message":{"id":"chatcmpl-7","type":"message","role":"assistant","model":"gpt-x","content":[],"stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}}})") +
    ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
    ev("content_block_delta",
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"d\xc3\xa9j\xc3\xa0 \xf0\x9f\xa4\x94\"}}") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    ev("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
    ev("content_block_delta",
       "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}}") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":1})") +
    ev("content_block_start",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"call_1","name":"run","input":{}}})") +
    ev("content_block_delta",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":\"ls\"}"}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":2})") +
    ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":22}})") +
    ev("message_stop", R"({"type":"message_stop"})");

// Anthropic upstream using CR LF line ends, with a ping event between message_start and the first
// block.
const std::string kAnthropicStream =
    "event: message_start\r\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-x\",\"content\":[],\"usage\":{\"input_tokens\":5}}}\r\n\r\n"
    "event: ping\r\ndata: {\"type\":\"ping\"}\r\n\r\n"
    "event: content_block_start\r\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\r\n\r\n"
    "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\"}}\r\n\r\n"
    "event: content_block_stop\r\ndata: {\"type\":\"content_block_stop\",\"index\":0}\r\n\r\n"
    "event: message_delta\r\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":3}}\r\n\r\n"
    "event: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n";

// Expected OpenAI chunks. ping, content_block_start, content_block_stop and the usage counts
// produce no chunk. Every chunk carries the id and created given to the converter rather than the
// upstream's msg_1. message_stop ends the stream with data: [DONE].
const std::string kAnthropicConverted =
    R"(data: {"id":"chatcmpl-5","object":"chat.completion.chunk","created":1700000000,"model":"claude-x","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
    "\n\n"
    "data: {\"id\":\"chatcmpl-5\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"claude-x\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\"}}]}\n\n"
    R"(data: {"id":"chatcmpl-5","object":"chat.completion.chunk","created":1700000000,"model":"claude-x","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
    "\n\ndata: [DONE]\n\n";

// Feeds one converter from the previous offset to each cut in turn, then feeds the rest and
// appends finish. cuts must be ascending and lie within bytes.
std::string convertInSlices(ApiProtocol inbound, ApiProtocol upstream, const std::string& bytes,
                            const std::vector<std::size_t>& cuts) {
  // The given id is msg_1 for Anthropic output and chatcmpl-5 for OpenAI output. For Anthropic
  // output, an upstream id such as chatcmpl-7 takes its place in these cases. 1700000000 fixes
  // created.
  SseStreamConverter converter(inbound, upstream, inbound == ApiProtocol::anthropic ? "msg_1" : "chatcmpl-5", 1700000000);
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out += converter.feed(std::string_view(bytes).substr(from, cut - from));
    from = cut;
  }
  out += converter.feed(std::string_view(bytes).substr(from));
  return out + converter.finish();
}

TEST(SseStreamConverter, SameOutputWhereverTheStreamIsCut) {
  struct Case {
    const char* name;
    ApiProtocol inbound, upstream;
    const std::string& bytes;
    const std::string& expected;
  } cases[] = {
      {"OpenAI upstream", ApiProtocol::anthropic, ApiProtocol::openai, kOpenAIStream, kOpenAIConverted},
      {"Anthropic upstream", ApiProtocol::openai, ApiProtocol::anthropic, kAnthropicStream, kAnthropicConverted},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(convertInSlices(c.inbound, c.upstream, c.bytes, {}), c.expected) << c.name;
    // Every single cut, including ones inside a multi-byte character and ones between a CR and its
    // LF.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
      ASSERT_EQ(convertInSlices(c.inbound, c.upstream, c.bytes, {cut}), c.expected) << c.name << " cut at " << cut;
    // Cuts at cut, cut+1 and cut+3 leave slices of 1 and 2 bytes, repeated every 7 bytes across
    // the stream.
    for (std::size_t cut = 1; cut + 7 < c.bytes.size(); cut += 7)
      ASSERT_EQ(convertInSlices(c.inbound, c.upstream, c.bytes, {cut, cut + 1, cut + 3}), c.expected)
          << c.name << " cut at " << cut;
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < c.bytes.size(); ++i) everyByte.push_back(i);
    ASSERT_EQ(convertInSlices(c.inbound, c.upstream, c.bytes, everyByte), c.expected) << c.name << " byte by byte";
  }
  // The expected texts themselves must pass the validity checkers, so the tables cannot hold an
  // invalid event sequence.
  EXPECT_EQ(test::anthropicStreamProblem(kOpenAIConverted), "");
  EXPECT_EQ(test::openAIStreamProblem(kAnthropicConverted), "");
}

// Block-level rules. Several data lines in one block are joined with a newline into one payload.
// event and id lines are ignored. "data:" needs no space after the colon. A trailing terminator
// with spaces and no blank line is still handled by finish. The type inside the JSON decides the
// event, whatever the event line says. A character cut short at the end of a text becomes the
// replacement character. An unfinished last block gets no closing events.
TEST(SseStreamConverter, ConvertsBlocksAsTheRelayReadsThem) {
  struct Case {
    const char* name;
    ApiProtocol inbound, upstream;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"data lines of one block are joined", ApiProtocol::anthropic, ApiProtocol::openai,
       "event: ignored\nid: 4\ndata: {\"choices\":[{\"delta\":\ndata:{\"content\":\"x\"}}]}\n\n",
       ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"unknown","content":[],"stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}}})") +
           ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})")},
      {"an empty data line and a terminator without its blank line", ApiProtocol::anthropic, ApiProtocol::openai,
       "data:\n\n: comment\n\ndata:[DONE]   ",
       ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"unknown","content":[],"stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}}})") +
           ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":0}})") +
           ev("message_stop", R"({"type":"message_stop"})")},
      {"the event line comes first, the type inside decides", ApiProtocol::openai, ApiProtocol::anthropic,
       "event: message_delta\ndata: {\"type\":\"message_stop\"}\n\nevent: message_delta\n\ndata: {}\n\n",
       R"(data: {"id":"chatcmpl-5","object":"chat.completion.chunk","created":1700000000,"model":"unknown","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
       "\n\ndata: [DONE]\n\n"},
      {"a broken character becomes a replacement character", ApiProtocol::openai, ApiProtocol::anthropic,
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xe4\xbd\"}}\n\n",
       "data: {\"id\":\"chatcmpl-5\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"unknown\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\xef\xbf\xbd\"}}]}\n\n"},
      {"a cut stream gets no closing events", ApiProtocol::openai, ApiProtocol::anthropic,
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\ndata: {\"type\":\"message_st",
       R"(data: {"id":"chatcmpl-5","object":"chat.completion.chunk","created":1700000000,"model":"unknown","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
       "\n\n"},
  };
  for (const auto& c : cases) {
    // Each case is run whole and then cut once at every offset.
    EXPECT_EQ(convertInSlices(c.inbound, c.upstream, c.bytes, {}), c.expected) << c.name;
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
      EXPECT_EQ(convertInSlices(c.inbound, c.upstream, c.bytes, {cut}), c.expected) << c.name << " cut at " << cut;
  }
}

// When inbound and upstream match, converts() is false and feed returns its bytes unchanged, even
// an unfinished line; finish adds nothing.
TEST(SseStreamConverter, EqualProtocolsPassBytesThrough) {
  SseStreamConverter converter(ApiProtocol::openai, ApiProtocol::openai, "x");
  EXPECT_FALSE(converter.converts());
  EXPECT_EQ(converter.feed("data: {\"a\"\r\n"), "data: {\"a\"\r\n");
  EXPECT_EQ(converter.finish(), "");
}

// newStreamId puts msg_ or chatcmpl- before the given number. Without a number it still uses the
// protocol's prefix.
TEST(SseStreamConverter, StreamIds) {
  EXPECT_EQ(newStreamId(ApiProtocol::anthropic, 1700000000123), "msg_1700000000123");
  EXPECT_EQ(newStreamId(ApiProtocol::openai, 1700000000123), "chatcmpl-1700000000123");
  EXPECT_EQ(newStreamId(ApiProtocol::openai).substr(0, 9), "chatcmpl-");
}

}  // namespace
}  // namespace vexmora::local_proxy
