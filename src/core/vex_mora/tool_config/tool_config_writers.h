#pragma once
// Points a coding tool at the service's cloud relay or at the local gateway: a service
// script when the definition has one, else the built-in writer of the tool. Every built-in
// writer backs up each file before it replaces it. Writes to one tool run one at a time.
#include <QCoro/QCoroTask>
#include <QDateTime>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "core/vex_mora/tool_config/process_runner.h"
#include "core/vex_mora/tool_config/tool_definition.h"

namespace vexmora::tool_config {

class MacOsDesktopConfigAccess;
class ToolGatewayInfo;
class ToolScriptEngine;

// Step, total and label of a Hermes Agent write.
using HermesWriteProgress = std::function<void(int step, int total, const std::string& label)>;

struct ToolWriteOptions {
  std::optional<std::string> defaultModel;
  HermesWriteProgress onHermesWriteProgress;
};

// What a tool writer kept in its own files (OpenClaw, Hermes Agent) is asked to write.
struct ToolWriteTarget {
  std::string endpoint;
  std::string apiKey;
  std::optional<std::string> defaultModel;
  HermesWriteProgress progress;
};

class ToolFileWriter {
 public:
  virtual ~ToolFileWriter() = default;
  // Throws on failure.
  virtual QCoro::Task<void> write(ToolWriteTarget target) = 0;
};

struct ToolConfigWritersDeps {
  std::shared_ptr<ToolScriptEngine> scripts;        // none: no script is run
  std::shared_ptr<MacOsDesktopConfigAccess> access;  // asked inside a sandbox only
  std::shared_ptr<ToolGatewayInfo> gateway;          // none: registering fails, the write goes on
  std::shared_ptr<ProcessRunner> runner;             // chmod of Gemini CLI's .env
  ToolRunLimits limits;
  std::function<QDateTime()> now;                    // backup stamps; the current time by default
  std::function<bool()> sandboxContainerHome;        // MacOsDesktopConfigAccess::IsSandboxContainerHome by default
};

class ToolConfigWriters {
 public:
  explicit ToolConfigWriters(ToolConfigWritersDeps deps);

  // Cloud relay. A blank key writes nothing and answers false. Never throws.
  QCoro::Task<bool> writeToolConfig(std::string serviceKey, ToolDefinition definition, std::string cloudEndpoint,
                                    std::string toolId, ToolWriteOptions options = {});
  // Local gateway on 127.0.0.1:port; registers the key with the gateway first. Never throws.
  QCoro::Task<bool> writeToolConfigForLocalProxy(ToolDefinition definition, int port, std::string serviceKey,
                                                 std::string toolId, ToolWriteOptions options = {});
  // Never throws.
  QCoro::Task<bool> restoreToolConfigBackup(std::string toolId, ToolConfigBackup backup);

  // The writer of "openclaw" or "hermes_agent"; without one their built-in write fails.
  void setToolWriter(const std::string& toolId, std::shared_ptr<ToolFileWriter> writer);

  // The built-in writers; each throws std::runtime_error when it fails midway.
  void writeClaudeCodeConfig(const std::string& baseUrl, const std::string& key,
                             const std::optional<std::string>& defaultModel);
  void writeCodexConfig(const std::string& endpoint, const std::string& key);
  QCoro::Task<void> writeGeminiCliConfig(std::string endpoint, std::string key);

 private:
  AsyncMutex& lockFor(const std::string& toolId);
  QCoro::Task<bool> dispatch(std::string toolId, std::string endpoint, std::string key, ToolWriteOptions options);
  QDateTime now() const;

  ToolConfigWritersDeps deps_;
  std::map<std::string, std::unique_ptr<AsyncMutex>> locks_;
  std::map<std::string, std::shared_ptr<ToolFileWriter>> toolWriters_;
};

// The model form Claude Code is given: picker route and platform forms become
// "vex_mora/route<id>:<model>" and "vex_mora/platform:<model>"; anything else is unchanged.
std::string claudeCodeModelId(std::string_view model);

// The endpoint without one trailing "/v1" or "/v1/".
std::string withoutTrailingV1(std::string_view endpoint);

extern const ProviderKey<ToolConfigWriters> toolConfigWritersProvider;

}  // namespace vexmora::tool_config
