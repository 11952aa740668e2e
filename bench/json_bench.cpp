/*
 * Times one parse, edit and write round of a JSON body of about 500 KB (2000 messages of 250
 * characters). The body is built once. Each iteration parses it afresh, replaces the model field
 * and serializes the whole document again.
 */
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "core/json/json_writer.h"

// Parse, edit and write back a large coding-tool request, the gateway's hot path.
static void BM_ParseEditWrite(benchmark::State& state) {
  boost::json::array messages;
  for (int i = 0; i < 2000; ++i)
    messages.push_back(boost::json::object{{"role", i % 2 ? "user" : "assistant"},
                                           {"content", std::string(250, 'x')}});
  const std::string text = vexmora::json::write(boost::json::object{{"model", "m"}, {"messages", messages}});
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    v.as_object()["model"] = "other";
    benchmark::DoNotOptimize(vexmora::json::write(v));
  }
  // Counts the input text once per iteration, although each iteration also writes about as much.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseEditWrite);
BENCHMARK_MAIN();
