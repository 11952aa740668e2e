/*
 * Test doubles and a fixture for the gateway manager. Gate suspends a fake's coroutine while
 * closed, so a test can freeze an lsof run or a keychain read midway and act meanwhile.
 * ScriptedPlatform replays configured lsof results and executable paths and records every lsof
 * call and signal; MemoryKeyStore serves device secrets from a map. ManagerFixture picks a free
 * loopback port, builds a server and a manager with a one-hour watchdog and short stale-listener
 * grace, and records state changes and bug reports. makeManager can be called again mid-test to
 * swap platform or interval; it drops the old manager first.
 */
#pragma once
// Fixtures of the gateway manager's tests: a server on a free loopback port, a scripted stand-in
// for lsof and signals, an in-memory device-secret store, and the manager's state notifications.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <QTest>

#include <boost/json.hpp>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/local_proxy_manager.h"
#include "core/vex_mora/local_proxy/signal_wait.h"
#include "support/async_test.h"
#include "support/diag_capture.h"
#include "support/fake_http_server.h"

namespace vexmora::test::manager {

using namespace vexmora::local_proxy;

// The process id and executable the manager is told are its own; stale-instance screening compares
// other processes' executables against kOwnExe.
inline constexpr std::int64_t kOwnPid = 1000;
inline const std::string kOwnExe = "/opt/vexmora/bin/vexmora";

// Holds the fakes until the test lets them go. (No moc here: this header shares the gateway
// tests' moc unit with other fixtures.)
class Gate {
 public:
  // Open by default, so fakes pass straight through unless a test closes the gate.
  bool open = true;
  // Number of coroutines currently held inside pass(); tests spin on it to know a fake has reached
  // the gate.
  int waiting = 0;
  // Waiters only re-check `open` when the timer fires, so setting open alone lets new callers
  // through without waking the ones already held; release() is what wakes them.
  QCoro::Task<void> pass() {
    ++waiting;
    while (!open) co_await waitForSignal(&opened_, &QTimer::timeout);
    --waiting;
  }
  void release() {
    open = true;
    // A zero-delay single-shot timer fires on the next event-loop pass, so held coroutines resume
    // only once the loop runs, for example inside run or a spin.
    opened_.setSingleShot(true);
    opened_.start(0);
  }

 private:
  QTimer opened_;
};

class ScriptedPlatform : public PortRecoveryPlatform {
 public:
  int lsofExitCode = 0;
  std::string lsofOutput;
  // When set, runLsof throws this text instead of returning a result, after passing the gate.
  std::optional<std::string> lsofFailure;
  // Starts with the fake own pid mapped to the own executable; a pid missing from the map has no
  // readable executable.
  std::map<std::int64_t, std::string> executables{{kOwnPid, kOwnExe}};
  std::vector<std::vector<std::string>> lsofCalls;
  std::vector<std::pair<std::int64_t, int>> signalsSent;
  std::function<void(std::int64_t pid, int signal)> onSignal;
  Gate lsofGate;

  // Arguments are recorded before the gate, so a held call is already counted.
  QCoro::Task<LsofResult> runLsof(std::vector<std::string> arguments) override {
    lsofCalls.push_back(arguments);
    co_await lsofGate.pass();
    if (lsofFailure) throw std::runtime_error(*lsofFailure);
    LsofResult r{lsofExitCode, lsofOutput};
    co_return r;
  }
  std::optional<std::string> executableOf(std::int64_t pid) override {
    auto it = executables.find(pid);
    if (it == executables.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> ownExecutable() override { return kOwnExe; }
  std::int64_t ownPid() override { return kOwnPid; }
  // No signal is really delivered; onSignal lets a case simulate the target's reaction, such as
  // releasing the port. Always reports success.
  bool sendSignal(std::int64_t pid, int signal) override {
    signalsSent.emplace_back(pid, signal);
    if (onSignal) onSignal(pid, signal);
    return true;
  }
};

class MemoryKeyStore : public LocalProxyKeyStore {
 public:
  std::map<std::string, std::string> secrets;  // "<provider>_<id>" -> secret
  Gate gate;
  // Both report no registered keys regardless of argument.
  QCoro::Task<bool> isVexMoraKeyRegistered(std::string) override { co_return false; }
  QCoro::Task<int> registeredVexMoraKeyCount() override { co_return 0; }
  // Waits at the gate first, so a test can hold a route refresh inside its keychain read; the
  // lookup key for provider openai and id 7 is "openai_7", and a missing key yields an empty
  // optional.
  QCoro::Task<std::optional<std::string>> getLocalKey(std::int64_t id, std::string provider) override {
    co_await gate.pass();
    auto it = secrets.find(provider + "_" + std::to_string(id));
    if (it == secrets.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(it->second);
  }
};

// A parse failure or a non-array value gives an empty array and marks the current test failed.
inline boost::json::array credentialList(const std::string& text) {
  bool ok = false;
  auto v = json::parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return ok && v.is_array() ? v.as_array() : boost::json::array();
}

// Every credential built here has status 1, the same base URL and local_forwarding mode; only id
// and provider differ.
inline std::string credential(int id, const std::string& provider = "openai") {
  return R"({"id":)" + std::to_string(id) + R"(,"status":1,"provider":")" + provider +
         R"(","base_url":"https://upstream.example/v1","mode":"local_forwarding"})";
}

// Holds a loopback port the way another program's listener would.
inline std::unique_ptr<QTcpServer> holdPort(unsigned short port) {
  // If listen fails, for example because the port is taken, the test is marked failed but the
  // non-listening holder is still returned.
  auto holder = std::make_unique<QTcpServer>();
  EXPECT_TRUE(holder->listen(QHostAddress::LocalHost, port)) << holder->errorString().toStdString();
  return holder;
}

template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs = 10000) {
  // qWaitFor keeps processing events while polling pred and returns false once the timeout passes.
  return QTest::qWaitFor(pred, timeoutMs);
}

// A gateway server on 127.0.0.1:`port` that closes its connections quickly.
inline std::unique_ptr<LocalProxyServer> makeLoopbackServer(unsigned short port) {
  LocalProxyServerOptions o;
  o.bindAddress = QHostAddress(QHostAddress::LocalHost);
  o.bindPort = port;
  o.timings.lingerOnClose = std::chrono::milliseconds(100);
  return std::make_unique<LocalProxyServer>(o);
}

// That server with a manager that never signals anything and whose watchdog stays quiet for
// the test, as the provider tests and the main-road tests bring it up.
inline std::shared_ptr<LocalProxyManager> makeLoopbackGateway(unsigned short port,
                                                              std::unique_ptr<LocalProxyServer>& server) {
  server = makeLoopbackServer(port);
  LocalProxyManagerOptions mo;
  mo.port = port;
  // An hour-long interval keeps watchdog ticks from firing during a test.
  mo.watchdogInterval = std::chrono::hours(1);
  return std::make_shared<LocalProxyManager>(*server, std::make_shared<ScriptedPlatform>(), mo);
}

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // One port per test, shared by server and manager so both name the same port.
    port = freeLoopbackPort();
    server = makeLoopbackServer(port);
    makeManager(platform);
  }

  void TearDown() override {
    // Diagnostics hold the manager's and server's log lines, so they are printed only when the
    // test failed.
    if (HasFailure()) std::printf("%s", diags.joined().c_str());
    // The manager was built from *server, so it is destroyed before the server is stopped and
    // reset.
    manager.reset();
    if (server) run(server->stop());
    server.reset();
  }

  void makeManager(std::shared_ptr<PortRecoveryPlatform> p, std::chrono::milliseconds watchdog = std::chrono::hours(1)) {
    manager.reset();
    LocalProxyManagerOptions mo;
    mo.port = port;
    mo.watchdogInterval = watchdog;
    mo.staleListenerGrace = std::chrono::milliseconds(20);
    manager = std::make_unique<LocalProxyManager>(*server, std::move(p), mo);
    manager->setStorage(keyStore);
    manager->setOnStateChanged([this](const LocalProxyState& s) { states.push_back(s); });
    manager->setBugReporter([this](const std::string& domain, const std::string& op, const std::string& error) {
      reports.push_back(domain + "/" + op + ": " + error);
    });
  }

  // Each bind attempt logs one line that starts with this text; rfind at position 0 is a prefix
  // test.
  int bindAttempts() const {
    int n = 0;
    for (const auto& l : diags.lines())
      if (l.rfind("[LocalProxyServer] Binding HttpServer", 0) == 0) ++n;
    return n;
  }

  // Expected running state: the fixture's port, no error, and `routes` installed routes.
  LocalProxyState running(int routes = 0) const { return {LocalProxyStatus::running, port, std::nullopt, routes}; }

  DiagCapture diags;
  unsigned short port = 0;
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<MemoryKeyStore> keyStore = std::make_shared<MemoryKeyStore>();
  std::unique_ptr<LocalProxyServer> server;
  std::unique_ptr<LocalProxyManager> manager;
  std::vector<LocalProxyState> states;
  std::vector<std::string> reports;
};

}  // namespace vexmora::test::manager
