#pragma once
// Hermes Agent ("hermes_agent") is configured only through its own program: the engine runs
// `hermes config set` step by step (its custom provider first, the OpenRouter or OpenAI
// environment keys as the fallback) and reads Hermes' config.yaml and .env back until they
// show the endpoint the app wants. Hermes' files are never edited here.
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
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

// Which pair of environment keys the fallback writes.
enum class HermesRelayEnvKind { openRouter, openAi };
std::string hermesRelayEnvKindText(HermesRelayEnvKind kind);  // "_HermesRelayEnvKind.openRouter", ...
struct HermesRelayEnvNames {
  std::string apiKey;
  std::string baseUrl;
};
HermesRelayEnvNames hermesRelayEnvNames(HermesRelayEnvKind kind);

// Progress labels of the two strategies (steps 1 to 3 of 3).
inline constexpr int kHermesWriteSteps = 3;
inline constexpr char kHermesStepCustomProvider[] = "hermes: custom provider + api_key";
inline constexpr char kHermesStepModelBaseUrl[] = "hermes: model.base_url";
inline constexpr char kHermesStepRelayApiKey[] = "hermes: relay api key";
inline constexpr char kHermesStepRelayBaseUrl[] = "hermes: relay base url";
inline constexpr char kHermesStepDefaultModel[] = "hermes: default model";

// The four fields of config.yaml's top-level `model` block.
struct HermesModelYamlFields {
  std::optional<std::string> defaultModel;
  std::optional<std::string> provider;
  std::optional<std::string> baseUrl;
  std::optional<std::string> apiKey;

  bool operator==(const HermesModelYamlFields&) const = default;
};

using HermesDotEnv = std::map<std::string, std::string>;

// Trimmed; one pair of enclosing quotes (same kind at both ends) removed and the inside trimmed.
std::string stripHermesDotEnvValue(std::string_view text);
// NAME=value lines ("export " allowed); no escapes, no expansion, no inline comments.
HermesDotEnv readHermesDotEnvMap(const QString& path);
// Line rules, not a YAML parser: the first top-level "model:" line, inline or as a block.
HermesModelYamlFields readHermesModelYamlFields(const QString& path);
// `default` trimmed; nothing when blank.
std::optional<std::string> readHermesConfigYamlModel(const QString& path);

bool hermesEnvValueNonEmpty(const std::optional<std::string>& value);
HermesRelayEnvKind detectHermesRelayWriteTarget(const HermesDotEnv& env);
// The endpoint's spellings Hermes may accept, in the order they are tried.
std::vector<std::string> hermesRelayBaseUrlRetryCandidates(std::string_view endpoint);

// Folders put in front of PATH for `which hermes`.
QStringList hermesPathPrefixCandidates(const QString& home);
// Offers the fixed and scanned program paths in order until `visit` answers true; later
// folders are listed only when reached.
void hermesAbsoluteExecutableCandidates(const QString& home, const std::function<bool(const QString&)>& visit);

class HermesIntegration {
 public:
  explicit HermesIntegration(ToolIntegrationDeps deps);

  QString home() const;
  QString configYamlPath() const;  // ~/.hermes/config.yaml
  QString defaultDotEnvPath() const;  // ~/.hermes/.env

  // Throws when the program search hits an operating-system error.
  QCoro::Task<ToolConfigResult> detect(ToolDefinition definition, std::string serviceBaseUrl,
                                       std::vector<std::string> gatewayUrls);

  // False when no program is found or a strategy step fails; throws when ~/.hermes cannot
  // be created or the program search hits an operating-system error.
  QCoro::Task<bool> writeConfig(std::string endpoint, std::string apiKey, std::optional<std::string> defaultModel,
                                HermesWriteProgress progress);
  QCoro::Task<bool> writeCustomProvider(std::string apiKey, QString program, std::optional<std::string> defaultModel,
                                        std::string endpoint, HermesWriteProgress progress, QString configYamlPath);
  QCoro::Task<bool> ensureModelBaseUrlMatchesApp(QString program, std::string endpoint, QString configYamlPath);
  QCoro::Task<bool> ensureRelayBaseUrlMatchesApp(QString program, QString dotEnvPath, std::string keyName,
                                                 std::string endpoint);
  // `hermes config set <key> <value>`: exit code 0. The value is never logged.
  QCoro::Task<bool> cliConfigSet(QString program, std::string key, std::string value);
  QCoro::Task<void> configCheckBestEffort(QString program);
  QCoro::Task<std::optional<QString>> dotEnvPathForBinary(std::optional<QString> program);

  QCoro::Task<std::optional<QString>> findBinary();
  QCoro::Task<std::optional<QString>> whichHermes(QProcessEnvironment environment);
  QCoro::Task<std::optional<QString>> pathFromLoginShell();

 private:
  QCoro::Task<bool> setDefaultModel(QString program, std::optional<std::string> defaultModel);
  QCoro::Task<void> pause(std::chrono::milliseconds ms) const;

  ToolIntegrationDeps deps_;
};

// The write dispatch's writer for "hermes_agent".
class HermesToolWriter : public ToolFileWriter {
 public:
  explicit HermesToolWriter(std::shared_ptr<HermesIntegration> integration);
  QCoro::Task<void> write(ToolWriteTarget target) override;

 private:
  std::shared_ptr<HermesIntegration> integration_;
};

// The detection dispatch's detector for "hermes_agent".
class HermesToolDetector : public SingleToolDetector {
 public:
  explicit HermesToolDetector(std::shared_ptr<HermesIntegration> integration);
  QCoro::Task<ToolConfigResult> detect(ToolDefinition definition, DetectionRequest request) override;

 private:
  std::shared_ptr<HermesIntegration> integration_;
};

}  // namespace vexmora::tool_config
