/*
 * Tests OpenAIToAnthropicStreamConverter at the line level. Each OpenAI chunk payload is given as
 * one data line, and the returned Anthropic lines are joined and compared with sequences built by
 * small helpers. One group of helpers builds Anthropic events (message start, block start, delta,
 * block stop, end) and the other builds OpenAI chunk payloads, so each case reads as chunks in,
 * events out. Every converted output must also pass the shared stream validity check. A seeded
 * random test mixes normal and broken chunks to show the sequence stays valid.
 */
#include <random>

#include "conversion_test_support.h"
#include "core/vex_mora/local_proxy/conversion/stream_conversion.h"
#include "stream_validity.h"

namespace vexmora::local_proxy {
namespace {

using test::ev;

// message_start as the converter emits it before any block: empty content, a null stop_reason and
// the given token counts.
std::string start(std::string_view id = "msg_1", std::string_view model = "unknown", int in = 0, int out = 0) {
  return ev("message_start", R"({"type":"message_start","message":{"id":")" + std::string(id) +
                                 R"(","type":"message","role":"assistant","model":")" + std::string(model) +
                                 R"(","content":[],"stop_reason":null,"usage":{"input_tokens":)" + std::to_string(in) +
                                 R"(,"output_tokens":)" + std::to_string(out) + "}}}");
}
std::string blockStart(int i, std::string_view block) {
  return ev("content_block_start",
            R"({"type":"content_block_start","index":)" + std::to_string(i) + R"(,"content_block":)" + std::string(block) + "}");
}
std::string textStart(int i) { return blockStart(i, R"({"type":"text","text":""})"); }
std::string thinkingStart(int i) { return blockStart(i, R"({"type":"thinking","thinking":""})"); }
std::string toolStart(int i, std::string_view id, std::string_view name) {
  return blockStart(i, R"({"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(name) +
                           R"(","input":{}})");
}
std::string delta(int i, std::string_view d) {
  return ev("content_block_delta",
            R"({"type":"content_block_delta","index":)" + std::to_string(i) + R"(,"delta":)" + std::string(d) + "}");
}
// t is inserted without escaping, so callers pass only text that needs no JSON escaping; the same
// holds for reasoning and content below.
std::string text(int i, std::string_view t) { return delta(i, R"({"type":"text_delta","text":")" + std::string(t) + "\"}"); }
std::string thinking(int i, std::string_view t) {
  return delta(i, R"({"type":"thinking_delta","thinking":")" + std::string(t) + "\"}");
}
// partial_json is quoted with json::quote because argument fragments contain quotes.
std::string args(int i, std::string_view json) {
  return delta(i, R"({"type":"input_json_delta","partial_json":)" + vexmora::json::quote(json) + "}");
}
std::string stop(int i) {
  return ev("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}");
}
// The closing pair: message_delta carrying the stop reason and output_tokens, then message_stop.
std::string end(std::string_view reason, int outputTokens = 0) {
  return ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(reason) +
                                 R"("},"usage":{"output_tokens":)" + std::to_string(outputTokens) + "}}") +
         ev("message_stop", R"({"type":"message_stop"})");
}

// Chunk payloads, each given to the converter as "data: " + payload.
std::string run(const std::vector<std::string>& payloads, std::string_view id = "msg_1") {
  // A fresh converter for each run. Every returned line gets one newline, so the output can be
  // compared with ev-built text.
  OpenAIToAnthropicStreamConverter converter{std::string(id)};
  std::string out;
  for (const auto& p : payloads)
    for (const auto& line : converter.convertChunk("data: " + p)) out += line + "\n";
  return out;
}

std::string content(std::string_view t) { return R"({"choices":[{"index":0,"delta":{"content":")" + std::string(t) + "\"}}]}"; }
std::string reasoning(std::string_view t) {
  return R"({"choices":[{"index":0,"delta":{"reasoning_content":")" + std::string(t) + "\"}}]}";
}
std::string finish(std::string_view reason) {
  return R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + std::string(reason) + "\"}]}";
}
std::string toolCall(int k, std::string_view id, std::string_view name) {
  return R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(k) + R"(,"id":")" +
         std::string(id) + R"(","type":"function","function":{"name":")" + std::string(name) + R"(","arguments":""}}]}}]})";
}
std::string toolArgs(int k, std::string_view json) {
  return R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(k) +
         R"(,"function":{"arguments":)" + vexmora::json::quote(json) + "}}]}}]}";
}

struct Case {
  const char* name;
  std::vector<std::string> payloads;
  std::string expected;
};

// Blocks are numbered in the order they open, and switching between text, thinking and a tool
// closes the open block first. A fragment for a call that has already started goes to that call's
// index, even after its block has stopped. Fragments for calls that never started are dropped, as
// is everything after [DONE]. A chunk with any wrongly typed member is dropped whole, yet
// message_start still goes out. message_start uses the first chunk's id and model, or msg_1 and
// unknown when they are empty. A later finish reason and completion_tokens replace earlier ones.
// 9.5 truncates to 9.
std::vector<Case> cases() {
  return {
      {"text answer with usage in the last chunk",
       {R"({"id":"chatcmpl-1","model":"gpt-x","choices":[{"index":0,"delta":{"role":"assistant"}}]})", content("Hel"),
        content("lo"), finish("stop"), R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":7}})", "[DONE]"},
       start("chatcmpl-1", "gpt-x") + textStart(0) + text(0, "Hel") + text(0, "lo") + stop(0) + end("end_turn", 7)},
      {"reasoning then text", {reasoning("why"), content("so"), "[DONE]"},
       start() + thinkingStart(0) + thinking(0, "why") + stop(0) + textStart(1) + text(1, "so") + stop(1) + end("end_turn")},
      {"the reasoning member when reasoning_content is null",
       {R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r"}}]})",
        R"({"choices":[{"delta":{"reasoning":"","content":null}}]})", "[DONE]"},
       start() + thinkingStart(0) + thinking(0, "r") + stop(0) + end("end_turn")},
      {"text then a tool call with two fragments",
       {content("Let me check."), toolCall(0, "call_1", "read"), toolArgs(0, "{\"pa"), toolArgs(0, "th\":1}"),
        finish("tool_calls"), "[DONE]"},
       start() + textStart(0) + text(0, "Let me check.") + stop(0) + toolStart(1, "call_1", "read") +
           args(1, "{\"pa") + args(1, "th\":1}") + stop(1) + end("tool_use")},
      {"two tool calls: one stop each",
       {toolCall(0, "a", "f"), toolArgs(0, "{}"), toolCall(1, "b", "g"), toolArgs(1, "{}"), finish("tool_calls"), "[DONE]"},
       start() + toolStart(0, "a", "f") + args(0, "{}") + stop(0) + toolStart(1, "b", "g") + args(1, "{}") + stop(1) +
           end("tool_use")},
      {"a late fragment of an earlier call goes to its block",
       {toolCall(0, "a", "f"), toolCall(1, "b", "g"), toolArgs(0, "{\"x\":1}"), "[DONE]"},
       start() + toolStart(0, "a", "f") + stop(0) + toolStart(1, "b", "g") + args(0, "{\"x\":1}") + stop(1) + end("end_turn")},
      {"a tool call in one chunk, its arguments at once",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":2}"}},7]},"finish_reason":"length"}]})",
        "[DONE]"},
       start() + toolStart(0, "c", "f") + args(0, "{\"a\":2}") + stop(0) + end("max_tokens")},
      {"text after a tool call closes the tool block",
       {toolCall(0, "a", "f"), content("done"), "[DONE]"},
       start() + toolStart(0, "a", "f") + stop(0) + textStart(1) + text(1, "done") + stop(1) + end("end_turn")},
      {"[DONE] first still opens the message", {"[DONE]"}, start() + end("end_turn")},
      {"nothing after [DONE]", {content("a"), "[DONE]", content("b"), "[DONE]"},
       start() + textStart(0) + text(0, "a") + stop(0) + end("end_turn")},
      {"reasoning after text opens a new thinking block",
       {content("a"), reasoning("late"), content("b"), "[DONE]"},
       start() + textStart(0) + text(0, "a") + stop(0) + thinkingStart(1) + thinking(1, "late") + stop(1) + textStart(2) +
           text(2, "b") + stop(2) + end("end_turn")},
      {"reasoning after the thinking block was closed",
       {reasoning("a"), content("b"), reasoning("c"), content("d"), "[DONE]"},
       start() + thinkingStart(0) + thinking(0, "a") + stop(0) + textStart(1) + text(1, "b") + stop(1) + thinkingStart(2) +
           thinking(2, "c") + stop(2) + textStart(3) + text(3, "d") + stop(3) + end("end_turn")},
      {"reasoning after a tool call",
       {toolCall(0, "a", "f"), reasoning("hm"), "[DONE]"},
       start() + toolStart(0, "a", "f") + stop(0) + thinkingStart(1) + thinking(1, "hm") + stop(1) + end("end_turn")},
      {"a broken first chunk does not lose message_start",
       {R"({"id":"chatcmpl-bad","choices":[{"delta":{"content":"x","tool_calls":[{"index":"0"}]}}]})", content("ok"), "[DONE]"},
       start() + textStart(0) + text(0, "ok") + stop(0) + end("end_turn")},
      {"a broken chunk changes no block state",
       {content("a"), R"({"choices":[{"delta":{"reasoning_content":"r","tool_calls":[{"id":5}]}}]})", content("b"), "[DONE]"},
       start() + textStart(0) + text(0, "a") + text(0, "b") + stop(0) + end("end_turn")},
      {"chunks that are not objects or have odd members",
       {"not json", "[1]", R"({"choices":[5]})", R"({"choices":{}})", R"({"choices":[{"delta":"x"}]})",
        R"({"choices":[{"delta":{"reasoning":{"a":1}}}]})", R"({"choices":[{"delta":{},"finish_reason":3}]})",
        R"({"choices":[{"delta":{"content":["x"]}}]})", content("ok"), "[DONE]"},
       start() + textStart(0) + text(0, "ok") + stop(0) + end("end_turn")},
      {"arguments of a call that never started are dropped",
       {toolArgs(0, "{\"lost\":1}"), content("t"), toolArgs(3, "x"), "[DONE]"},
       start() + textStart(0) + text(0, "t") + stop(0) + end("end_turn")},
      {"the last finish reason and usage win; ids and models follow the chunks",
       {R"({"id":"","model":"","choices":[{"delta":{"content":"a"},"finish_reason":"length"}],"usage":{"prompt_tokens":9.5,"completion_tokens":"x"}})",
        R"({"id":"c2","model":"m2","choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"completion_tokens":4}})", "[DONE]"},
       start("msg_1", "unknown", 9, 0) + textStart(0) + text(0, "a") + stop(0) + end("end_turn", 4)},
  };
}

TEST(StreamToAnthropic, ConvertsChunkSequences) {
  for (const auto& c : cases()) {
    const std::string out = run(c.payloads);
    EXPECT_EQ(out, c.expected) << c.name;
    // Besides matching exactly, every output must pass the validity checker.
    EXPECT_EQ(test::anthropicStreamProblem(out), "") << c.name;
  }
}

TEST(StreamToAnthropic, IgnoresLinesThatAreNotData) {
  OpenAIToAnthropicStreamConverter converter{"msg_1"};
  // data:{"choices":[]} is a real chunk but yields no events, not even message_start; every other
  // line here is not data at all.
  for (const char* line : {"", "   ", "event: x", ": comment", "data:", "data:{\"choices\":[]}", "id: 3"})
    EXPECT_TRUE(converter.convertChunk(line).empty()) << line;
  // A data line with surrounding blanks still counts.
  EXPECT_EQ(converter.convertChunk("  data:  [DONE]  ").size(), 9u);
  EXPECT_TRUE(converter.finished());
}

// Random chunk sequences from the shapes OpenAI-style upstreams send, broken chunks included:
// every converted stream must stay a valid event sequence.
TEST(StreamToAnthropic, RandomSequencesStayValid) {
  // Fixed seed so a failure repeats; the round number and the output are printed with it.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> payloads;
    int calls = 0;
    // 0 to 11 payloads; a round with none still ends with [DONE].
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      switch (rng() % 8) {
        case 0: payloads.push_back(reasoning("r")); break;
        case 1: payloads.push_back(content("t")); break;
        // calls counts the calls started so far, so case 3 picks a started index, or index 0
        // before any call, whose fragment must then be dropped.
        case 2: payloads.push_back(toolCall(calls, "c" + std::to_string(calls), "f")); ++calls; break;
        case 3: payloads.push_back(toolArgs(calls > 0 ? static_cast<int>(rng() % calls) : 0, "{}")); break;
        // The fractional index makes the whole chunk broken, so its "x" content must be dropped
        // too.
        case 4: payloads.push_back(R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":1.5}]}}]})"); break;
        case 5: payloads.push_back(finish("stop")); break;
        case 6: payloads.push_back(R"({"choices":[],"usage":{"completion_tokens":2}})"); break;
        default: payloads.push_back("garbage"); break;
      }
    }
    payloads.push_back("[DONE]");
    const std::string out = run(payloads);
    ASSERT_EQ(test::anthropicStreamProblem(out), "") << "round " << round << "\n" << out;
  }
}

}  // namespace
}  // namespace vexmora::local_proxy
