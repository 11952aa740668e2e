/*
 * Checks whole-response conversion between the OpenAI and Anthropic protocols in both directions.
 * Table rows feed parsed JSON to the two converters with a fixed clock and compare the compacted
 * result with exact expected text. Further tests cover the reason maps, a null usage map and
 * fields of the wrong JSON type. The last test checks convertResponseBody, the byte-level entry,
 * which returns the converted text or nothing. A body it returns nothing for is passed through
 * unchanged. Because kNow fixes every made-up id and timestamp, each expected string can be
 * matched exactly.
 */
#include "conversion_test_support.h"
#include "core/vex_mora/local_proxy/conversion/anthropic_to_openai.h"
#include "core/vex_mora/local_proxy/conversion/openai_to_anthropic.h"
#include "core/vex_mora/local_proxy/conversion/protocol_converter.h"

namespace vexmora::local_proxy {
namespace {

using test::compact;
using test::obj;

// Fixed clock in milliseconds. A missing id becomes msg_ or chatcmpl- followed by all 13 digits,
// while the OpenAI created field gets 1700000000, which is this value with its last three digits
// dropped.
constexpr std::int64_t kNow = 1700000000123;

// One table row: a label printed on failure, the input JSON text and the exact compact JSON the
// converter must produce.
struct Case {
  const char* name;
  const char* input;
  const char* expected;
};

// OpenAI to Anthropic rows. Usage is dropped when choices is empty. The thinking block comes
// before text. Tool arguments that do not parse to an object ("not json", "[1]") become {}, and a
// null function gives empty id and name. Entries that are not objects are skipped. Only the first
// choice counts. cached_tokens 80 becomes cache_read_input_tokens 80 while input_tokens stays 100.
// prompt_tokens null falls back to input_tokens. 10.9 truncates to 10.
const Case kToAnthropic[] = {
    {"empty choices: no usage even when sent",
     R"({"id":"x","model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
     R"({"id":"x","type":"message","role":"assistant","model":"m","content":[],"stop_reason":"end_turn"})"},
    {"no id, model or choices", R"({"id":null})",
     R"({"id":"msg_1700000000123","type":"message","role":"assistant","model":"unknown","content":[],"stop_reason":"end_turn"})"},
    {"thinking first, then text and tool calls",
     R"({"id":"c","model":"m","choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"Text",)"
     R"("reasoning_content":"Why","refusal":null,"tool_calls":[{"id":"t1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
     R"({"id":"t2","function":{"name":"b","arguments":"not json"}},{"id":"t3","function":{"name":"c","arguments":"[1]"}},)"
     R"({"function":null},"skip"]}},{"index":1,"message":{"content":"other"}}]})",
     R"({"id":"c","type":"message","role":"assistant","model":"m","content":[{"type":"thinking","thinking":"Why"},)"
     R"({"type":"text","text":"Text"},{"type":"tool_use","id":"t1","name":"a","input":{"x":1}},)"
     R"({"type":"tool_use","id":"t2","name":"b","input":{}},{"type":"tool_use","id":"t3","name":"c","input":{}},)"
     R"({"type":"tool_use","id":"","name":"","input":{}}],"stop_reason":"tool_use"})"},
    {"usage with cached tokens",
     R"({"id":"c","model":"m","choices":[{"message":{"content":""},"finish_reason":"stop"}],)"
     R"("usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":80}}})",
     R"({"id":"c","type":"message","role":"assistant","model":"m","content":[],"stop_reason":"end_turn",)"
     R"("usage":{"input_tokens":100,"output_tokens":20,"cache_creation_input_tokens":0,"cache_read_input_tokens":80}})"},
    {"usage with a one-hour cache write and fallback names",
     R"({"choices":[{"message":null,"finish_reason":null}],"usage":{"input_tokens":10.9,"output_tokens":3,)"
     R"("prompt_tokens_details":"n/a","claude_cache_creation_1_h_tokens":5}})",
     R"({"id":"msg_1700000000123","type":"message","role":"assistant","model":"unknown","content":[],"stop_reason":"end_turn",)"
     R"("usage":{"input_tokens":10,"output_tokens":3,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
     R"("cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":5},)"
     R"("claude_cache_creation_5_m_tokens":0,"claude_cache_creation_1_h_tokens":5}})"},
    {"usage with cache creation details",
     R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":null,"input_tokens":4,"prompt_tokens_details":{"cached_creation_tokens":6,"cached_tokens":null}}})",
     R"({"id":"msg_1700000000123","type":"message","role":"assistant","model":"unknown","content":[],"stop_reason":"end_turn",)"
     R"("usage":{"input_tokens":4,"output_tokens":0,"cache_creation_input_tokens":6,"cache_read_input_tokens":0}})"},
};

// Anthropic to OpenAI rows. Text blocks join into one content string ("Hel" + "lo"), and non-empty
// thinking joins into reasoning_content ("ab"). redacted_thinking and signatures are dropped.
// total_tokens is prompt plus completion (10 + 5 = 15) without the 90 cache reads. Tool input is
// written back as arguments with 2.0 kept as written. An input of 2.5 with no output count gives
// 2, 0 and 2.
const Case kToOpenAI[] = {
    {"two texts joined, thinking and usage",
     R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"thinking","thinking":"a","signature":"s"},)"
     R"({"type":"text","text":"Hel"},{"type":"redacted_thinking","data":"x"},{"type":"thinking","thinking":""},{"type":"text","text":"lo"},)"
     R"({"type":"thinking","thinking":"b"},{"type":"text"}],"stop_reason":"end_turn",)"
     R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":90}})",
     R"({"id":"msg_1","object":"chat.completion","created":1700000000,"model":"claude-x","choices":[{"index":0,)"
     R"("message":{"role":"assistant","content":"Hello","reasoning_content":"ab"},"finish_reason":"stop"}],)"
     R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"},
    {"tool use only", R"({"content":[{"type":"tool_use","id":"t","name":"f","input":{"a":[1,2.0]}},{"type":"tool_use"}],"stop_reason":"tool_use"})",
     R"({"id":"chatcmpl-1700000000123","object":"chat.completion","created":1700000000,"model":"unknown","choices":[{"index":0,)"
     R"("message":{"role":"assistant","content":"","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{\"a\":[1,2.0]}"}},)"
     R"({"id":"","type":"function","function":{"name":"","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"},
    {"nothing at all", R"({})",
     R"({"id":"chatcmpl-1700000000123","object":"chat.completion","created":1700000000,"model":"unknown","choices":[{"index":0,)"
     R"("message":{"role":"assistant","content":""},"finish_reason":"stop"}]})"},
    {"usage without counts", R"({"content":null,"stop_reason":"max_tokens","usage":{"input_tokens":2.5}})",
     R"({"id":"chatcmpl-1700000000123","object":"chat.completion","created":1700000000,"model":"unknown","choices":[{"index":0,)"
     R"("message":{"role":"assistant","content":""},"finish_reason":"length"}],"usage":{"prompt_tokens":2,"completion_tokens":0,"total_tokens":2}})"},
};

// The row name goes into the failure message so a failing row can be found in the table.
TEST(ResponseConversion, OpenAIToAnthropic) {
  for (const auto& c : kToAnthropic)
    EXPECT_EQ(compact(convertOpenAIResponseToAnthropic(obj(c.input), kNow)), c.expected) << c.name;
}

// Same loop for the opposite direction. Here kNow also supplies the chatcmpl- id and the created
// seconds.
TEST(ResponseConversion, AnthropicToOpenAI) {
  for (const auto& c : kToOpenAI)
    EXPECT_EQ(compact(convertAnthropicResponseToOpenAI(obj(c.input), kNow)), c.expected) << c.name;
}

// Each map takes an optional reason name. A missing name falls back to the plain ending: end_turn
// in one direction and stop in the other. Names such as content_filter, function_call, pause_turn
// and refusal fall back the same way. max_tokens is accepted as a finish reason as well as length.
TEST(ResponseConversion, ReasonTables) {
  struct Reason {
    std::optional<std::string_view> in;
    std::string_view out;
  };
  const Reason finishToStop[] = {{"stop", "end_turn"},        {"length", "max_tokens"},  {"max_tokens", "max_tokens"},
                                 {"tool_calls", "tool_use"},  {"content_filter", "end_turn"},
                                 {"function_call", "end_turn"}, {std::nullopt, "end_turn"}};
  // value_or prints "none" for the nullopt row.
  for (const auto& r : finishToStop) EXPECT_EQ(mapFinishReasonToStopReason(r.in), r.out) << r.in.value_or("none");
  const Reason stopToFinish[] = {{"end_turn", "stop"},   {"stop_sequence", "stop"}, {"max_tokens", "length"},
                                 {"tool_use", "tool_calls"}, {"pause_turn", "stop"},  {"refusal", "stop"},
                                 {std::nullopt, "stop"}};
  for (const auto& r : stopToFinish) EXPECT_EQ(mapStopReasonToFinishReason(r.in), r.out) << r.in.value_or("none");
}

// A null usage map gives an empty result, not a usage object filled with zeros.
TEST(ResponseConversion, UsageOfNothingIsNothing) { EXPECT_FALSE(anthropicUsageFromOpenAiUsageMap(nullptr)); }

// Each body has exactly one field of the wrong JSON type. The direct converter must throw
// ConversionError, and convertResponseBody must return nothing for the same body.
TEST(ResponseConversion, RaisesOnFieldsOfTheWrongType) {
  const char* toAnthropic[] = {
      R"({"choices":{}})",
      R"({"choices":[1]})",
      R"({"choices":[{"message":"hi"}]})",
      R"({"choices":[{"message":{"tool_calls":{}}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"function":"f"}]}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":{}}}]}}]})",
      R"({"choices":[{"message":{},"finish_reason":1}]})",
      R"({"choices":[{"message":{}}],"usage":[]})",
      R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":"1"}})",
  };
  for (const char* body : toAnthropic) {
    EXPECT_THROW(convertOpenAIResponseToAnthropic(obj(body), kNow), ConversionError) << body;
    // convertResponseBody takes the protocol to produce first and the body's protocol second, so
    // anthropic, openai converts an OpenAI body.
    EXPECT_FALSE(convertResponseBody(body, ApiProtocol::anthropic, ApiProtocol::openai, kNow)) << body;
  }
  const char* toOpenAI[] = {
      R"({"content":"text"})",
      R"({"content":[{"type":1}]})",
      R"({"content":[{"type":"text","text":1}]})",
      R"({"content":[{"type":"thinking","thinking":[]}]})",
      R"({"stop_reason":1})",
      R"({"usage":1})",
      R"({"usage":{"output_tokens":"5"}})",
  };
  for (const char* body : toOpenAI) {
    EXPECT_THROW(convertAnthropicResponseToOpenAI(obj(body), kNow), ConversionError) << body;
    EXPECT_FALSE(convertResponseBody(body, ApiProtocol::openai, ApiProtocol::anthropic, kNow)) << body;
  }
}

TEST(ResponseConversion, WholeBodies) {
  // Converted text, and nothing (pass through) for bodies that are not UTF-8 JSON objects.
  EXPECT_EQ(convertResponseBody(R"({"id":"i","model":"m","choices":[{"message":{"content":"hé"},"finish_reason":"length"}]})",
                                ApiProtocol::anthropic, ApiProtocol::openai, kNow),
            R"({"id":"i","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hé"}],"stop_reason":"max_tokens"})");
  // With no model the result gets "unknown", and created is kNow in seconds.
  EXPECT_EQ(convertResponseBody(R"({"id":"i","content":[{"type":"text","text":"ok"}]})", ApiProtocol::openai,
                                ApiProtocol::anthropic, kNow),
            R"({"id":"i","object":"chat.completion","created":1700000000,"model":"unknown","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})");
  // Text that is not JSON, a top-level array, an object whose string holds an invalid UTF-8 byte,
  // and empty input. Each must return nothing in both directions.
  const char* passed[] = {"not json", "[1,2]", "{\"text\":\"\xff\"}", ""};
  for (const char* body : passed) {
    EXPECT_FALSE(convertResponseBody(body, ApiProtocol::anthropic, ApiProtocol::openai, kNow)) << body;
    EXPECT_FALSE(convertResponseBody(body, ApiProtocol::openai, ApiProtocol::anthropic, kNow)) << body;
  }
  // Equal protocols need no conversion, so even a valid object returns nothing.
  EXPECT_FALSE(convertResponseBody(R"({"a":1})", ApiProtocol::openai, ApiProtocol::openai, kNow));
}

}  // namespace
}  // namespace vexmora::local_proxy
