/*
 * Runs table-driven checks of convertOpenAIRequestToAnthropic. Each Case pairs an OpenAI request
 * body with the exact compact Anthropic body expected from it. ConvertsBodies compares the
 * converted text against that expectation and also checks that the input object is left unchanged.
 * RaisesOnFieldsOfTheWrongType lists bodies in which one field has a JSON kind the converter
 * rejects with ConversionError. Together the tables record which malformed items are skipped
 * quietly and which ones raise.
 */
#include "conversion_test_support.h"
#include "core/vex_mora/local_proxy/conversion/openai_to_anthropic.h"

namespace vexmora::local_proxy {
namespace {

using test::compact;
using test::obj;

// Each Case is one table row. Its strings are parsed only when the test runs.
struct Case {
  // The name is printed with any failing comparison to identify the row.
  const char* name;
  // The input is parsed by obj, which fails the test if the text is not a JSON object.
  const char* input;
  // The expected body is compared as text against the compact writer's output, so key order is
  // part of the contract. The "key order" row shows model, temperature, top_p, max_tokens, stream,
  // top_k, thinking, stop_sequences, messages, tools, tool_choice, and shows n, seed, user,
  // response_format and stream_options dropped.
  const char* expected;
};

// A missing max_tokens becomes 4096. An explicit max_tokens, even null, is copied and beats
// max_completion_tokens. A "Hello" user message is added when the first kept message is an
// assistant message or when no messages exist, but not before a tool result. One plain system
// message becomes a string. Several system messages, or one with cache_control, become a list of
// text blocks. Empty system strings and image parts are dropped, and a text part without text
// becomes "". Developer, function, roleless and non-object messages are skipped.
const Case kCases[] = {
    {"default max_tokens", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
     R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})"},
    {"max_tokens null is copied and wins", R"({"max_tokens":null,"max_completion_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
     R"({"max_tokens":null,"messages":[{"role":"user","content":"hi"}]})"},
    {"max_completion_tokens", R"({"max_completion_tokens":100,"messages":[{"role":"user","content":"hi"}]})",
     R"({"max_tokens":100,"messages":[{"role":"user","content":"hi"}]})"},
    {"key order and dropped fields",
     R"({"tool_choice":"auto","tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}}],)"
     R"("stop":"END","top_k":3,"stream":true,"stream_options":{"include_usage":true},"max_tokens":10,"top_p":1,"temperature":0.5,)"
     R"("model":"m","n":2,"seed":1,"user":"u","response_format":{"type":"text"},"reasoning_effort":"low",)"
     R"("messages":[{"role":"user","content":"q"}]})",
     R"({"model":"m","temperature":0.5,"top_p":1,"max_tokens":10,"stream":true,"top_k":3,)"
     R"("thinking":{"type":"enabled","budget_tokens":1280},"stop_sequences":["END"],"messages":[{"role":"user","content":"q"}],)"
     R"("tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}],"tool_choice":{"type":"auto"}})"},
    {"system text and a leading Hello", R"({"messages":[{"role":"system","content":"S"},{"role":"assistant","content":"a"}]})",
     R"({"max_tokens":4096,"system":"S","messages":[{"role":"user","content":"Hello"},{"role":"assistant","content":"a"}]})"},
    {"no messages", R"({"model":"m"})", R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"Hello"}]})"},
    {"developer and unknown roles are skipped",
     R"({"messages":[{"role":"system","content":"S"},{"role":"developer","content":"D"},{"role":"function","content":"F"},)"
     R"({"content":"none"},3,{"role":"user","content":"u"}]})",
     R"({"max_tokens":4096,"system":"S","messages":[{"role":"user","content":"u"}]})"},
    {"two system messages give blocks",
     R"({"messages":[{"role":"system","content":"A"},{"role":"system","content":""},{"role":"system","content":[{"type":"text","text":"B"},)"
     R"({"type":"image_url"},{"type":"text","cache_control":{"type":"ephemeral"}}]},{"role":"user","content":"u"}]})",
     R"({"max_tokens":4096,"system":[{"type":"text","text":"A"},{"type":"text","text":"B"},)"
     R"({"type":"text","text":"","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"u"}]})"},
    {"one cached system message stays a list",
     R"({"messages":[{"role":"system","content":"A","cache_control":{"type":"ephemeral"}},{"role":"user","content":"u"}]})",
     R"({"max_tokens":4096,"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"u"}]})"},
    {"tool results join the user message before them",
     R"({"messages":[{"role":"user","content":"run it"},{"role":"tool","tool_call_id":"c1","content":"one"},)"
     R"({"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"two"}]}]})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"run it"},)"
     R"({"type":"tool_result","tool_use_id":"c1","content":"one"},)"
     R"({"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"two"}]}]}]})"},
    {"tool results after an assistant turn open a user message",
     R"({"messages":[{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":null,)"
     R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"dir\":\".\"}"}}]},)"
     R"({"role":"tool","tool_call_id":"c1","content":"a.txt"},{"role":"tool"},{"role":"user","content":""},{"role":"tool","tool_call_id":"c3"}]})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"q"}]},)"
     R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"ls","input":{"dir":"."}}]},)"
     R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"a.txt"},)"
     R"({"type":"tool_result","tool_use_id":"","content":""}]},)"
     R"({"role":"user","content":[{"type":"text","text":""},{"type":"tool_result","tool_use_id":"c3","content":""}]}]})"},
    {"a leading tool result needs no Hello", R"({"messages":[{"role":"tool","tool_call_id":"c","content":"r"}]})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"r"}]}]})"},
    {"assistant tool calls: text first, raw and list arguments",
     R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"Looking.","tool_calls":[)"
     R"({"id":"a","function":{"name":"f","arguments":"{not json"}},{"id":"b","function":{"name":"g","arguments":"[1,2]"}},)"
     R"({"function":{}},7,{"id":"d","function":{"name":"h","arguments":""}}]}]})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"Looking."},)"
     R"({"type":"tool_use","id":"a","name":"f","input":{"_raw_arguments":"{not json"}},)"
     R"({"type":"tool_use","id":"b","name":"g","input":[1,2]},{"type":"tool_use","id":"","name":"","input":{}},)"
     R"({"type":"tool_use","id":"d","name":"h","input":{"_raw_arguments":""}}]}]})"},
    {"assistant without calls and reasoning text",
     R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","reasoning_content":"r","tool_calls":[]},{"role":"assistant","content":"x"}]})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"},{"role":"assistant","content":""},{"role":"assistant","content":"x"}]})"},
    {"user parts: data URLs only",
     R"({"messages":[{"role":"user","content":[{"type":"text","text":"see","cache_control":{"type":"ephemeral"}},{"type":"text"},)"
     R"({"type":"image_url","image_url":{"url":"https://x/cat.png"}},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0"}},)"
     R"({"type":"image_url","image_url":{"url":"data:image/png;base64,ab\ncd"}},{"type":"image_url","image_url":{"url":"data:;base64,ab"}},)"
     R"({"type":"image_url","image_url":{"url":"data:image/png,ab"}},{"type":"image_url","image_url":{}},{"type":"image_url"},)"
     R"({"type":"input_audio","input_audio":{}},"x"]},{"role":"user","content":[]},{"role":"user","content":{"a":1}}]})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"text","text":""},)"
     R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0"}}]},)"
     R"({"role":"user","content":[]},{"role":"user","content":""}]})"},
    {"reasoning_effort high", R"({"reasoning_effort":"high","messages":[{"role":"user","content":"q"}]})",
     R"({"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":4096},"messages":[{"role":"user","content":"q"}]})"},
    {"reasoning_effort medium", R"({"reasoning_effort":"medium","messages":[{"role":"user","content":"q"}]})",
     R"({"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":2048},"messages":[{"role":"user","content":"q"}]})"},
    {"reasoning_effort none or unknown", R"({"reasoning_effort":"none","reasoning":{"enabled":true,"max_tokens":0},"messages":[{"role":"user","content":"q"}]})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"}]})"},
    {"reasoning max_tokens truncated, replacing the effort in place",
     R"({"reasoning_effort":"low","reasoning":{"enabled":true,"max_tokens":3000.7},"stop":["a","b"],"messages":[{"role":"user","content":"q"}]})",
     R"({"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":3000},"stop_sequences":["a","b"],"messages":[{"role":"user","content":"q"}]})"},
    {"reasoning not enabled", R"({"reasoning":{"enabled":"yes","max_tokens":3000},"stop":5,"messages":[{"role":"user","content":"q"}]})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"}]})"},
    {"tools without function and skipped items", R"({"messages":[{"role":"user","content":"q"}],"tools":[{"type":"function"},1,{"function":{"name":"n"}}]})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"}],"tools":[{"name":""},{"name":"n"}]})"},
    {"empty tools", R"({"messages":[{"role":"user","content":"q"}],"tools":null})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"}]})"},
    {"tool_choice function", R"({"messages":[{"role":"user","content":"q"}],"tool_choice":{"type":"function","function":{"name":"N"}}})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"}],"tool_choice":{"type":"tool","name":"N"}})"},
    {"tool_choice required", R"({"messages":[{"role":"user","content":"q"}],"tool_choice":"required"})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"}],"tool_choice":{"type":"any"}})"},
    {"tool_choice none", R"({"messages":[{"role":"user","content":"q"}],"tool_choice":"none"})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"}],"tool_choice":{"type":"none"}})"},
    {"tool_choice without function or unknown", R"({"messages":[{"role":"user","content":"q"}],"tool_choice":{"type":"function"}})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"}]})"},
    {"tool_choice unknown text", R"({"messages":[{"role":"user","content":"q"}],"tool_choice":"sometimes"})",
     R"({"max_tokens":4096,"messages":[{"role":"user","content":"q"}]})"},
};

// The table's reasoning rows map reasoning_effort low, medium and high to budgets of 1280, 2048
// and 4096, and none or an unknown effort to no thinking. reasoning.max_tokens 3000.7 is truncated
// to 3000 and takes the effort's place. A non-boolean enabled value or max_tokens 0 gives no
// thinking. A stop string becomes a one-item list, and a numeric stop is dropped.
TEST(OpenAIRequestToAnthropic, ConvertsBodies) {
  for (const auto& c : kCases) {
    auto input = obj(c.input);
    const std::string before = compact(input);
    // Tool messages join the preceding user message as tool_result blocks, which turns that user
    // text into a text block. After an assistant turn they open a new user message. Tool-call
    // arguments are parsed as JSON, so an array stays an array. Unparsable or empty arguments go
    // under _raw_arguments. Only base64 data URLs with a media type and no newline become image
    // blocks.
    EXPECT_EQ(compact(convertOpenAIRequestToAnthropic(input)), c.expected) << c.name;
    // The input is compared again after conversion to show the converter read its argument without
    // changing it.
    EXPECT_EQ(compact(input), before) << c.name << ": the input was modified";
  }
}

// Unlike non-object array items, which are skipped, each body here gives one field a kind the
// converter refuses to process.
TEST(OpenAIRequestToAnthropic, RaisesOnFieldsOfTheWrongType) {
  // The wrong kinds are a string messages, object tools, an array role, assistant content given as
  // a list, object tool_calls, a string function, object arguments, a numeric part type, a string
  // image_url, a numeric url, and string function members in tools and tool_choice.
  const char* bodies[] = {
      R"({"messages":"x"})",
      R"({"messages":[],"tools":{}})",
      R"({"messages":[{"role":["user"]}]})",
      R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"a"}]}]})",
      R"({"messages":[{"role":"assistant","content":"a","tool_calls":{}}]})",
      R"({"messages":[{"role":"assistant","tool_calls":[{"function":"f"}]}]})",
      R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":{"a":1}}}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":1}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:x"}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":5}}]}]})",
      R"({"messages":[],"tools":[{"function":"f"}]})",
      R"({"messages":[],"tool_choice":{"function":"f"}})",
  };
  // obj parses each body before the call, so a ConversionError here comes from the converter and
  // not from parsing.
  for (const char* body : bodies) EXPECT_THROW(convertOpenAIRequestToAnthropic(obj(body)), ConversionError) << body;
}

}  // namespace
}  // namespace vexmora::local_proxy
