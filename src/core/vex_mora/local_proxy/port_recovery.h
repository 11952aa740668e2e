#pragma once
// What freeing the gateway port needs from the operating system: the listeners of a port (lsof),
// a process's executable, the app's own executable and process id, and signals. Linux answers
// through lsof, /proc/<pid>/exe and kill(2); tests script their own.
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexmora::local_proxy {

struct LsofResult {
  int exitCode = 0;
  std::string output;
};

class PortRecoveryPlatform {
 public:
  virtual ~PortRecoveryPlatform() = default;
  // Runs lsof with these arguments; throws when it cannot be run (missing, hung).
  virtual QCoro::Task<LsofResult> runLsof(std::vector<std::string> arguments) = 0;
  // The executable of a running process; none when it cannot be read (gone, not ours to read).
  virtual std::optional<std::string> executableOf(std::int64_t pid) = 0;
  virtual std::optional<std::string> ownExecutable() = 0;
  virtual std::int64_t ownPid() = 0;
  // False when the signal could not be sent.
  virtual bool sendSignal(std::int64_t pid, int signal) = 0;
};

class LinuxPortRecoveryPlatform : public PortRecoveryPlatform {
 public:
  explicit LinuxPortRecoveryPlatform(std::chrono::milliseconds lsofLimit = std::chrono::seconds(5))
      : lsofLimit_(lsofLimit) {}
  QCoro::Task<LsofResult> runLsof(std::vector<std::string> arguments) override;
  std::optional<std::string> executableOf(std::int64_t pid) override;
  std::optional<std::string> ownExecutable() override;
  std::int64_t ownPid() override;
  bool sendSignal(std::int64_t pid, int signal) override;

 private:
  std::chrono::milliseconds lsofLimit_;
};

std::shared_ptr<PortRecoveryPlatform> defaultPortRecoveryPlatform();

// lsof's output: one process id per line; lines that are not integers are dropped.
std::vector<std::int64_t> parseListenerPids(const std::string& lsofOutput);

// The listeners that are stale instances of this app: same executable, not this process.
std::vector<std::int64_t> staleInstancesAmong(const std::vector<std::int64_t>& pids, PortRecoveryPlatform& platform);

}  // namespace vexmora::local_proxy
