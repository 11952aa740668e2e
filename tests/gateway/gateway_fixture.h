/*
 * startServer hands the validator, key store and forwarder to the server before ensureRunning, so
 * the first request already sees them; tests swap them later through the server's setters. The
 * fakes are public so a test can change accepted or registered keys and hold behaviour while the
 * server runs. TearDown prints the captured diagnostics only when the test failed, then stops and
 * destroys the server.
 */
#pragma once
#include "support/diag_capture.h"
// Shared fixtures of the gateway tests: a server bound to a free loopback port, in-memory key
// services, a forwarder that records what route selection decided, and captured diagnostics.
#include <gtest/gtest.h>

#include "core/vex_mora/local_proxy/signal_wait.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/gateway_http.h"
#include "core/vex_mora/local_proxy/local_proxy_server.h"
#include "raw_http_client.h"
#include "support/async_test.h"
#include "support/fake_http_server.h"

namespace vexmora::test {

using namespace vexmora::local_proxy;

// The one key FakeValidator accepts by default, and the key bearer() sends.
inline const std::string kValidKey = "sk-valid-key-0123456789";

class FakeKeyStore : public LocalProxyKeyStore {
 public:
  std::set<std::string> registered;
  std::map<std::string, std::string> secrets;  // "<provider>_<id>" -> secret
  bool failCount = false;
  QCoro::Task<bool> isVexMoraKeyRegistered(std::string key) override { co_return registered.count(key) > 0; }
  QCoro::Task<int> registeredVexMoraKeyCount() override {
    // failCount makes the count throw, which the verbose status page must tolerate.
    if (failCount) throw std::runtime_error("keychain locked");
    co_return static_cast<int>(registered.size());
  }
  QCoro::Task<std::optional<std::string>> getLocalKey(std::int64_t id, std::string provider) override {
    // Secrets are looked up as provider, underscore, id; for example, provider openai and id 7
    // give openai_7.
    auto it = secrets.find(provider + "_" + std::to_string(id));
    if (it == secrets.end()) co_return std::nullopt;
    co_return std::optional<std::string>(it->second);  // QCoro moves from an lvalue of another type
  }
};

class FakeValidator : public LocalProxyKeyValidator {
 public:
  std::set<std::string> accepted{kValidKey};
  // Every key asked about, in order, so tests can check exactly what the server passed in.
  std::vector<std::string> asked;
  QCoro::Task<bool> validateVexMoraKey(std::string key) override {
    asked.push_back(key);
    co_return accepted.count(key) > 0;
  }
};

// Records each routed request; answers it at once, or holds it until released.
class RecordingForwarder : public QObject, public LocalProxyForwarder {
  Q_OBJECT
 public:
  struct Call {
    LocalProxyRoute route;
    QByteArray body;
    std::optional<std::string> modelName;
  };
  std::vector<Call> calls;
  bool hold = false;
  int holding = 0;
  int released = 0;

  QCoro::Task<void> forward(std::shared_ptr<HttpExchange> ex, LocalProxyRoute route, QByteArray body,
                            std::optional<std::string> modelName) override {
    // Recorded before any hold, so calls counts every request that got past the checks, even one
    // still held.
    calls.push_back({route, body, modelName});
    if (hold) {
      ++holding;
      while (released == 0 && !ex->clientGone()) co_await waitForSignal(this, &RecordingForwarder::releaseOne, std::chrono::milliseconds(20));
      --holding;
      // Each call leaving the hold uses up one release, so release(1) lets one call out and
      // release(n) up to n.
      if (released > 0) --released;
    }
    // No reply is written for a client that left while its call was held.
    if (ex->clientGone()) co_return;
    ex->setStatus(200);
    ex->setHeader("content-type", "application/json");
    ex->send("{\"ok\":true}");
  }
  void release(int n = 1) {
    released += n;
    Q_EMIT releaseOne();
  }
 Q_SIGNALS:
  void releaseOne();
};


class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : diags.lines()) std::printf("%s\n", line.c_str());
    if (server) run(server->stop());
    server.reset();
    // Spins the event loop for 5 ms on a condition that never holds, so closing sockets finish
    // before the next test.
    spinUntil([] { return false; }, std::chrono::milliseconds(5));
  }

  virtual LocalProxyServerOptions options() {
    LocalProxyServerOptions o;
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    // Each test picks its own free port; startServer copies it into port for the helpers.
    o.bindPort = freeLoopbackPort();
    o.timings.bodyRead = std::chrono::milliseconds(30000);
    o.timings.lingerOnClose = std::chrono::milliseconds(200);
    return o;
  }

  void startServer() {
    auto o = options();
    port = o.bindPort;
    server = std::make_unique<LocalProxyServer>(o);
    server->setKeyValidator(validator);
    server->setKeyStore(keyStore);
    // A subclass that clears useRecordingForwarder leaves the forwarder unset here.
    if (useRecordingForwarder) server->setForwarder(forwarder);
    run(server->ensureRunning());
    // A failed start prints the server's error message.
    ASSERT_EQ(server->status(), LocalProxyStatus::running) << server->errorMessage().value_or("");
  }

  static std::vector<std::pair<std::string, std::string>> bearer(const std::string& key = kValidKey) {
    return {{"authorization", "Bearer " + key}};
  }

  RawResponse post(const std::string& path, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers = bearer()) {
    // Adds a JSON content type to whatever headers are given; bearer() is the default.
    headers.emplace_back("content-type", "application/json");
    return roundTrip(port, httpRequest("POST", path, headers, body));
  }

  DiagCapture diags;
  bool useRecordingForwarder = true;
  std::shared_ptr<FakeValidator> validator = std::make_shared<FakeValidator>();
  std::shared_ptr<FakeKeyStore> keyStore = std::make_shared<FakeKeyStore>();
  std::shared_ptr<RecordingForwarder> forwarder = std::make_shared<RecordingForwarder>();
  std::unique_ptr<LocalProxyServer> server;
  unsigned short port = 0;
};

// The default route has an upstream key, the openai provider and no allowed models; passing an
// empty key makes the route keyless.
inline LocalProxyRoute makeRoute(std::string id, std::vector<std::string> allowed = {}, std::string key = "upstream-secret-key",
                                 std::string provider = "openai", std::string base = "https://api.example.com/v1") {
  LocalProxyRoute r;
  r.id = std::move(id);
  r.provider = std::move(provider);
  r.targetBaseUrl = std::move(base);
  r.apiKey = std::move(key);
  r.allowedModels = std::move(allowed);
  return r;
}

inline LocalProxyConfig makeConfig(std::vector<LocalProxyRoute> routes, std::optional<std::string> relay = std::nullopt) {
  LocalProxyConfig c;
  c.routes = std::move(routes);
  c.platformRelayBaseUrl = std::move(relay);
  return c;
}

}  // namespace vexmora::test
