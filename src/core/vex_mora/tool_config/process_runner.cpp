/*
 * Runs one external program per call as a coroutine on QProcess and reports how it ended in a
 * ProcessResult instead of throwing. run sets the process up and starts it, waits for it to leave
 * Starting, then waits up to the request's time-out for it to finish. A failed start returns with
 * started false. A time-out kills the whole process group and waits up to five seconds for it to
 * end. Otherwise the crash or exit code is recorded, and stdout and stderr are read only after the
 * process has ended.
 */
#include "core/vex_mora/tool_config/process_runner.h"

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QProcess>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace vexmora::tool_config {

QCoro::Task<ProcessResult> QProcessRunner::run(ProcessRequest request) {
  ProcessResult result;
  QProcess process;
  process.setProgram(request.program);
  process.setArguments(request.arguments);
  if (request.environment) process.setProcessEnvironment(*request.environment);
  if (!request.workingDirectory.isEmpty()) process.setWorkingDirectory(request.workingDirectory);
  // With stdin on the null device, a program that reads input sees end of file at once instead of
  // blocking until the time-out.
  process.setStandardInputFile(QProcess::nullDevice());
  // A group of its own, so that a time-out also ends whatever the program started.
  process.setChildProcessModifier([] { ::setpgid(0, 0); });

  // QCoro's start() would not notice a failed exec until its time-out; the state change does.
  process.start(QIODevice::ReadOnly);
  if (process.state() == QProcess::Starting)
    co_await qCoro(&process, &QProcess::stateChanged, request.timeout);
  if (process.state() != QProcess::Running) {
    // UnknownError while still Starting means the state change never came within the limit, so a
    // 60000 ms limit gives "did not start within 60000 ms"; every other case uses Qt's own error
    // text.
    result.error = process.error() == QProcess::UnknownError && process.state() == QProcess::Starting
                       ? QStringLiteral("did not start within %1 ms").arg(request.timeout.count())
                       : process.errorString();
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
    }
    co_return result;
  }
  result.started = true;
  const qint64 pid = process.processId();

  const bool ended = co_await qCoro(process).waitForFinished(request.timeout);
  if (!ended && process.state() != QProcess::NotRunning) {
    result.timedOut = true;
    result.error = QStringLiteral("timed out after %1 ms").arg(request.timeout.count());
    // The negative pid signals the group created by setpgid, so processes the program started die
    // with it; process.kill below reaches only the direct child.
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    process.kill();
    co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
  } else if (process.exitStatus() == QProcess::CrashExit) {
    result.crashed = true;
    result.error = process.errorString();
  } else {
    result.exitCode = process.exitCode();
  }
  result.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
  result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
  co_return result;
}

std::shared_ptr<ProcessRunner> makeProcessRunner() { return std::make_shared<QProcessRunner>(); }

}  // namespace vexmora::tool_config
