/*
 * Checks convertAnthropicRequestToOpenAI on Anthropic-style request bodies. A table of cases, each
 * naming a provider, is converted and compared as compact JSON text, so key order in the output
 * matters, and each input is compacted again afterwards to show it was left unchanged. A second
 * list holds bodies whose typed fields have the wrong JSON type and must raise ConversionError,
 * and a third holds odd shapes that must convert without throwing.
 */
#include "conversion_test_support.h"
#include "core/vex_mora/local_proxy/conversion/anthropic_to_openai.h"

namespace vexmora::local_proxy {
namespace {

using test::compact;
using test::obj;

// name labels a failing case, provider is the second argument to the conversion, and input and
// expected are JSON texts.
struct Case {
  const char* name;
  const char* provider;
  const char* input;
  const char* expected;
};

// Top-level fields come out as model, temperature, top_p, top_k, max_tokens, stream,
// stream_options, stop, messages, tools, whatever the input order. stop_sequences becomes stop,
// and metadata, tool_choice and thinking are dropped, while copied values keep null and 2048.0 as
// written. A missing stream becomes false, true adds include_usage, and null is copied without
// stream_options. A system string becomes a leading system message, and a system list keeps text
// blocks that have text, joined by two newlines.
const Case kCases[] = {
    {"a missing stream asks for a whole answer", "openai", R"({"model":"m","messages":[]})",
     R"({"model":"m","stream":false,"messages":[]})"},
    {"stream true asks for usage", "openai", R"({"model":"m","stream":true,"messages":[]})",
     R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[]})"},
    {"stream false is copied", "openai", R"({"model":"m","stream":false,"messages":[]})",
     R"({"model":"m","stream":false,"messages":[]})"},
    {"key order, copies and dropped fields", "openai",
     R"({"metadata":{"user_id":"u"},"tool_choice":{"type":"auto"},"messages":[],"stop_sequences":["X"],)"
     R"("stream":true,"max_tokens":100,"top_k":5,"top_p":0.9,"temperature":1.0,"model":"m","thinking":{"type":"enabled"}})",
     R"({"model":"m","temperature":1.0,"top_p":0.9,"top_k":5,"max_tokens":100,"stream":true,)"
     R"("stream_options":{"include_usage":true},"stop":["X"],"messages":[]})"},
    {"copied values keep null and their number kind", "openai",
     R"({"temperature":null,"max_tokens":2048.0,"stream":null})",
     R"({"temperature":null,"max_tokens":2048.0,"stream":null,"messages":[]})"},
    {"system text", "openai", R"({"system":"Be brief.","messages":[]})",
     R"({"stream":false,"messages":[{"role":"system","content":"Be brief."}]})"},
    {"system list keeps only text blocks", "openai",
     R"({"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},{"type":"image","source":{}}],"messages":[]})",
     R"({"stream":false,"messages":[{"role":"system","content":"A"}]})"},
    {"system text blocks joined with a newline", "openai",
     R"({"system":[{"type":"text","text":"A"},"x",{"type":"text"},{"type":"text","text":"B"}],"messages":[]})",
     R"({"stream":false,"messages":[{"role":"system","content":"A\n\nB"}]})"},
    {"empty or odd system gives no message", "openai", R"({"system":{"a":1},"messages":[]})",
     R"({"stream":false,"messages":[]})"},
    {"tool results come before the user's parts", "openai",
     R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"p":"a"}}]},)"
     R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"next"},)"
     R"({"type":"tool_result","tool_use_id":"t9","content":[{"type":"text","text":"a"},)"
     R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}}]}]}]})",
     R"({"stream":false,"messages":[{"role":"assistant","tool_calls":[{"id":"t1","type":"function",)"
     R"("function":{"name":"read","arguments":"{\"p\":\"a\"}"}}]},)"
     R"({"role":"tool","tool_call_id":"t1","content":"ok","name":"read"},)"
     R"({"role":"tool","tool_call_id":"t9","content":"a\n{\"type\":\"image\",\"source\":{\"type\":\"base64\",)"
     R"(\"media_type\":\"image/png\",\"data\":\"QQ==\"}}"},)"
     R"({"role":"user","content":[{"type":"text","text":"next"}]}]})"},
    {"a tool result's own name wins, trimmed; the first tool_use of an id names it", "openai",
     R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"first"},{"type":"tool_use","id":"a","name":"second"}]},)"
     R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","name":"  own  ","content":null},)"
     R"({"type":"tool_result","tool_use_id":"a","name":"   ","content":7},{"type":"tool_result","content":{"k":[1]}}]}]})",
     R"({"stream":false,"messages":[{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"first","arguments":"{}"}},)"
     R"({"id":"a","type":"function","function":{"name":"second","arguments":"{}"}}]},)"
     R"({"role":"tool","tool_call_id":"a","content":"","name":"own"},)"
     R"({"role":"tool","tool_call_id":"a","content":"7","name":"first"},)"
     R"({"role":"tool","tool_call_id":"","content":"{\"k\":[1]}"}]})"},
    {"user parts: text, base64 images, cache markers; URL images and documents dropped", "openai",
     R"({"messages":[{"role":"user","content":[{"type":"input_text","text":"a","cache_control":{"type":"ephemeral"}},)"
     R"({"type":"text","cache_control":"no"},{"type":"image","source":{"type":"base64","data":"iVBO"}},)"
     R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg"}},{"type":"image","source":{"type":"url","url":"https://x/y.png"}},)"
     R"({"type":"document","source":{}},{"type":"thinking","thinking":"t"},3]}]})",
     R"({"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},)"
     R"({"type":"text","text":""},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}},)"
     R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,"}}]}]})"},
    {"a user turn with nothing usable becomes an empty text", "openai",
     R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://x"}}]},)"
     R"({"role":"user","content":42},{"role":"user"},{"role":"user","content":"plain"}]})",
     R"({"stream":false,"messages":[{"role":"user","content":""},{"role":"user","content":""},)"
     R"({"role":"user","content":""},{"role":"user","content":"plain"}]})"},
    {"other roles and non-object messages are skipped", "openai",
     R"({"messages":[{"role":"system","content":"s"},7,{"content":"x"},{"role":"assistant","content":"done"}]})",
     R"({"stream":false,"messages":[{"role":"assistant","content":"done"}]})"},
    {"assistant: one text and a tool call", "openai",
     R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"thinking","thinking":"hm"},)"
     R"({"type":"tool_use","id":"c1","name":"grep","input":{"q":"a b","n":[1,2.5]}}]}]})",
     R"({"stream":false,"messages":[{"role":"assistant","content":"Let me look.","tool_calls":[{"id":"c1","type":"function",)"
     R"("function":{"name":"grep","arguments":"{\"q\":\"a b\",\"n\":[1,2.5]}"}}]}]})"},
    {"assistant: two texts give parts, a single cached text stays a list", "openai",
     R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
     R"({"role":"assistant","content":[{"type":"text","text":"c","cache_control":{"type":"ephemeral"}}]},)"
     R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"x"}]},{"role":"assistant","content":5},)"
     R"({"role":"assistant","content":[{"type":"tool_use"}]}]})",
     R"({"stream":false,"messages":[{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
     R"({"role":"assistant","content":[{"type":"text","text":"c","cache_control":{"type":"ephemeral"}}]},)"
     R"({"role":"assistant"},{"role":"assistant","content":""},)"
     R"({"role":"assistant","tool_calls":[{"id":"","type":"function","function":{"name":"","arguments":"{}"}}]}]})"},
    {"tools", "openai",
     R"({"messages":[],"tools":[{"name":"f","description":"d","input_schema":{"type":"object"},"cache_control":{}},5,{"name":"g"},{}]})",
     R"({"stream":false,"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}},)"
     R"({"type":"function","function":{"name":"g"}},{"type":"function","function":{"name":null}}]})"},
    {"no convertible tool gives no tools", "openai", R"({"messages":[],"tools":[1,"x"]})",
     R"({"stream":false,"messages":[]})"},
    {"null tools and messages are empty", "openai", R"({"messages":null,"tools":null})",
     R"({"stream":false,"messages":[]})"},
    {"openrouter gets the reasoning settings", "OpenRouter",
     R"({"model":"m-thinking","thinking":{"type":"enabled","budget_tokens":2048},"output_config":{"effort":"high"},"messages":[]})",
     R"({"model":"m-thinking","verbosity":"high","reasoning":{"enabled":true,"max_tokens":2048},"stream":false,"messages":[]})"},
    {"openrouter truncates the budget and knows adaptive thinking", "openrouter",
     R"({"thinking":{"type":"enabled","budget_tokens":1500.9},"messages":[]})",
     R"({"reasoning":{"enabled":true,"max_tokens":1500},"stream":false,"messages":[]})"},
    {"openrouter adaptive", "openrouter", R"({"thinking":{"type":"adaptive"},"output_config":{"effort":""},"messages":[]})",
     R"({"reasoning":{"enabled":true},"stream":false,"messages":[]})"},
    {"openrouter without a budget, disabled thinking", "openrouter",
     R"({"thinking":{"type":"enabled","budget_tokens":"x"},"messages":[]})",
     R"({"reasoning":{"enabled":true},"stream":false,"messages":[]})"},
    {"openrouter disabled thinking adds nothing", "openrouter", R"({"thinking":{"type":"disabled"},"messages":[]})",
     R"({"stream":false,"messages":[]})"},
    {"other providers drop thinking and effort", "claude",
     R"({"model":"m-thinking","thinking":{"type":"enabled","budget_tokens":2048},"output_config":{"effort":"high"},"messages":[]})",
     R"({"model":"m-thinking","stream":false,"messages":[]})"},
};

// In a user turn, tool_result blocks become tool messages placed before one user message holding
// the rest. A result's name is its own trimmed name when not blank, else the name of the first
// tool_use with that id; with no match no name is set, and without an id the call id is empty.
// Result content null gives empty text, a number its digits, an object its JSON, and a list joins
// text blocks and other blocks' JSON with one newline.
TEST(AnthropicRequestToOpenAI, ConvertsBodies) {
  // input_text counts as text, and cache_control is kept only when it is an object. Base64 images
  // become data URLs defaulting to image/png, while URL images, documents, thinking and
  // non-objects are dropped. A user turn left with nothing, or whose content is neither a list nor
  // a string, becomes empty text. Messages with role system, without a role, or not objects are
  // skipped.
  for (const auto& c : kCases) {
    // One uncached assistant text becomes string content, while several texts or a cached one stay
    // a list. A turn with no usable part gets no content key, and non-list content gives empty
    // text. Each tool_use becomes a function call with the compact JSON of input as arguments,
    // '{}' when absent, and an empty id or name when missing.
    auto input = obj(c.input);
    // Tools become function tools with description and parameters only when given, dropping
    // cache_control and non-objects; an empty object gives a null name, and no convertible tool or
    // null tools leave the tools key out.
    const std::string before = compact(input);
    // openrouter is matched in any letter case and gets effort as verbosity and enabled or
    // adaptive thinking as reasoning enabled, with a numeric budget truncated into max_tokens
    // (1500.9 to 1500). Empty effort and disabled thinking add nothing, and claude here drops both
    // fields.
    EXPECT_EQ(compact(convertAnthropicRequestToOpenAI(input, c.provider)), c.expected) << c.name;
    EXPECT_EQ(compact(input), before) << c.name << ": the input was modified";
  }
}

// Each body puts a wrong JSON type where the conversion needs a specific one: messages or tools
// not an array, a non-string role, block type, system or assistant text, tool_use id or name,
// tool_result id or name, or an image source that is not an object.
TEST(AnthropicRequestToOpenAI, RaisesOnFieldsOfTheWrongType) {
  const char* bodies[] = {
      R"({"messages":"x"})",
      R"({"messages":{}})",
      R"({"messages":[],"tools":{}})",
      R"({"messages":[{"role":5,"content":"x"}]})",
      R"({"messages":[{"role":"user","content":[{"type":5}]}]})",
      R"({"messages":[{"role":"assistant","content":[{"type":["text"]}]}]})",
      R"({"system":[{"type":"text","text":5}],"messages":[]})",
      R"({"messages":[{"role":"assistant","content":[{"type":"text","text":{"a":1}}]}]})",
      R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":5}]}]})",
      R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"n","name":5}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":5}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","name":false}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"image","source":"data"}]}]})",
  };
  for (const char* body : bodies)
    EXPECT_THROW(convertAnthropicRequestToOpenAI(obj(body), "openai"), ConversionError) << body;
}

// These pass: a user text that is a number, a second tool_use reusing an id with a numeric name, a
// system block with a numeric type, and non-object or null-text items in a tool result list.
TEST(AnthropicRequestToOpenAI, ToleratesWhatItOnlyDrops) {
  // Odd shapes outside the typed fields are dropped, not raised.
  const char* bodies[] = {
      R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
      R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x"},{"type":"tool_use","id":"a","name":5}]}]})",
      R"({"system":[{"type":5}],"messages":[]})",
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":[5,{"type":"text","text":null}]}]}]})",
  };
  for (const char* body : bodies) EXPECT_NO_THROW(convertAnthropicRequestToOpenAI(obj(body), "openai")) << body;
}

}  // namespace
}  // namespace vexmora::local_proxy
