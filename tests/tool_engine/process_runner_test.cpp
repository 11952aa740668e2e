/*
 * Drives QProcessRunner through bash scripts and checks the ProcessResult for each way a process
 * can end: a normal exit with both output streams, a replaced environment with empty stdin, a
 * program that cannot start, death by signal, a timeout that must also end background children,
 * and a wait that keeps the event loop turning. Each test builds a ProcessRequest, through runBash
 * or by hand, and blocks on vexmora::test::run for the result. The flags started, crashed and
 * timedOut and the finished() check are read together, so each test shows which combination each
 * ending gives.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <csignal>

#include "support/async_test.h"
#include "core/vex_mora/tool_config/process_runner.h"

namespace vexmora::tool_config {
namespace {

using namespace std::chrono_literals;

ProcessResult runBash(const QString& script, std::chrono::milliseconds timeout = 10s,
                      std::optional<QProcessEnvironment> env = std::nullopt) {
  QProcessRunner runner;
  ProcessRequest request;
  request.program = "/bin/bash";
  request.arguments = {"-c", script};
  request.environment = std::move(env);
  request.timeout = timeout;
  return vexmora::test::run(runner.run(std::move(request)));
}

TEST(ProcessRunner, CollectsExitCodeAndBothStreams) {
  const auto r = runBash("echo out; echo err >&2; exit 7");
  EXPECT_TRUE(r.finished());
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.standardOutput, "out\n");
  EXPECT_EQ(r.standardError, "err\n");
}

TEST(ProcessRunner, UsesTheGivenEnvironmentAndEmptyStdin) {
  QProcessEnvironment env;
  env.insert("PATH", "/usr/bin:/bin");
  env.insert("ONLY_HERE", "yes");
  // `cat` would wait forever on an inherited terminal or pipe; /dev/null ends it at once.
  const auto r = runBash("cat; echo \"[$ONLY_HERE][${HOME-unset}]\"", 10s, env);
  EXPECT_EQ(r.exitCode, 0);
  // HOME prints its fallback because the given environment replaces the inherited one rather than
  // adding to it.
  EXPECT_EQ(r.standardOutput, "[yes][unset]\n");
}

TEST(ProcessRunner, MissingProgramIsNotStarted) {
  QProcessRunner runner;
  ProcessRequest request;
  request.program = "/nonexistent/program";
  request.timeout = std::chrono::hours(1);  // a failed exec must not wait for the limit
  const auto r = vexmora::test::run(runner.run(std::move(request)));
  // A failed start sets started to false, leaves finished() false and fills error, and the test
  // returns without waiting out the one-hour limit.
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.finished());
  EXPECT_FALSE(r.error.isEmpty());
}

TEST(ProcessRunner, SignalEndedProcessIsMarkedCrashed) {
  // $$ is the bash process itself, so it dies by SIGKILL instead of exiting, and that counts as
  // started but neither finished nor timed out.
  const auto r = runBash("kill -KILL $$");
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.crashed);
  EXPECT_FALSE(r.finished());
}

TEST(ProcessRunner, TimeOutKillsTheWholeProcessGroup) {
  QTemporaryDir dir;
  const QString pidFile = dir.filePath("child.pid");
  // The background child would keep running (and hold the output pipe) after its parent.
  const auto r = runBash(QString("sleep 30 & echo $! > '%1'; wait").arg(pidFile), 300ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.finished());
  QFile f(pidFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // trimmed drops the newline written by echo. A bad read makes toInt return 0, which the next
  // check rejects.
  const pid_t child = f.readAll().trimmed().toInt();
  ASSERT_GT(child, 0);
  // Once killed it is gone or at most a zombie waiting for its new parent.
  auto alive = [child] {
    QFile status(QString("/proc/%1/status").arg(child));
    return status.open(QIODevice::ReadOnly) && !status.readAll().contains("State:\tZ");
  };
  bool gone = false;
  // Polls up to 100 times with 20 ms between tries, so the kill has about two seconds to take
  // effect.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !alive();
    if (!gone) QThread::msleep(20);
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessRunner, MainLoopKeepsRunningWhileWaiting) {
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  // The 5 ms timer can only tick if the 0.3 s wait still runs the Qt event loop.
  const auto r = runBash("sleep 0.3");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GT(ticks, 0);
}

}  // namespace
}  // namespace vexmora::tool_config
