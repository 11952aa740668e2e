/*
 * Tests the gateway manager's lifecycle against a real loopback server: binding, recovering a busy
 * port by an lsof lookup that signals only stale copies of this app, the watchdog, stop,
 * serialised overlapping calls, and route refreshes from device secrets. Most tests use
 * ScriptedPlatform and hold the port with a QTcpServer, closing it to play a listener that exits.
 * The Gate freezes lsof or a keychain read so another call can start meanwhile. The last fixture
 * uses the real platform with a python process or a child copy of this test binary as the
 * listener. Results are read from status, recorded states, reports and counted bind attempts.
 */
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include "manager_fixture.h"

namespace vexmora::test::manager {
namespace {

// Runs a manager operation as a task the test can watch while it waits.
QCoro::Task<void> watch(QCoro::Task<void> inner, bool* done) {
  // The flag is set only after inner finishes, so a test can check whether the operation is still
  // pending while it starts others.
  co_await std::move(inner);
  *done = true;
}

// With the port free, one bind succeeds, lsof never runs, and exactly one running state is
// emitted.
TEST_F(ManagerFixture, BindsAFreePortOnceWithoutLsof) {
  run(manager->ensureRunning());
  EXPECT_EQ(manager->status(), LocalProxyStatus::running);
  EXPECT_TRUE(platform->lsofCalls.empty());
  EXPECT_EQ(bindAttempts(), 1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], running());
  EXPECT_TRUE(diags.has("[LocalProxyManager] ensureRunning…"));
  EXPECT_TRUE(diags.has("[LocalProxyManager] ensureRunning result: status=LocalProxyStatus.running port=" +
                        std::to_string(port) + " error=none"));

  run(manager->ensureRunning());  // already bound: the server is left alone
  EXPECT_EQ(bindAttempts(), 1);
  EXPECT_EQ(states.back(), running());
}

struct BusyCase {
  const char* name;
  int lsofExit;
  std::string lsofOutput;
  std::optional<std::string> lsofFailure;
  // Executables added to the platform beyond the own pid; a pid not listed has no readable
  // executable.
  std::map<std::int64_t, std::string> otherExecutables;
  bool staleDiesOnTerm;     // the listener is a stale instance that exits on SIGTERM
  bool exeGoneAfterTerm;    // its process id no longer shows our executable before SIGKILL
  // Signals expected, in order, as (pid, signal) pairs.
  std::vector<std::pair<std::int64_t, int>> signals;
  LocalProxyStatus status;
};

// Each case holds the port, so the first bind fails with address-in-use, lsof runs once with fixed
// arguments, listed pids are screened, and a second bind follows whatever lsof did. In the first
// case the closed holder still leaves pid 4242 showing our executable, so SIGKILL follows SIGTERM.
TEST_F(ManagerFixture, BusyPortFreesOnlyStaleInstancesOfThisApp) {
  const BusyCase cases[] = {
      {"stale instance: SIGTERM, then SIGKILL, then the bind succeeds", 0, "4242\n", std::nullopt,
       {{4242, kOwnExe}}, true, false, {{4242, SIGTERM}, {4242, SIGKILL}}, LocalProxyStatus::running},
      {"lines that are not process ids are dropped", 0, "abc\n  4242  \n\n", std::nullopt, {{4242, kOwnExe}}, true,
       false, {{4242, SIGTERM}, {4242, SIGKILL}}, LocalProxyStatus::running},
      {"a process id reused by another program is not killed", 0, "4242\n", std::nullopt, {{4242, kOwnExe}}, true,
       true, {{4242, SIGTERM}}, LocalProxyStatus::running},
      {"another program's listener is never signalled", 0, "4343\n", std::nullopt,
       {{4343, "/usr/bin/python3"}}, false, false, {}, LocalProxyStatus::error},
      {"the running process itself is never signalled", 0, std::to_string(kOwnPid) + "\n", std::nullopt, {}, false,
       false, {}, LocalProxyStatus::error},
      {"an unreadable executable is not ours", 0, "4444\n", std::nullopt, {}, false, false, {},
       LocalProxyStatus::error},
      {"lsof exits 1: no signals, the second bind still runs", 1, "", std::nullopt, {}, false, false, {},
       LocalProxyStatus::error},
      {"lsof cannot run: printed, the second bind still runs", 0, "", std::string("lsof could not be started"), {},
       false, false, {}, LocalProxyStatus::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diags.clear();
    states.clear();
    auto p = std::make_shared<ScriptedPlatform>();
    p->lsofExitCode = c.lsofExit;
    p->lsofOutput = c.lsofOutput;
    p->lsofFailure = c.lsofFailure;
    for (const auto& [pid, exe] : c.otherExecutables) p->executables[pid] = exe;
    // onSignal closes this holder on SIGTERM only in cases where the stale instance dies, which is
    // what lets the second bind succeed.
    auto holder = holdPort(port);
    p->onSignal = [&, p](std::int64_t pid, int signal) {
      if (signal != SIGTERM || !c.staleDiesOnTerm) return;
      holder->close();
      // Swapping the executable after SIGTERM models pid reuse: the manager checks again before
      // SIGKILL, sees another program, and sends none.
      if (c.exeGoneAfterTerm) p->executables[pid] = "/usr/bin/other";
    };
    makeManager(p);

    run(manager->ensureRunning());

    EXPECT_EQ(p->signalsSent, c.signals);
    EXPECT_EQ(manager->status(), c.status);
    ASSERT_EQ(p->lsofCalls.size(), 1u);
    // Asks for TCP listeners on the port only, printed as bare pids without name or port lookups.
    EXPECT_EQ(p->lsofCalls[0],
              (std::vector<std::string>{"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"}));
    EXPECT_EQ(bindAttempts(), 2);
    EXPECT_TRUE(diags.has("[LocalProxyManager] Port " + std::to_string(port) +
                          " busy — clearing stale listener and retrying"));
    if (c.lsofFailure) {
      EXPECT_TRUE(diags.has("[LocalProxyManager] failed to kill stale listener on " + std::to_string(port) + ": " +
                            *c.lsofFailure));
    }
    ASSERT_EQ(states.size(), 1u);
    // On error the state carries no port and the address-in-use text, and the fake listener was
    // never disturbed.
    if (c.status == LocalProxyStatus::error) {
      EXPECT_FALSE(states[0].port.has_value());
      ASSERT_TRUE(states[0].error.has_value());
      EXPECT_NE(states[0].error->find("Address already in use"), std::string::npos) << *states[0].error;
      EXPECT_TRUE(holder->isListening());
    } else {
      EXPECT_EQ(states[0], running());
    }
    // Stopped between cases so the next case's manager starts from a stopped server.
    run(manager->stop());
  }
}

// Binding an address this machine lacks fails for a reason other than a busy port, so the manager
// neither runs lsof nor retries.
TEST_F(ManagerFixture, OtherBindErrorsGetNoLsofAndNoSecondAttempt) {
  LocalProxyServerOptions o;
  o.bindAddress = QHostAddress(QStringLiteral("192.0.2.1"));  // not an address of this machine
  o.bindPort = port;
  LocalProxyServer foreign(o);
  LocalProxyManagerOptions mo;
  mo.port = port;
  LocalProxyManager m(foreign, platform, mo);
  run(m.ensureRunning());
  EXPECT_EQ(m.status(), LocalProxyStatus::error);
  EXPECT_FALSE(LocalProxyManager::isPortAlreadyInUseError(m.errorMessage())) << m.errorMessage().value_or("");
  EXPECT_TRUE(platform->lsofCalls.empty());
  EXPECT_EQ(bindAttempts(), 1);
}

// Either the address-in-use phrase or errno 98 or 48 alone counts as busy; other errors, empty
// text and no text do not.
TEST(ManagerPortInUse, RecognisesTheBusyPortTextsOfBothPlatforms) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"SocketException: Failed to create server socket (OS Error: Address already in use, errno = 98)", true},
      {"OS Error: Address already in use, errno = 48", true},
      {"errno = 98", true},
      {"errno = 48", true},
      {"The address is not available", false},
      {"Permission denied, errno = 13", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [text, busy] : cases)
    EXPECT_EQ(LocalProxyManager::isPortAlreadyInUseError(text), busy) << text.value_or("<none>");
}

// Only whole-number lines survive trimming (12 and 34). Of the candidates only 12 stays: 13's path
// merely starts with ours, 14 is another program, 15 is unmapped, kOwnPid is this process, and 0
// and -1 are excluded.
TEST(ManagerPortRecovery, KeepsOnlyProcessesRunningThisAppsExecutable) {
  EXPECT_EQ(parseListenerPids(" 12\n\nx\n34 \n-\n"), (std::vector<std::int64_t>{12, 34}));
  ScriptedPlatform p;
  p.executables[12] = kOwnExe;
  p.executables[13] = kOwnExe + "-helper";
  p.executables[14] = "/usr/bin/python3";
  EXPECT_EQ(staleInstancesAmong({12, 13, 14, 15, kOwnPid, 0, -1}, p), (std::vector<std::int64_t>{12}));
}

// The watchdog binds a server that is down within one interval and stays quiet while bound.
TEST_F(ManagerFixture, WatchdogBindsOnceThePortIsFree) {
  // lsof exiting 1 reports no listeners, so nothing is signalled and the bind keeps failing until
  // the holder closes.
  auto holder = holdPort(port);
  platform->lsofExitCode = 1;
  makeManager(platform, std::chrono::milliseconds(20));
  run(manager->ensureRunning());
  ASSERT_EQ(manager->status(), LocalProxyStatus::error);

  manager->startWatchdog();
  // Each tick runs lsof again, so two calls show the watchdog retrying while the port stays busy.
  ASSERT_TRUE(spinUntil([&] { return platform->lsofCalls.size() >= 2; }));  // each tick retries
  EXPECT_EQ(manager->status(), LocalProxyStatus::error);
  holder->close();
  ASSERT_TRUE(spinUntil([&] { return manager->status() == LocalProxyStatus::running; }));
  EXPECT_EQ(states.back(), running());
  EXPECT_TRUE(platform->signalsSent.empty());
}

// The first tick is held at the lsof gate; with a 5 ms interval, later ticks must not start their
// own lsof, and after the release the bound server makes later ticks skip it too.
TEST_F(ManagerFixture, WatchdogTicksDoNotOverlap) {
  auto holder = holdPort(port);
  platform->lsofExitCode = 1;
  platform->lsofGate.open = false;
  makeManager(platform, std::chrono::milliseconds(5));
  manager->startWatchdog();
  ASSERT_TRUE(spinUntil([&] { return platform->lsofGate.waiting == 1; }));
  QTest::qWait(60);  // a dozen intervals while the first tick is still busy
  EXPECT_EQ(platform->lsofCalls.size(), 1u);

  holder->close();
  platform->lsofGate.release();
  ASSERT_TRUE(spinUntil([&] { return manager->status() == LocalProxyStatus::running; }));
  EXPECT_EQ(platform->lsofCalls.size(), 1u);  // bound: later ticks run no lsof
  manager->stopWatchdog();
}

// The state listener throws on its first call; the watchdog logs the failure, reports it once
// under the localProxy domain, and keeps ticking, as the second call shows.
TEST_F(ManagerFixture, WatchdogFailureIsPrintedReportedAndTheWatchdogGoesOn) {
  makeManager(platform, std::chrono::milliseconds(5));
  int calls = 0;
  manager->setOnStateChanged([&](const LocalProxyState&) {
    if (++calls == 1) throw std::runtime_error("listener broke");
  });
  manager->startWatchdog();
  ASSERT_TRUE(spinUntil([&] { return calls >= 2; }));
  manager->stopWatchdog();
  EXPECT_TRUE(diags.has("[LocalProxyManager] Watchdog ensureHealthy failed: listener broke"));
  EXPECT_EQ(reports, (std::vector<std::string>{"localProxy/watchdog.ensureHealthy: listener broke"}));
}

// After stop the watchdog is inactive and the state is stopped with no port; later 5 ms intervals
// add no bind attempt.
TEST_F(ManagerFixture, StopEndsTheServerAndTheWatchdog) {
  makeManager(platform, std::chrono::milliseconds(5));
  run(manager->ensureRunning());
  manager->startWatchdog();
  run(manager->stop());
  EXPECT_FALSE(manager->watchdogActive());
  const LocalProxyState stopped{LocalProxyStatus::stopped, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(states.back(), stopped);
  QTest::qWait(40);  // several intervals: nothing binds it again
  EXPECT_EQ(manager->status(), LocalProxyStatus::stopped);
  EXPECT_EQ(bindAttempts(), 1);
}

// Stopping a server that never bound emits no new state, so the last recorded one is still the
// error.
TEST_F(ManagerFixture, StopAfterAFailedBindKeepsTheError) {
  auto holder = holdPort(port);
  platform->lsofExitCode = 1;
  run(manager->ensureRunning());
  const auto failed = states.back();
  ASSERT_EQ(failed.status, LocalProxyStatus::error);
  manager->startWatchdog();
  run(manager->stop());
  EXPECT_FALSE(manager->watchdogActive());
  EXPECT_EQ(states.back(), failed);
  EXPECT_TRUE(diags.has("[LocalProxyServer] Already stopped"));
}

// A stop requested while a bind is recovering the port waits for it, and its result stands.
TEST_F(ManagerFixture, StopWaitsForABindInProgress) {
  // The bind is frozen at the lsof gate; stop must not finish, or stop the server, until that bind
  // completes.
  auto holder = holdPort(port);
  platform->lsofExitCode = 1;
  platform->lsofGate.open = false;
  bool bound = false, stopped = false;
  auto binding = watch(manager->ensureRunning(), &bound);
  ASSERT_TRUE(spinUntil([&] { return platform->lsofGate.waiting == 1; }));
  auto stopping = watch(manager->stop(), &stopped);
  QTest::qWait(20);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(diags.has("[LocalProxyServer] Already stopped"));

  holder->close();
  platform->lsofGate.release();
  run(std::move(binding));
  run(std::move(stopping));
  EXPECT_TRUE(diags.has("[LocalProxyServer] Stopped"));
  EXPECT_EQ(manager->status(), LocalProxyStatus::stopped);
  // The held bind's running state comes first, then stop's stopped state.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], running());
  EXPECT_EQ(states[1].status, LocalProxyStatus::stopped);
}

// ensureHealthy started during a held ensureRunning waits for it, then finds the server listening;
// lsof runs once.
TEST_F(ManagerFixture, OverlappingBindsBindOnce) {
  auto holder = holdPort(port);
  platform->lsofExitCode = 1;
  platform->lsofGate.open = false;
  bool first = false, second = false;
  auto a = watch(manager->ensureRunning(), &first);
  ASSERT_TRUE(spinUntil([&] { return platform->lsofGate.waiting == 1; }));
  auto b = watch(manager->ensureHealthy(), &second);
  QTest::qWait(20);
  EXPECT_FALSE(second);
  holder->close();
  platform->lsofGate.release();
  run(std::move(a));
  run(std::move(b));
  EXPECT_EQ(platform->lsofCalls.size(), 1u);
  EXPECT_EQ(bindAttempts(), 2);  // the first call's two attempts; the second found it bound
  EXPECT_TRUE(diags.contains("[LocalProxyServer] ensureRunning no-op: already listening on port"));
}

// A watchdog tick that queued behind stop() must not bring the server back.
TEST_F(ManagerFixture, WatchdogTickQueuedBehindStopDoesNotRebind) {
  auto holder = holdPort(port);
  platform->lsofExitCode = 1;
  platform->lsofGate.open = false;
  makeManager(platform, std::chrono::milliseconds(5));
  bool bound = false, stopped = false;
  auto binding = watch(manager->ensureRunning(), &bound);
  ASSERT_TRUE(spinUntil([&] { return platform->lsofGate.waiting == 1; }));
  auto stopping = watch(manager->stop(), &stopped);
  // Started after stop was requested, so its ticks queue behind the stop.
  manager->startWatchdog();
  QTest::qWait(30);  // ticks are now waiting behind the stop
  holder->close();
  platform->lsofGate.release();
  run(std::move(binding));
  run(std::move(stopping));
  QTest::qWait(30);
  EXPECT_EQ(manager->status(), LocalProxyStatus::stopped);
  // Both attempts belong to the held ensureRunning; no tick binds again after the stop.
  EXPECT_EQ(bindAttempts(), 2);
}

TEST_F(ManagerFixture, RefreshRoutesBuildsFromDeviceSecretsAndKeepsTheRelayUrlRules) {
  // Only credential 7 has a secret on this device, so of two enabled credentials one route is
  // built.
  keyStore->secrets = {{"openai_7", "sk-upstream-secret-7"}};
  const auto list = "[" + credential(7) + "," + credential(8) + "]";
  run(manager->ensureRunning());

  struct Step {
    const char* name;
    std::optional<std::string> relayArgument;
    bool masterSwitch;
    std::optional<std::string> storedRelay;
    size_t routes;
  };
  // Relay rules: a given relay is trimmed and stored, no argument keeps the stored one, all blanks
  // clears it; the master switch off gives zero routes.
  const Step steps[] = {
      {"a relay with blanks around it is stored trimmed", std::string("  https://relay.example  "), true,
       "https://relay.example", 1},
      {"no relay given keeps the stored one", std::nullopt, true, "https://relay.example", 1},
      {"master switch off: no routes whatever the credentials", std::nullopt, false, "https://relay.example", 0},
      {"a relay of blanks clears it", std::string("   "), true, std::nullopt, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    server->setMasterSwitchAllowsForwarding(s.masterSwitch);
    run(manager->refreshRoutes(credentialList(list), s.relayArgument));
    EXPECT_EQ(manager->platformRelayBaseUrl(), s.storedRelay);
    EXPECT_EQ(manager->config().platformRelayBaseUrl, s.storedRelay);
    EXPECT_EQ(manager->config().routes.size(), s.routes);
    // Each refresh emits a running state carrying its route count.
    EXPECT_EQ(states.back(), running(static_cast<int>(s.routes)));
  }
  // Two enabled credentials, one missing its local key, leave one route.
  EXPECT_TRUE(diags.has("[LocalProxyManager] Routes refreshed: 1 route(s) (BYOK enabled=2, missing local key on "
                        "this device=1)"));
  // The device-only hint is printed only when every enabled credential lacks its secret; here one
  // has it.
  EXPECT_FALSE(diags.contains("Upstream API keys are stored on this device only"));
}

// Credential 7 has no secret, so one of one is missing and the hint appears; the manager was never
// bound.
TEST_F(ManagerFixture, RefreshRoutesHintsWhenEveryEnabledCredentialLacksItsSecret) {
  run(manager->refreshRoutes(credentialList("[" + credential(7) + "]")));
  EXPECT_TRUE(manager->config().routes.empty());
  EXPECT_TRUE(diags.has("[LocalProxyManager] Routes refreshed: 0 route(s) (BYOK enabled=1, missing local key on "
                        "this device=1)"));
  EXPECT_TRUE(diags.has("[LocalProxyManager] Upstream API keys are stored on this device only and do not sync from "
                        "the server. Open VexMora → BYOK credentials on THIS device, edit each credential, and "
                        "re-enter the upstream API key."));
  // Not bound: the state says so.
  EXPECT_EQ(states.back(), (LocalProxyState{LocalProxyStatus::stopped, std::nullopt, std::nullopt, 0}));
}

// Two refreshes awaiting the keychain at once: the one asked for last decides the routes.
TEST_F(ManagerFixture, TheNewestRouteRefreshWins) {
  // Both secrets exist; the older refresh is held at the closed gate while the newer one runs.
  keyStore->secrets = {{"openai_7", "sk-upstream-secret-7"}, {"openai_8", "sk-upstream-secret-8"}};
  keyStore->gate.open = false;
  bool olderDone = false;
  auto older = watch(manager->refreshRoutes(credentialList("[" + credential(7) + "]")), &olderDone);
  ASSERT_TRUE(spinUntil([&] { return keyStore->gate.waiting == 1; }));
  // Lets the newer refresh pass without waking the held older one; release() wakes it afterwards.
  keyStore->gate.open = true;  // the newer one passes at once
  run(manager->refreshRoutes(credentialList("[" + credential(8) + "]")));
  keyStore->gate.release();
  run(std::move(older));
  ASSERT_EQ(manager->config().routes.size(), 1u);
  EXPECT_EQ(manager->config().routes[0].id, "8");
  // Only the newer refresh emits a state; the older one, finishing last, changes neither routes
  // nor state.
  EXPECT_EQ(states.size(), 1u);
}

// Binding comes first (running, 0 routes), then route installation (running, 1 route).
TEST_F(ManagerFixture, StartWithCredentialsBindsThenInstallsTheRoutes) {
  keyStore->secrets = {{"openai_7", "sk-upstream-secret-7"}};
  run(manager->startWithCredentials(credentialList("[" + credential(7) + "]")));
  EXPECT_EQ(manager->status(), LocalProxyStatus::running);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], running(0));
  EXPECT_EQ(states[1], running(1));
}

// With the real lsof, /proc and signals: listeners of other programs are left alone.
class RealPlatformFixture : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // Replaces the scripted manager from the base SetUp with one on the real platform and a 20 ms
    // watchdog.
    makeManager(defaultPortRecoveryPlatform(), std::chrono::milliseconds(20));
  }
};

TEST_F(RealPlatformFixture, AnotherProgramsListenerIsNeverSignalled) {
  // Neither listener is a stale copy of this app: one is this very process, the other a python
  // process.
  for (const bool inProcess : {false, true}) {
    SCOPED_TRACE(inProcess ? "held by this process" : "held by a python process");
    diags.clear();
    QProcess python;
    std::unique_ptr<QTcpServer> holder;
    if (inProcess) {
      holder = holdPort(port);
    } else {
      python.start(QStringLiteral("python3"),
                   {QStringLiteral("-c"),
                    QStringLiteral("import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',%1))\ns.listen()\n"
                                   "print('listening',flush=True)\ntime.sleep(120)")
                        .arg(port)});
      // The "listening" line is printed only after listen succeeds, so the port is held once it
      // arrives.
      ASSERT_TRUE(python.waitForReadyRead(15000)) << "python3 is needed for this test";
    }
    run(manager->ensureRunning());
    EXPECT_EQ(manager->status(), LocalProxyStatus::error);
    EXPECT_NE(manager->errorMessage().value_or("").find("Address already in use"), std::string::npos);
    EXPECT_EQ(bindAttempts(), 2);
    if (!inProcess) {
      EXPECT_EQ(python.state(), QProcess::Running);
      // Still running 300 ms later shows no signal reached the python process.
      EXPECT_FALSE(python.waitForFinished(300));  // no SIGTERM, no SIGKILL reached it
    }

    // Once the port is freed, a watchdog tick binds the server.
    manager->startWatchdog();
    if (inProcess) {
      holder->close();
    } else {
      python.kill();
      python.waitForFinished(5000);
    }
    ASSERT_TRUE(spinUntil([&] { return manager->status() == LocalProxyStatus::running; }));
    run(manager->stop());
  }
}

// A stale instance of this app: a second copy of this very test program holding the port.
TEST_F(RealPlatformFixture, AStaleInstanceIsTerminatedAndThePortTakenOver) {
  QTemporaryDir tmp;
  QProcess stale;
  auto env = QProcessEnvironment::systemEnvironment();
  // Without this variable the child test skips; with it, the child holds this port.
  env.insert(QStringLiteral("VEXMORA_TEST_HOLD_PORT"), QString::number(port));
  env.insert(QStringLiteral("TMPDIR"), tmp.path());
  stale.setProcessEnvironment(env);
  // The child runs this same executable, so the real platform sees our executable path on the
  // listener and treats it as a stale instance.
  stale.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=StaleInstanceChild.HoldsThePortWhenAsked")});
  QByteArray out;
  while (!out.contains("holding port") && stale.waitForReadyRead(15000)) out += stale.readAllStandardOutput();
  ASSERT_TRUE(out.contains("holding port")) << out.toStdString();

  run(manager->ensureRunning());
  EXPECT_EQ(manager->status(), LocalProxyStatus::running) << manager->errorMessage().value_or("");
  if (stale.state() != QProcess::NotRunning) stale.waitForFinished(5000);
  ASSERT_EQ(stale.state(), QProcess::NotRunning);
  // QProcess reports a process ended by a signal as CrashExit.
  EXPECT_EQ(stale.exitStatus(), QProcess::CrashExit);  // ended by a signal
}

// Not a test of its own: the stale instance of the test above.
TEST(StaleInstanceChild, HoldsThePortWhenAsked) {
  const QByteArray port = qgetenv("VEXMORA_TEST_HOLD_PORT");
  // Skipped in normal runs; it does work only when launched with the variable set.
  if (port.isEmpty()) GTEST_SKIP() << "runs only as the stale instance started by another test";
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, port.toUShort()));
  std::printf("holding port\n");
  std::fflush(stdout);
  // Runs the event loop forever so the listener stays open; only a signal from the manager ends
  // the process.
  for (;;) QTest::qWait(1000);  // until a signal ends the process
}

}  // namespace
}  // namespace vexmora::test::manager
