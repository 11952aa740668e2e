/*
 * Feeds deliberately damaged input to the request, response and stream converters and checks that
 * they fail only in the allowed ways. forEachMutation builds every copy of a sample document in
 * which exactly one value has been swapped for a value of another JSON kind. The first two tests
 * run each such copy through a converter. Whole-body converters may return a result or throw
 * ConversionError, and any other std::exception fails the test. Stream converters must always
 * produce an event sequence that the stream validity helpers accept. The last test cuts or
 * corrupts raw bytes and sends them through ProtocolConverter::maybeConvert and
 * SseStreamConverter.
 */
#include <functional>

#include "conversion_test_support.h"
#include "core/vex_mora/local_proxy/conversion/anthropic_to_openai.h"
#include "core/vex_mora/local_proxy/conversion/openai_to_anthropic.h"
#include "core/vex_mora/local_proxy/conversion/protocol_converter.h"
#include "stream_validity.h"

namespace vexmora::local_proxy {
namespace {

namespace bj = boost::json;
using test::obj;

// Every copy of `root` in which one value somewhere is replaced by a value of another kind.
void forEachMutation(const bj::value& root, const std::function<void(const bj::value&)>& visit) {
  // These are seven values of seven different JSON kinds, so every visited node is replaced six
  // times because its own kind is skipped. A string node, for example, gets every value except
  // "x".
  const bj::value replacements[] = {nullptr, 7, 2.5, "x", bj::array{1}, bj::object{{"k", 1}}, true};
  std::function<void(bj::value&, bj::value&)> walk = [&](bj::value& whole, bj::value& node) {
    // The node's value is kept so it can be put back after the replacements, because `node` is
    // overwritten in place inside `whole`.
    const bj::value original = node;
    for (const auto& r : replacements) {
      // A replacement of the same kind would not change the node's kind, so it is skipped.
      if (r.kind() == original.kind()) continue;
      node = r;
      // The whole document is passed, not the node, because the converters take the complete body.
      visit(whole);
    }
    // The node is restored before descending, so each copy handed to `visit` differs from the
    // original in exactly one place.
    node = original;
    if (node.is_object())
      for (auto& member : node.get_object()) walk(whole, member.value());
    else if (node.is_array())
      for (auto& item : node.get_array()) walk(whole, item);
  };
  // The walk mutates a copy, which leaves `root` unchanged. Worked example: for {"a":1} the root
  // object is replaced 6 times and then the 1 is replaced 6 times, giving 12 visits.
  bj::value copy = root;
  walk(copy, copy);
}

// This request touches system blocks with cache_control, thinking, output_config, an image, a
// tool_use and a tool_result, and tools, so mutations reach many converter branches.
const char* kAnthropicRequest =
    R"({"model":"m","system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"stream":true,)"
    R"("thinking":{"type":"enabled","budget_tokens":100},"output_config":{"effort":"low"},"messages":[)"
    R"({"role":"user","content":[{"type":"text","text":"q"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]},)"
    R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"f","input":{"a":1}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","name":"f","content":[{"type":"text","text":"r"}]}]}],)"
    R"("tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}]})";

// The OpenAI request sample combines stop, reasoning settings, a system list, an image_url,
// tool_calls, a tool message, tools and an object tool_choice.
const char* kOpenAIRequest =
    R"({"model":"m","max_tokens":10,"stop":["x"],"reasoning_effort":"low","reasoning":{"enabled":true,"max_tokens":5},)"
    R"("messages":[{"role":"system","content":[{"type":"text","text":"s","cache_control":{}}]},)"
    R"({"role":"user","content":[{"type":"text","text":"q"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]},)"
    R"({"role":"assistant","content":"a","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
    R"({"role":"tool","tool_call_id":"c","content":"r"}],)"
    R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}}}],"tool_choice":{"type":"function","function":{"name":"f"}}})";

// This non-streaming OpenAI response carries reasoning_content, a tool call and usage with
// cached-token details.
const char* kOpenAIResponse =
    R"({"id":"c","model":"m","choices":[{"index":0,"finish_reason":"tool_calls","message":{"content":"t","reasoning_content":"r",)"
    R"("tool_calls":[{"id":"x","function":{"name":"f","arguments":"{}"}}]}}],)"
    R"("usage":{"prompt_tokens":1,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1},"claude_cache_creation_5_m_tokens":1}})";

// This Anthropic response has thinking, text and tool_use blocks plus stop_reason and usage.
const char* kAnthropicResponse =
    R"({"id":"m","model":"c","content":[{"type":"thinking","thinking":"r"},{"type":"text","text":"t"},)"
    R"({"type":"tool_use","id":"x","name":"f","input":{}}],"stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":2}})";

// Any value of any member of another kind: a result or a ConversionError, never another failure.
TEST(MalformedInput, ConvertersRaiseOnlyTheirOwnError) {
  // Each row holds a label for failure messages, a JSON body to mutate, and a call that runs one
  // converter on a mutated body and discards its result.
  struct Case {
    const char* name;
    const char* body;
    std::function<void(const bj::object&)> convert;
  } cases[] = {
      {"anthropic request", kAnthropicRequest, [](const bj::object& o) { convertAnthropicRequestToOpenAI(o, "openrouter"); }},
      {"openai request", kOpenAIRequest, [](const bj::object& o) { convertOpenAIRequestToAnthropic(o); }},
      {"openai response", kOpenAIResponse, [](const bj::object& o) { convertOpenAIResponseToAnthropic(o, 1); }},
      {"anthropic response", kAnthropicResponse, [](const bj::object& o) { convertAnthropicResponseToOpenAI(o, 1); }},
      {"summary", kAnthropicRequest,
       [](const bj::object& o) { summarizeAnthropicToOpenAiConversion(o, obj(kOpenAIRequest)); }},
  };
  for (const auto& c : cases) {
    int mutations = 0;
    forEachMutation(obj(c.body), [&](const bj::value& mutated) {
      ++mutations;
      // Replacing the root itself yields a non-object. Such copies are counted but cannot be
      // passed to the converters.
      if (!mutated.is_object()) return;
      try {
        // Only the exception type matters here. A normal return counts as success.
        c.convert(mutated.get_object());
      } catch (const ConversionError&) {
      } catch (const std::exception& e) {
        // Any std::exception other than ConversionError is reported together with the mutated body
        // that caused it.
        ADD_FAILURE() << c.name << ": " << e.what() << " for " << json::write(mutated);
      }
    });
    // A body that failed to parse would come back from obj as an empty object and give only 6
    // mutations, so this bound shows that the walk went deep.
    EXPECT_GT(mutations, 50) << c.name;
  }
}

// Every chunk of a stream, mutated the same way: the converters never throw and their output
// stays a valid event sequence.
TEST(MalformedInput, StreamConvertersStayValid) {
  // The four chunks are a reasoning delta, a text delta, a tool call start with partial arguments,
  // and the closing arguments with finish_reason and usage.
  const std::vector<std::string> openAIChunks = {
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"reasoning_content":"r"}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"t"}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"f","arguments":"{"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]},"finish_reason":"tool_calls"}],"usage":{"completion_tokens":3}})",
  };
  // Only one chunk per run is mutated and the others stay intact, so every failure points to a
  // single damaged chunk.
  for (std::size_t target = 0; target < openAIChunks.size(); ++target) {
    forEachMutation(obj(openAIChunks[target]), [&](const bj::value& mutated) {
      // A fresh converter per mutation keeps state from an earlier run from leaking into this one.
      OpenAIToAnthropicStreamConverter converter{"msg_1"};
      std::string out;
      for (std::size_t i = 0; i < openAIChunks.size(); ++i)
        for (const auto& line : converter.convertChunk("data: " + (i == target ? json::write(mutated) : openAIChunks[i])))
          out += line + "\n";
      // The [DONE] line ends the stream, so the converter emits its closing events before the
      // output is checked.
      for (const auto& line : converter.convertChunk("data: [DONE]")) out += line + "\n";
      // Inside the lambda a fatal assertion returns only from the lambda, so the remaining
      // mutations still run.
      ASSERT_EQ(test::anthropicStreamProblem(out), "") << json::write(mutated) << "\n" << out;
    });
  }

  // The four Anthropic events are a message start, a tool_use block start, its JSON delta, and a
  // message_delta carrying the stop reason.
  const std::vector<std::string> anthropicEvents = {
      R"({"type":"message_start","message":{"model":"c"}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"x","name":"f"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
  };
  for (std::size_t target = 0; target < anthropicEvents.size(); ++target) {
    forEachMutation(obj(anthropicEvents[target]), [&](const bj::value& mutated) {
      AnthropicToOpenAIStreamConverter converter{"chatcmpl-1", 1};
      std::string out;
      for (std::size_t i = 0; i < anthropicEvents.size(); ++i)
        for (const auto& line : converter.convertChunk("data: " + (i == target ? json::write(mutated) : anthropicEvents[i])))
          out += line + "\n";
      // The message_stop event is sent separately to close the stream after all four events.
      for (const auto& line : converter.convertChunk(R"(data: {"type":"message_stop"})")) out += line + "\n";
      ASSERT_EQ(test::openAIStreamProblem(out), "") << json::write(mutated) << "\n" << out;
    });
  }
}

// Truncated and byte-damaged bodies and streams: nothing or a converted result, no failure.
TEST(MalformedInput, TruncatedBytes) {
  const std::string bodies[] = {kAnthropicRequest, kOpenAIRequest};
  for (const auto& body : bodies) {
    // Every prefix shorter than the full body is tried, from empty up to one byte short.
    for (std::size_t n = 0; n < body.size(); ++n) {
      std::string damaged = body.substr(0, n);
      // A truncated body must not throw at all, not even ConversionError, in either direction.
      EXPECT_NO_THROW(ProtocolConverter::maybeConvert(damaged, "/v1/messages", "openai", "https://x"));
      EXPECT_NO_THROW(ProtocolConverter::maybeConvert(damaged, "/v1/chat/completions", "claude", "https://api.anthropic.com"));
      damaged = body;
      // Because n < body.size(), this overwrites an existing byte of an otherwise complete body.
      damaged[n] = static_cast<char>(0xC3);
      try {
        // A corrupted body may be rejected with ConversionError. Any other exception escapes the
        // try and fails the test.
        ProtocolConverter::maybeConvert(damaged, "/v1/messages", "openai", "https://x");
      } catch (const ConversionError&) {
      }
    }
  }
  std::string stream;
  for (const char* event : {R"({"choices":[{"delta":{"content":"\u00e9"}}]})", R"({"choices":[]})"})
    stream += std::string("data: ") + event + "\n\n";
  stream += "data: [DONE]\n\n";
  // Here n reaches stream.size(), so the uncut stream is also checked. Cuts fall inside "data: "
  // prefixes, inside JSON and between events.
  for (std::size_t n = 0; n <= stream.size(); ++n) {
    SseStreamConverter converter(ApiProtocol::anthropic, ApiProtocol::openai, "msg_1");
    // Input arrives as OpenAI chunks. finish() must flush or close whatever the cut left open so
    // the Anthropic-side output stays valid.
    std::string out = converter.feed(stream.substr(0, n));
    out += converter.finish();
    EXPECT_EQ(test::anthropicStreamProblem(out, false), "") << "cut at " << n;
  }
}

}  // namespace
}  // namespace vexmora::local_proxy
