#pragma once
// Runs the bash scripts that service tool definitions may carry, for three actions: detect
// (one JSON line on stdout), write and restart (exit code 0 is success). A script runs only
// when its Ed25519 signature verifies; a refused, failed or timed-out run counts as no
// answer, so the callers fall back to their built-in code.
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vex_mora/tool_config/process_runner.h"
#include "core/vex_mora/tool_config/tool_definition.h"

namespace vexmora::tool_config {

class ToolBugReporter;

// The platform name scripts receive in QORVEL_PLATFORM: the system the app really runs on.
inline constexpr char kScriptPlatform[] = "linux";

struct ToolScriptEngineOptions {
  // The configured verification key, read at every run.
  std::function<std::string()> verifyKey;
  ToolRunLimits limits;
  // The user's home for QORVEL_HOME; DesktopUserHome::Resolve when not set.
  std::function<QString()> home;
};

class ToolScriptEngine {
 public:
  ToolScriptEngine(std::shared_ptr<ProcessRunner> runner, std::shared_ptr<ToolBugReporter> reporter,
                   ToolScriptEngineOptions options);

  // Nothing: no script or no usable answer; the caller runs its built-in detection.
  QCoro::Task<std::optional<ToolConfigResult>> detect(ToolDefinition definition,
                                                      std::optional<std::string> localProxyPort,
                                                      std::vector<std::string> registeredKeys,
                                                      std::string serviceBaseUrl);
  // Nothing without a script; otherwise whether the script wrote the tool.
  QCoro::Task<std::optional<bool>> write(std::string serviceKey, ToolDefinition definition, std::string endpoint,
                                         std::optional<std::string> model,
                                         std::optional<std::string> localProxyPort = std::nullopt);
  // Nothing without a script.
  QCoro::Task<std::optional<RestartResult>> restart(ToolDefinition definition);

  struct EnvironmentValues {
    std::string action;
    std::string apiKey;
    std::string endpoint;
    std::string localProxyPort;
    std::string model;
    std::string origin;
    std::vector<std::string> registeredSkKeys;
  };
  // A copy of the app's environment with the QORVEL_* variables set over it.
  static QProcessEnvironment buildEnvironment(const EnvironmentValues& values, const QString& home);
  // "qorvel_tool_script_<micros>_<pid>_<base36 random>".
  static QString uniqueTempBasename();

 private:
  QCoro::Task<std::optional<ProcessResult>> executeShellScript(ToolDefinition definition,
                                                               QProcessEnvironment environment,
                                                               std::chrono::milliseconds timeout);
  QString home() const;

  std::shared_ptr<ProcessRunner> runner_;
  std::shared_ptr<ToolBugReporter> reporter_;
  ToolScriptEngineOptions options_;
};

}  // namespace vexmora::tool_config
