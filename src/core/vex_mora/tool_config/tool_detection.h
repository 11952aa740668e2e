#pragma once
// Finds, for every tool definition, whether the tool is installed for the user and how its
// own files point it: at the service or this machine's gateway with a key the gateway
// knows (managed), elsewhere (thirdParty), nowhere (notConfigured). A definition with a
// service script asks the script first. Up to four tools are detected at a time; the
// results keep the order of the definitions.
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vex_mora/tool_config/tool_definition.h"
#include "core/vex_mora/tool_config/tool_engine_ports.h"

namespace vexmora::tool_config {

class MacOsDesktopConfigAccess;
class ToolScriptEngine;

// The detector of a tool kept in its own files (OpenClaw, Hermes Agent).
class SingleToolDetector {
 public:
  virtual ~SingleToolDetector() = default;
  virtual QCoro::Task<ToolConfigResult> detect(ToolDefinition definition, DetectionRequest request) = 0;
};

struct ToolDetectionDeps {
  std::shared_ptr<ToolGatewayInfo> gateway;          // none: no key is registered
  std::shared_ptr<ToolScriptEngine> scripts;         // none: scripts are not asked
  std::shared_ptr<MacOsDesktopConfigAccess> access;  // none: results are not refined
  std::shared_ptr<ToolBugReporter> reporter;
  std::string productionDomain = kDefaultProductionDomain;
  std::function<bool()> sandboxContainerHome;  // MacOsDesktopConfigAccess::IsSandboxContainerHome by default
  // Where macOS keeps applications; Cursor and Cherry Studio are also looked for where
  // they keep their files on Linux.
  QString applicationsFolder = QStringLiteral("/Applications");
};

class BuiltInToolDetector : public ToolDetector {
 public:
  explicit BuiltInToolDetector(ToolDetectionDeps deps);

  QCoro::Task<std::vector<ToolConfigResult>> detectAllTools(DetectionRequest request,
                                                            std::vector<ToolDefinition> definitions) override;

  void setToolDetector(const std::string& toolId, std::shared_ptr<SingleToolDetector> detector);

  // One tool, without the guard of the run: throws what its detector throws.
  QCoro::Task<ToolConfigResult> detectTool(ToolDefinition definition, DetectionRequest request,
                                           std::vector<std::string> registeredKeys);
  // A notInstalled result becomes accessDenied when the app may not look into the tool's folder.
  QCoro::Task<ToolConfigResult> refineMacOsAccessDenied(ToolConfigResult result);
  // A registered key with an endpoint at the service, on this machine or on the private network.
  QCoro::Task<bool> isManagedByVexMora(std::optional<std::string> key, std::optional<std::string> endpoint,
                                       DetectionRequest request);

 private:
  QCoro::Task<ToolConfigResult> detectClaudeCode(ToolDefinition definition, DetectionRequest request);
  QCoro::Task<ToolConfigResult> detectCodex(ToolDefinition definition, DetectionRequest request);
  QCoro::Task<ToolConfigResult> detectGeminiCli(ToolDefinition definition, DetectionRequest request);
  ToolConfigResult detectDesktopApp(ToolDefinition definition, const QString& macBundle,
                                    const std::vector<QString>& linuxFolders) const;
  QCoro::Task<ToolConfigResult> classify(ToolDefinition definition, std::optional<std::string> endpoint,
                                         std::optional<std::string> key, std::optional<std::string> model,
                                         QString configFilePath, DetectionRequest request);
  QCoro::Task<ToolConfigResult> detectGuarded(ToolDefinition definition, DetectionRequest request,
                                              std::vector<std::string> registeredKeys);
  QCoro::Task<ToolConfigResult> refineGuarded(ToolConfigResult result);
  bool sandboxed() const;

  ToolDetectionDeps deps_;
  std::map<std::string, std::shared_ptr<SingleToolDetector>> toolDetectors_;
};

}  // namespace vexmora::tool_config
