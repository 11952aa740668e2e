#pragma once
// OpenClaw ("openclaw"): its configuration in ~/.openclaw/openclaw.json is classified by
// detection, written through `openclaw config set --batch-json` (with a direct, backed-up
// edit of the file as the fallback), and its own background gateway is restarted so that a
// new key or model takes effect, with retries for a Node.js on the PATH that is too old.
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vex_mora/tool_config/tool_config_writers.h"
#include "core/vex_mora/tool_config/tool_definition.h"
#include "core/vex_mora/tool_config/tool_detection.h"
#include "core/vex_mora/tool_config/tool_shell_env.h"

namespace vexmora::tool_config {

class MacOsDesktopConfigAccess;
class ToolScriptEngine;

inline constexpr char kOpenClawNotFoundMessage[] = "未找到 openclaw 可执行文件";

// Picker form -> OpenClaw form: "vexmora-route-<id>/<m>" -> "vexmora/route-<id>:<m>",
// "vexmora-platform/<m>" -> "vexmora/platform:<m>", other ids with "/" unchanged, ids
// without "/" get "vexmora/" in front.
std::string openclawModelId(std::string_view pickerModel);
// OpenClaw form -> picker form (the two route and platform forms; anything else unchanged).
std::string openclawModelIdForPicker(std::string_view openclawModel);
// The compact JSON array handed to `config set --batch-json`.
std::string openClawBatchDocument(const std::string& endpoint, const std::string& apiKey,
                                  const std::optional<std::string>& defaultModel);
// The Node.js major version a failure text asks for ("Node.js v22", any case).
std::optional<int> parseRequiredNodeMajorFromOpenClawText(std::string_view text);
// Trimmed stderr, else trimmed stdout, else "exit code <n>".
std::string openClawCliFailureSummary(const ProcessResult& result);

struct OpenClawDeps : ToolIntegrationDeps {
  std::shared_ptr<MacOsDesktopConfigAccess> access;  // none: a missing folder is notInstalled
  std::shared_ptr<ToolScriptEngine> scripts;         // none: restarts are built-in only
  // Copies openclaw.json aside before the file fallback replaces it; backupFile with the
  // current time by default. Throws when the copy fails.
  std::function<void(const QString& path)> backup;
};

class OpenClawIntegration {
 public:
  explicit OpenClawIntegration(OpenClawDeps deps);

  QString home() const;
  QString configPath() const;  // ~/.openclaw/openclaw.json

  // Throws when a value that detection reads has the wrong type.
  QCoro::Task<ToolConfigResult> detect(ToolDefinition definition, std::string serviceBaseUrl,
                                       std::vector<std::string> gatewayUrls);

  // The command line first, the file fallback when it is missing or fails. Throws what the
  // fallback throws (a member on the way that is not an object, an unwritable file).
  QCoro::Task<bool> writeConfig(std::string endpoint, std::string apiKey, std::optional<std::string> defaultModel);
  // Backs up openclaw.json and rewrites it indented by two; true, or throws.
  bool writeConfigFallback(const std::string& endpoint, const std::string& apiKey,
                           const std::optional<std::string>& defaultModel);

  // `which openclaw`, the nvm versions (descending), then the fixed folders. Throws when an
  // existence test after the `which` step fails with an operating-system error.
  QCoro::Task<std::optional<QString>> findBinary();
  QCoro::Task<std::optional<QString>> fromWhich();

  // A service script first (when the definition has one), then the built-in restart. Never throws.
  QCoro::Task<RestartResult> restartTool(ToolDefinition definition);
  QCoro::Task<RestartResult> restartBuiltIn();
  QCoro::Task<RestartResult> runGatewayRestart(QString program, std::optional<QProcessEnvironment> environment);
  QCoro::Task<RestartResult> runGatewayStopStart(QString program, std::optional<QProcessEnvironment> environment);
  QCoro::Task<RestartResult> restartViaNvmLoginShell(QString program, int requiredMajor);
  // "<nvm version folder>/bin" of the first version folder (descending path order, links
  // not followed) whose major is at least the one required.
  std::optional<QString> nvmNodeBinDirMeetingMajor(int requiredMajor) const;
  // The bash script of the login-shell retry.
  std::string nvmLoginShellScript(const QString& program, int requiredMajor) const;

 private:
  QCoro::Task<RestartResult> restartWithFallbackStopStart(QString program,
                                                          std::optional<QProcessEnvironment> environment);
  QCoro::Task<void> pause(std::chrono::milliseconds ms) const;

  OpenClawDeps deps_;
};

// The write dispatch's writer for "openclaw".
class OpenClawToolWriter : public ToolFileWriter {
 public:
  explicit OpenClawToolWriter(std::shared_ptr<OpenClawIntegration> integration);
  QCoro::Task<void> write(ToolWriteTarget target) override;

 private:
  std::shared_ptr<OpenClawIntegration> integration_;
};

// The detection dispatch's detector for "openclaw".
class OpenClawToolDetector : public SingleToolDetector {
 public:
  explicit OpenClawToolDetector(std::shared_ptr<OpenClawIntegration> integration);
  QCoro::Task<ToolConfigResult> detect(ToolDefinition definition, DetectionRequest request) override;

 private:
  std::shared_ptr<OpenClawIntegration> integration_;
};

}  // namespace vexmora::tool_config
