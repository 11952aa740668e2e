/*
 * Measures how fast ProtocolConverter and SseStreamConverter turn traffic of one API protocol into
 * the other. anthropicRequest builds one large Anthropic messages body. One benchmark converts it
 * to OpenAI form, and the other converts that result back, so the second depends on the first
 * conversion producing a body. Two generated SSE streams, one of OpenAI chunks and one of
 * Anthropic events, each carry kChunks delta events. runStream builds a fresh converter for each
 * iteration and feeds it fixed-size slices of a stream. Byte, item and per-event counters are set
 * after each timed loop.
 */
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/conversion/protocol_converter.h"

using namespace vexmora::local_proxy;
namespace bj = boost::json;

namespace {

// A coding tool's request late in a session: a long system prompt, many turns of tool calls
// with file contents as results, and a full tool list.
std::string anthropicRequest() {
  // 24 tools, each with six string parameters. Tool descriptions are 600 characters and parameter
  // descriptions 80, so the tool list alone is a large part of the body.
  bj::array tools;
  for (int t = 0; t < 24; ++t) {
    bj::object props;
    for (int p = 0; p < 6; ++p)
      props["param_" + std::to_string(p)] = bj::object{{"type", "string"}, {"description", std::string(80, 'd')}};
    tools.push_back(bj::object{{"name", "tool_" + std::to_string(t)},
                               {"description", std::string(600, 'x')},
                               {"input_schema", bj::object{{"type", "object"}, {"properties", props}}}});
  }
  // One opening user turn followed by 120 assistant/user pairs gives 241 messages.
  bj::array messages;
  messages.push_back(bj::object{{"role", "user"}, {"content", "Refactor the parser and run the tests."}});
  // Every tool result carries this same 1500-character text, so the 120 results add about 180 KB.
  const std::string file(1500, 'f');
  // Each pair ties a tool_use id (toolu_0 to toolu_119) to the tool_result that follows it. Tool
  // names cycle through the 24 tools by i % 24.
  for (int i = 0; i < 120; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    messages.push_back(bj::object{
        {"role", "assistant"},
        {"content", bj::array{bj::object{{"type", "text"}, {"text", "Reading the next file to see how it is used."}},
                              bj::object{{"type", "tool_use"},
                                         {"id", id},
                                         {"name", "tool_" + std::to_string(i % 24)},
                                         {"input", bj::object{{"path", "src/file_" + std::to_string(i) + ".cpp"},
                                                              {"limit", 400}}}}}}});
    messages.push_back(bj::object{
        {"role", "user"},
        {"content", bj::array{bj::object{{"type", "tool_result"},
                                         {"tool_use_id", id},
                                         {"content", bj::array{bj::object{{"type", "text"}, {"text", file}}}}}}}});
  }
  // The system block is 12000 characters and is marked with cache_control. stream is true, as a
  // coding tool sends it.
  bj::object body{{"model", "claude-sonnet"},
                  {"max_tokens", 32000},
                  {"system", bj::array{bj::object{{"type", "text"}, {"text", std::string(12000, 's')},
                                                  {"cache_control", bj::object{{"type", "ephemeral"}}}}}},
                  {"messages", messages},
                  {"tools", tools},
                  {"stream", true}};
  return vexmora::json::write(body);
}

void BM_AnthropicRequestToOpenAI(benchmark::State& state) {
  // Built once outside the timed loop, so only maybeConvert is measured.
  const std::string body = anthropicRequest();
  for (auto _ : state) {
    auto result = ProtocolConverter::maybeConvert(body, "/v1/messages", "openai", "https://api.openai.com/v1");
    benchmark::DoNotOptimize(result);
  }
  // Throughput is counted in input bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // Integer division, so the label shows whole KB rounded down.
  state.SetLabel(std::to_string(body.size() / 1024) + " KB");
}
BENCHMARK(BM_AnthropicRequestToOpenAI)->Unit(benchmark::kMillisecond);

void BM_OpenAIRequestToAnthropic(benchmark::State& state) {
  // The OpenAI input is whatever the Anthropic-to-OpenAI conversion produced. This benchmark
  // relies on that first conversion returning a result it can take ->body from.
  const std::string body =
      ProtocolConverter::maybeConvert(anthropicRequest(), "/v1/messages", "openai", "https://api.openai.com")->body;
  for (auto _ : state) {
    auto result = ProtocolConverter::maybeConvert(body, "/v1/chat/completions", "claude", "https://api.anthropic.com");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetLabel(std::to_string(body.size() / 1024) + " KB");
}
BENCHMARK(BM_OpenAIRequestToAnthropic)->Unit(benchmark::kMillisecond);

// Shared by both generated streams and by runStream's item and per-event counters.
constexpr int kChunks = 5000;

std::string openAIStream() {
  std::string s;
  for (int i = 0; i < kChunks; ++i) {
    bj::object delta;
    // Chunks 0–499 carry reasoning_content and 500–3999 carry content. Chunk 4000 opens tool call
    // 0 with an id, a name and empty arguments. Chunks 4001–4999 each append an argument fragment
    // to that same call.
    if (i < 500) delta["reasoning_content"] = "thinking about step " + std::to_string(i) + " ";
    else if (i < 4000) delta["content"] = "token " + std::to_string(i) + " ";
    else if (i == 4000)
      delta["tool_calls"] = bj::array{bj::object{
          {"index", 0}, {"id", "call_1"}, {"function", bj::object{{"name", "edit"}, {"arguments", ""}}}}};
    else
      delta["tool_calls"] = bj::array{bj::object{{"index", 0}, {"function", bj::object{{"arguments", "\"x\": 1, "}}}}};
    // Each chunk is framed as "data: <json>" plus a blank line. The [DONE] sentinel closes the
    // stream.
    s += "data: " +
         vexmora::json::write(bj::object{{"id", "chatcmpl-1"},
                                         {"object", "chat.completion.chunk"},
                                         {"created", 1700000000},
                                         {"model", "gpt-x"},
                                         {"choices", bj::array{bj::object{{"index", 0}, {"delta", delta}}}}}) +
         "\n\n";
  }
  return s + "data: [DONE]\n\n";
}

std::string anthropicStream() {
  // Frames one Anthropic SSE event as an event line, a data line and a blank line.
  auto event = [](std::string_view type, const bj::object& data) {
    return "event: " + std::string(type) + "\ndata: " + vexmora::json::write(data) + "\n\n";
  };
  // message_start, content_block_start, kChunks text deltas, content_block_stop, message_delta
  // with end_turn and message_stop: kChunks + 5 events in all.
  std::string s = event("message_start", bj::object{{"type", "message_start"},
                                                    {"message", bj::object{{"id", "msg_1"}, {"model", "claude-x"}}}});
  s += event("content_block_start", bj::object{{"type", "content_block_start"}, {"index", 0},
                                               {"content_block", bj::object{{"type", "text"}, {"text", ""}}}});
  for (int i = 0; i < kChunks; ++i)
    s += event("content_block_delta",
               bj::object{{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", bj::object{{"type", "text_delta"}, {"text", "token " + std::to_string(i) + " "}}}});
  s += event("content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", 0}});
  s += event("message_delta", bj::object{{"type", "message_delta"}, {"delta", bj::object{{"stop_reason", "end_turn"}}}});
  return s + event("message_stop", bj::object{{"type", "message_stop"}});
}

// Fed in network-sized slices that cut events anywhere.
void runStream(benchmark::State& state, ApiProtocol inbound, ApiProtocol upstream, const std::string& bytes) {
  // 1400-byte slices rarely line up with event boundaries, so the converter must hold partial
  // events between feed calls.
  const std::size_t slice = 1400;
  std::size_t outBytes = 0;
  for (auto _ : state) {
    // A new converter per iteration keeps one run's state out of the next. Its construction counts
    // in the timed region.
    SseStreamConverter converter(inbound, upstream, newStreamId(inbound, 1), 1);
    // substr clamps the last slice to the bytes left. Summing output sizes gives DoNotOptimize a
    // value that depends on every call.
    for (std::size_t i = 0; i < bytes.size(); i += slice) outBytes += converter.feed(std::string_view(bytes).substr(i, slice)).size();
    // finish flushes whatever the converter still holds after the last slice.
    outBytes += converter.finish().size();
  }
  benchmark::DoNotOptimize(outBytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChunks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  // A rate inverted per iteration of kChunks events gives seconds per event.
  state.counters["per_event"] =
      benchmark::Counter(kChunks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StreamOpenAIToAnthropic(benchmark::State& state) {
  // Inbound Anthropic, upstream OpenAI: the converter turns the generated OpenAI chunks into
  // Anthropic events.
  runStream(state, ApiProtocol::anthropic, ApiProtocol::openai, openAIStream());
}
BENCHMARK(BM_StreamOpenAIToAnthropic)->Unit(benchmark::kMillisecond);

void BM_StreamAnthropicToOpenAI(benchmark::State& state) {
  // The reverse: the Anthropic event stream is turned into OpenAI chunks.
  runStream(state, ApiProtocol::openai, ApiProtocol::anthropic, anthropicStream());
}
BENCHMARK(BM_StreamAnthropicToOpenAI)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
