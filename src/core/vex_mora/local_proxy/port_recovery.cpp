/*
 * Linux implementation of the port-recovery platform, plus two helpers that use it. runLsof runs
 * lsof as a child process under a time limit and returns its exit code and output.
 * parseListenerPids turns that output into process ids. staleInstancesAmong keeps only the ids
 * whose /proc executable path equals this process's own, leaving out this process. Paths come from
 * the /proc symlinks with any " (deleted)" suffix removed, so a binary replaced on disk still
 * matches.
 */
#include "core/vex_mora/local_proxy/port_recovery.h"

#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <stdexcept>
#include <sys/types.h>
#include <unistd.h>

#include "core/async/signal_wait.h"

namespace vexmora::local_proxy {
namespace {

// A replaced binary still running shows its old path with this suffix; it is the same app.
std::string withoutDeletedMark(std::string path) {
  // Only a strict suffix is removed, so a path equal to the mark alone is kept whole; e.g.
  // "/opt/app (deleted)" becomes "/opt/app".
  static const std::string mark = " (deleted)";
  if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0)
    path.resize(path.size() - mark.size());
  return path;
}

std::optional<std::string> readExecutableLink(const QString& link) {
  const QString target = QFileInfo(link).symLinkTarget();
  // An empty target means the link could not be read, for example because the process has exited.
  if (target.isEmpty()) return std::nullopt;
  return withoutDeletedMark(target.toStdString());
}

}  // namespace

QCoro::Task<LsofResult> LinuxPortRecoveryPlatform::runLsof(std::vector<std::string> arguments) {
  QStringList args;
  for (const auto& a : arguments) args << QString::fromStdString(a);
  QProcess process;
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(QStringLiteral("lsof"), args, QIODevice::ReadOnly);
  // Waits up to lsofLimit_ for the process to leave Starting, whether it ends up running or
  // failing.
  if (process.state() == QProcess::Starting)
    co_await waitForSignal(&process, &QProcess::stateChanged, lsofLimit_);
  // A start failure is thrown rather than returned as an empty result, as the interface requires
  // when lsof cannot be run.
  if (process.state() != QProcess::Running && process.error() == QProcess::FailedToStart)
    throw std::runtime_error("lsof could not be started: " + process.errorString().toStdString());
  if (process.state() != QProcess::NotRunning) {
    const bool ended = co_await waitForSignal(&process, &QProcess::finished, lsofLimit_);
    // A timed-out wait still counts if the process has stopped meanwhile. Otherwise it is killed
    // and waited on for up to one second before throwing.
    if (!ended && process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(1000);
      throw std::runtime_error("lsof did not finish within " + std::to_string(lsofLimit_.count()) + " ms");
    }
  }
  if (process.exitStatus() == QProcess::CrashExit)
    throw std::runtime_error("lsof crashed: " + process.errorString().toStdString());
  LsofResult result;
  // A nonzero exit code is not an error here; it is handed to the caller along with whatever
  // output was read.
  result.exitCode = process.exitCode();
  result.output = QString::fromLocal8Bit(process.readAllStandardOutput()).toStdString();
  co_return result;
}

std::optional<std::string> LinuxPortRecoveryPlatform::executableOf(std::int64_t pid) {
  return readExecutableLink(QStringLiteral("/proc/%1/exe").arg(pid));
}

std::optional<std::string> LinuxPortRecoveryPlatform::ownExecutable() {
  return readExecutableLink(QStringLiteral("/proc/self/exe"));
}

std::int64_t LinuxPortRecoveryPlatform::ownPid() { return static_cast<std::int64_t>(::getpid()); }

bool LinuxPortRecoveryPlatform::sendSignal(std::int64_t pid, int signal) {
  // Both these ids and a failed kill return false.
  if (pid <= 0) return false;  // 0 and negative ids address process groups
  return ::kill(static_cast<pid_t>(pid), signal) == 0;
}

std::shared_ptr<PortRecoveryPlatform> defaultPortRecoveryPlatform() {
  return std::make_shared<LinuxPortRecoveryPlatform>();
}

std::vector<std::int64_t> parseListenerPids(const std::string& lsofOutput) {
  std::vector<std::int64_t> pids;
  for (const auto& line : QString::fromStdString(lsofOutput).split(QLatin1Char('\n'))) {
    bool ok = false;
    // Each line is trimmed before parsing, so " 1234 " yields 1234, while an empty line or text
    // such as "p1234" is dropped.
    const qint64 pid = line.trimmed().toLongLong(&ok);
    if (ok) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::int64_t> staleInstancesAmong(const std::vector<std::int64_t>& pids, PortRecoveryPlatform& platform) {
  std::vector<std::int64_t> stale;
  const auto own = platform.ownExecutable();
  if (!own) return stale;  // without our own path nothing can be proven ours
  const auto self = platform.ownPid();
  for (const auto pid : pids) {
    // Ids of zero or below and this process's own id are skipped, so neither this process nor a
    // process-group id can appear in the result.
    if (pid <= 0 || pid == self) continue;
    const auto exe = platform.executableOf(pid);
    // A process whose executable cannot be read is left out rather than assumed stale.
    if (exe && *exe == *own) stale.push_back(pid);
  }
  return stale;
}

}  // namespace vexmora::local_proxy
