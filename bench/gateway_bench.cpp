// What the local gateway adds to a request and to a streamed event: the same requests go to a
// fake OpenAI upstream on 127.0.0.1 directly and through a LocalProxyServer routed to it, from 1
// and from 32 clients at once. The gateway runs on the main thread's event loop, as in the app;
// the clients are blocking sockets on the benchmark's threads.
//
// Reading the output: with N clients, "Time" is wall time per request over all clients (the
// inverse of throughput); "latency" is what one client waits per request; "per_event" is wall
// time per upstream event over all clients; "frames" is how many chunks a streamed answer
// arrived in; "loop_cpu" is the CPU time of the gateway's event loop thread per request and
// "all_cpu" that of the whole process (clients, upstream, gateway and Qt's network threads).
// A summary of gateway minus direct follows the table.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/diagnostics/diagnostics.h"
#include "core/vex_mora/local_proxy/local_proxy_server.h"
#include "support/async_test.h"
#include "support/loopback_http.h"

using namespace vexmora::local_proxy;
using vexmora::bench::BlockingClient;
using vexmora::bench::ClientResponse;
using vexmora::bench::FakeOpenAiUpstream;

namespace {

constexpr int kStreamEvents = 64;
const std::string kServiceKey = "sk-bench-key-0123456789";

class AcceptOneKey : public LocalProxyKeyValidator {
 public:
  QCoro::Task<bool> validateVexMoraKey(std::string key) override { co_return key == kServiceKey; }
};

class OneKeyStore : public LocalProxyKeyStore {
 public:
  QCoro::Task<bool> isVexMoraKeyRegistered(std::string key) override { co_return key == kServiceKey; }
  QCoro::Task<int> registeredVexMoraKeyCount() override { co_return 1; }
  QCoro::Task<std::optional<std::string>> getLocalKey(std::int64_t, std::string) override { co_return std::nullopt; }
};

// The app writes entries to its database; that cost belongs to the log store, not the relay.
class DiscardLog : public LocalProxyLogSink {
 public:
  void add(LocalProxyLogEntry) override {}
};

std::unique_ptr<LocalProxyServer> startGateway(const std::string& upstreamBaseUrl) {
  LocalProxyServerOptions options;
  options.bindAddress = QHostAddress(QHostAddress::LocalHost);
  options.bindPort = 0;
  auto server = std::make_unique<LocalProxyServer>(options);
  server->setKeyValidator(std::make_shared<AcceptOneKey>());
  server->setKeyStore(std::make_shared<OneKeyStore>());
  server->setLogStore(std::make_shared<DiscardLog>());
  LocalProxyRoute route;
  route.id = "1";
  route.provider = "openai";
  route.targetBaseUrl = upstreamBaseUrl + "/v1";
  route.apiKey = "upstream-secret-key";
  LocalProxyConfig config;
  config.routes = {route};
  server->updateConfig(std::move(config));
  vexmora::test::run(server->ensureRunning());
  if (server->status() != LocalProxyStatus::running || !server->port())
    throw std::runtime_error("gateway did not start: " + server->errorMessage().value_or("no port"));
  return server;
}

enum class Path { direct, gateway, gatewayConverted };
const char* pathName(Path p) {
  switch (p) {
    case Path::direct:
      return "direct";
    case Path::gateway:
      return "gateway";
    case Path::gatewayConverted:
      return "gateway_anthropic_to_openai";
  }
  return "";
}

struct Ports {
  unsigned short upstream = 0;
  unsigned short gateway = 0;
} ports;

clockid_t gatewayLoopClock;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What the upstream sends back: a whole answer, or kStreamEvents events with a pause before each.
struct Answer {
  bool stream = false;
  int gapUs = 0;
  std::string name() const {
    if (!stream) return "round_trip";
    std::string n = "stream_" + std::to_string(kStreamEvents) + "_events";
    if (gapUs > 0) n += "_paced_" + std::to_string(gapUs) + "us";
    return n;
  }
};

std::string requestFor(Path path, Answer answer) {
  const std::string streamField = answer.stream ? R"("stream":true,)" : "";
  std::vector<std::pair<std::string, std::string>> headers;
  if (answer.gapUs > 0) headers.emplace_back(vexmora::bench::kEventGapHeader, std::to_string(answer.gapUs));
  if (path == Path::gatewayConverted) {
    headers.emplace_back("x-api-key", kServiceKey);
    headers.emplace_back("anthropic-version", "2023-06-01");
    return vexmora::bench::jsonPost(
        "/v1/messages", headers,
        R"({"model":"gpt-4o","max_tokens":1024,)" + streamField + R"("messages":[{"role":"user","content":"hi"}]})");
  }
  headers.emplace_back("authorization", "Bearer " + kServiceKey);
  return vexmora::bench::jsonPost("/v1/chat/completions", headers,
                                  R"({"model":"gpt-4o",)" + streamField + R"("messages":[{"role":"user","content":"hi"}]})");
}

void BM_Exchange(benchmark::State& state, Path path, Answer answer) {
  const bool stream = answer.stream;
  const std::string request = requestFor(path, answer);
  BlockingClient client(path == Path::direct ? ports.upstream : ports.gateway);
  ClientResponse response;
  std::int64_t frames = 0;
  // Taken by one client only: the clocks are process-wide, the counters sum over clients.
  const bool clocks = state.thread_index() == 0;
  const double loopStart = clocks ? cpuSeconds(gatewayLoopClock) : 0;
  const double allStart = clocks ? cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) : 0;
  for (auto _ : state) {
    if (!client.exchange(request, response)) {
      state.SkipWithError("connection failed");
      break;
    }
    if (response.status != 200 || (stream && response.sseEvents() < kStreamEvents)) {
      state.SkipWithError(("unexpected answer " + std::to_string(response.status) + ": " + response.body.substr(0, 200)).c_str());
      break;
    }
    frames += response.frames;
  }
  using C = benchmark::Counter;
  const auto requests = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["latency"] = C(requests, C::kIsRate | C::kAvgThreads | C::kInvert);
  state.counters["loop_cpu"] = C(clocks ? (cpuSeconds(gatewayLoopClock) - loopStart) * 1e6 : 0, C::kAvgIterations);
  state.counters["all_cpu"] = C(clocks ? (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - allStart) * 1e6 : 0, C::kAvgIterations);
  if (stream) {
    state.counters["per_event"] = C(requests * kStreamEvents, C::kIsRate | C::kInvert);
    state.counters["frames"] = C(static_cast<double>(frames), C::kAvgIterations);
  }
}

void registerAll() {
  // Unpaced, the events reach the gateway faster than it turns around and leave in one chunk;
  // paced, each one is relayed on its own, which is what a tool sees from a generating model.
  for (const Answer answer : {Answer{false, 0}, Answer{true, 0}, Answer{true, 50}})
    for (const Path path : {Path::direct, Path::gateway, Path::gatewayConverted})
      benchmark::RegisterBenchmark((answer.name() + "/" + pathName(path)).c_str(), BM_Exchange, path, answer)
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.3)
          ->UseRealTime()
          ->Threads(1)
          ->Threads(32);
}

// The gateway opens its upstream connections lazily; let every client count find them open.
void warmUp() {
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i)
    clients.emplace_back([] {
      BlockingClient client(ports.gateway);
      ClientResponse response;
      for (int n = 0; n < 4; ++n)
        for (const bool stream : {false, true}) client.exchange(requestFor(Path::gateway, Answer{stream, 0}), response);
    });
  for (auto& c : clients) c.join();
}

// The console table, then the gateway's share of each figure next to its direct counterpart.
class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      results_[{run.run_name.function_name, run.threads}] = run;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nAdded by the gateway (gateway minus direct, same number of clients):\n");
    for (const auto& [key, run] : results_) {
      const auto& [name, threads] = key;
      const auto slash = name.find('/');
      if (name.substr(slash + 1) == "direct") continue;
      const auto direct = results_.find({name.substr(0, slash) + "/direct", threads});
      if (direct == results_.end()) continue;
      const double perRequest = run.GetAdjustedRealTime() - direct->second.GetAdjustedRealTime();
      const double latency = 1e6 * (counter(run, "latency") - counter(direct->second, "latency"));
      const double cpu = counter(run, "all_cpu") - counter(direct->second, "all_cpu");
      std::printf("  %-56s %2lld clients: %+8.1f us/request (latency %+9.1f us, cpu %+7.1f us)", name.c_str(),
                  static_cast<long long>(threads), perRequest, latency, cpu);
      if (run.counters.count("per_event"))
        std::printf(", %+7.2f us/event",
                    1e6 * (counter(run, "per_event") - counter(direct->second, "per_event")));
      std::printf("\n");
    }
  }

 private:
  static double counter(const Run& run, const std::string& name) {
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : it->second.value;
  }
  std::map<std::tuple<std::string, std::int64_t>, Run> results_;
};

bool consoleFormat(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 && std::strcmp(argv[i] + 19, "console") != 0)
      return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Formatting its console lines is the gateway's own cost; printing them is not.
  vexmora::setDiagnosticsSink([](const std::string&) {});
  pthread_getcpuclockid(pthread_self(), &gatewayLoopClock);

  FakeOpenAiUpstream upstream(kStreamEvents);
  auto gateway = startGateway(upstream.baseUrl());
  ports = {upstream.port(), *gateway->port()};
  registerAll();

  const bool summary = consoleFormat(argc, argv);
  std::thread runner([&] {
    warmUp();
    if (summary) {
      OverheadReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  runner.join();

  vexmora::test::run(gateway->stop());
  gateway.reset();
  benchmark::Shutdown();
  return 0;
}
