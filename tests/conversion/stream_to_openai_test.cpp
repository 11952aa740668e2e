/*
 * Drives AnthropicToOpenAIStreamConverter with Anthropic streaming events, one SSE line at a time,
 * and compares the joined output with hand-built OpenAI chunk text. Small builders make each
 * event's data. run() sends an optional event line and then the data line of every event through
 * one converter. Each case's output must also pass openAIStreamProblem, so it has to be a
 * well-formed, finished chunk stream. A second test checks that lines other than data lines
 * produce nothing and leave the converter unfinished.
 */
#include "conversion_test_support.h"
#include "core/vex_mora/local_proxy/conversion/stream_conversion.h"
#include "stream_validity.h"

namespace vexmora::local_proxy {
namespace {

// An OpenAI chunk of the converter below (id "chatcmpl-9", created 1700000000).
std::string chunk(std::string_view model, std::string_view delta, std::string_view finish = {}) {
  // Builds the exact text the converter should write. The delta object is pasted in raw, and any
  // finish_reason follows it inside the same choice, so chunk("claude-x", "{}", "stop") ends with
  // "delta":{},"finish_reason":"stop"}]} and then a blank line.
  std::string out = R"(data: {"id":"chatcmpl-9","object":"chat.completion.chunk","created":1700000000,"model":")" +
                    std::string(model) + R"(","choices":[{"index":0,"delta":)" + std::string(delta);
  // With no finish given, the key is left out entirely rather than written as null.
  if (!finish.empty()) out += R"(,"finish_reason":")" + std::string(finish) + "\"";
  return out + "}]}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";

// Events as (event name, data) pairs; the name goes in its own line as the relay passes it.
std::string run(const std::vector<std::pair<std::string, std::string>>& events) {
  // Uses the same id and creation time as chunk(), so the expected text can be written out
  // literally.
  AnthropicToOpenAIStreamConverter converter{"chatcmpl-9", 1700000000};
  std::string out;
  for (const auto& [name, data] : events) {
    // Events built with an empty name send only their data line, which lets a case feed data that
    // no event line announced.
    if (!name.empty())
      for (const auto& line : converter.convertChunk("event: " + name)) out += line + "\n";
    for (const auto& line : converter.convertChunk("data: " + data)) out += line + "\n";
  }
  return out;
}

// Only this start event's model name shows up in the expected chunks; its id and usage counts are
// never echoed.
const std::pair<std::string, std::string> kMessageStart = {
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_x","type":"message","role":"assistant","model":"claude-x","content":[],)"
    R"("stop_reason":null,"usage":{"input_tokens":12,"output_tokens":1}}})"};
std::pair<std::string, std::string> blockStart(int i, std::string_view block) {
  return {"content_block_start",
          R"({"type":"content_block_start","index":)" + std::to_string(i) + R"(,"content_block":)" + std::string(block) + "}"};
}
std::pair<std::string, std::string> delta(int i, std::string_view d) {
  return {"content_block_delta",
          R"({"type":"content_block_delta","index":)" + std::to_string(i) + R"(,"delta":)" + std::string(d) + "}"};
}
std::pair<std::string, std::string> blockStop(int i) {
  return {"content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"};
}
std::pair<std::string, std::string> messageDelta(std::string_view reason) {
  return {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(reason) +
                               R"(","stop_sequence":null},"usage":{"output_tokens":15}})"};
}
const std::pair<std::string, std::string> kMessageStop = {"message_stop", R"({"type":"message_stop"})"};
const std::pair<std::string, std::string> kPing = {"ping", R"({"type":"ping"})"};

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> events;
  std::string expected;
};

TEST(StreamToOpenAI, ConvertsEventSequences) {
  // The cases cover the following. In a text answer, the empty start block and the ping give
  // nothing and end_turn becomes "stop". max_tokens becomes "length", and a later message_delta
  // adds nothing. A lone message_stop still closes, with model "unknown" and "stop". A signature
  // delta becomes a newline of reasoning. Tool calls are numbered 0 and 1 although their blocks
  // are 1 and 2, while empty argument fragments and JSON fragments inside a text block give
  // nothing. The last case feeds malformed data, an untyped tool block that yields empty id and
  // name, and events after message_stop.
  const Case cases[] = {
      {"text answer",
       {kMessageStart, blockStart(0, R"({"type":"text","text":""})"), kPing, delta(0, R"({"type":"text_delta","text":"Hel"})"),
        delta(0, R"({"type":"text_delta","text":"lo"})"), blockStop(0), messageDelta("end_turn"), kMessageStop},
       chunk("claude-x", R"({"role":"assistant","content":""})") + chunk("claude-x", R"({"content":"Hel"})") +
           chunk("claude-x", R"({"content":"lo"})") + chunk("claude-x", "{}", "stop") + kDone},
      {"message_stop without message_delta; a second message_delta gives nothing",
       {kMessageStart, messageDelta("max_tokens"), messageDelta("end_turn"), kMessageStop},
       chunk("claude-x", R"({"role":"assistant","content":""})") + chunk("claude-x", "{}", "length") + kDone},
      {"message_stop alone", {kMessageStop}, chunk("unknown", "{}", "stop") + kDone},
      {"thinking with a signature",
       {kMessageStart, blockStart(0, R"({"type":"thinking","thinking":""})"),
        delta(0, R"({"type":"thinking_delta","thinking":"Hmm"})"), delta(0, R"({"type":"signature_delta","signature":"EqQB"})"),
        blockStop(0), messageDelta("end_turn"), kMessageStop},
       chunk("claude-x", R"({"role":"assistant","content":""})") + chunk("claude-x", R"({"reasoning_content":"Hmm"})") +
           chunk("claude-x", R"({"reasoning_content":"\n"})") + chunk("claude-x", "{}", "stop") + kDone},
      {"tool calls are numbered within the message, not by content block",
       {kMessageStart, blockStart(0, R"({"type":"text","text":""})"), delta(0, R"({"type":"text_delta","text":"ok"})"),
        delta(0, R"({"type":"input_json_delta","partial_json":"{}"})"),
        blockStop(0), blockStart(1, R"({"type":"tool_use","id":"toolu_1","name":"read","input":{}})"),
        delta(1, R"({"type":"input_json_delta","partial_json":""})"),
        delta(1, R"({"type":"input_json_delta","partial_json":"{\"p\":"})"),
        delta(1, R"({"type":"input_json_delta","partial_json":"1}"})"), blockStop(1),
        blockStart(2, R"({"type":"tool_use","id":"toolu_2","name":"list","input":{}})"),
        delta(2, R"({"type":"input_json_delta","partial_json":"{}"})"), blockStop(2), messageDelta("tool_use"), kMessageStop},
       chunk("claude-x", R"({"role":"assistant","content":""})") + chunk("claude-x", R"({"content":"ok"})") +
           chunk("claude-x", R"({"tool_calls":[{"index":0,"id":"toolu_1","type":"function","function":{"name":"read","arguments":""}}]})") +
           chunk("claude-x", R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":"}}]})") +
           chunk("claude-x", R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})") +
           chunk("claude-x", R"({"tool_calls":[{"index":1,"id":"toolu_2","type":"function","function":{"name":"list","arguments":""}}]})") +
           chunk("claude-x", R"({"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]})") +
           chunk("claude-x", "{}", "tool_calls") + kDone},
      {"odd events and empty deltas give nothing",
       {kMessageStart, {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
        blockStart(0, R"({"type":"tool_use"})"), delta(0, R"({"type":"text_delta","text":""})"),
        delta(0, R"({"type":"citations_delta"})"), {"", R"({"type":"content_block_delta","index":0})"},
        {"", R"({"type":"content_block_start","index":"1"})"}, {"", R"({"type":"content_block_delta","delta":5})"},
        {"", R"({"type":7})"}, {"", "not json"}, {"", "[]"}, {"", R"({"no":"type"})"},
        {"", R"({"type":"message_delta","delta":{"stop_reason":null}})"}, kMessageStop, kMessageStart, messageDelta("end_turn")},
       chunk("claude-x", R"({"role":"assistant","content":""})") +
           chunk("claude-x", R"({"tool_calls":[{"index":0,"id":"","type":"function","function":{"name":"","arguments":""}}]})") +
           chunk("claude-x", "{}", "stop") + kDone},
  };
  for (const auto& c : cases) {
    const std::string out = run(c.events);
    EXPECT_EQ(out, c.expected) << c.name;
    // Besides matching the text, the output must pass the OpenAI checker with complete set, so it
    // needs exactly one finish reason and a closing [DONE].
    EXPECT_EQ(test::openAIStreamProblem(out), "") << c.name;
  }
}

TEST(StreamToOpenAI, EventLinesAndOtherLinesGiveNothing) {
  AnthropicToOpenAIStreamConverter converter{"chatcmpl-9", 1};
  // A bare event line, blank or space-only lines, other SSE fields and a data: with nothing after
  // it all yield no lines.
  for (const char* line : {"event: message_stop", "", "  ", "id: 1", "data:", "retry: 10"})
    EXPECT_TRUE(converter.convertChunk(line).empty()) << line;
  // Naming message_stop in an event line is not enough to mark the converter finished.
  EXPECT_FALSE(converter.finished());
}

}  // namespace
}  // namespace vexmora::local_proxy
