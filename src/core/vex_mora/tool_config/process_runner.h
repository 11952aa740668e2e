#pragma once
// Every external program the tool engine starts (which, login shells, the tools' own command
// lines, service scripts) goes through one runner: asynchronous on the main loop, stdin from
// /dev/null, its own process group, and a time limit after which the whole group is killed.
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace vexmora::tool_config {

struct ProcessRequest {
  QString program;
  QStringList arguments;
  // Nothing: the app's own environment.
  std::optional<QProcessEnvironment> environment;
  // Empty: the app's working folder.
  QString workingDirectory;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct ProcessResult {
  bool started = false;   // false: the program could not be started (see error)
  bool timedOut = false;  // the limit ran out and the process group was killed
  bool crashed = false;   // ended by a signal
  int exitCode = -1;
  QString standardOutput;
  QString standardError;
  QString error;  // why the run failed, when it did

  // The program ran to its own end (any exit code).
  bool finished() const { return started && !timedOut && !crashed; }
};

// Time limits of the engine's runs; tests shrink them.
struct ToolRunLimits {
  std::chrono::milliseconds detect{std::chrono::seconds(60)};
  std::chrono::milliseconds write{std::chrono::seconds(120)};
  std::chrono::milliseconds restart{std::chrono::seconds(120)};
  std::chrono::milliseconds lookup{std::chrono::seconds(10)};
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Never throws; failures are described in the result.
  virtual QCoro::Task<ProcessResult> run(ProcessRequest request) = 0;
};

// The real runner on QProcess.
class QProcessRunner : public ProcessRunner {
 public:
  QCoro::Task<ProcessResult> run(ProcessRequest request) override;
};

std::shared_ptr<ProcessRunner> makeProcessRunner();

}  // namespace vexmora::tool_config
