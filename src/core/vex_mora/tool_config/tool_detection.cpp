/*
 * Works out, for each tool definition, whether the tool is installed and whether its settings
 * point at this service with a key the gateway knows. detectAllTools reads the registered keys
 * once, then up to four coroutine workers walk a shared RunState. Each worker calls detectGuarded,
 * which runs detectTool: the definition's script first, then the built-in reader for its id, then
 * any detector set with setToolDetector. The file readers hand endpoint and key to classify, which
 * asks isManagedByVexMora to choose managed or thirdParty. Every result then passes through
 * refineGuarded, which may turn notInstalled into accessDenied on macOS. A failing detect or
 * refine is logged with service keys masked and reported, leaving notInstalled or the unrefined
 * result.
 */
#include "core/vex_mora/tool_config/tool_detection.h"

#include <QFile>
#include <QFileInfo>

#include <boost/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "core/diagnostics/diagnostics.h"
#include "core/vex_mora/tool_config/console_masking.h"
#include "core/vex_mora/tool_config/desktop_user_home.h"
#include "core/vex_mora/tool_config/macos_desktop_config_access.h"
#include "core/vex_mora/tool_config/tool_detection_rules.h"
#include "core/vex_mora/tool_config/tool_files.h"
#include "core/vex_mora/tool_config/tool_script_engine.h"

namespace vexmora::tool_config {
namespace {

constexpr char kTag[] = "ToolConfigService";
constexpr char kDomain[] = "toolDetect";
// Upper bound on concurrent detections; fewer workers start when there are fewer definitions.
constexpr size_t kWorkers = 4;

// Every log line goes through maskServiceKeys first, since messages may carry key text read from
// tool files.
void say(const std::string& message) { diag(kTag, maskServiceKeys(message)); }

QString home() { return DesktopUserHome::Resolve(); }
bool isFolder(const QString& path) { return QFileInfo(path).isDir(); }

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "double";
    case boost::json::kind::array: return "List";
    case boost::json::kind::object: return "Map";
    default: return "String";
  }
}

// A member that must be a string when present; another type fails the tool's detection.
std::optional<std::string> stringMember(const std::optional<boost::json::object>& object, std::string_view name) {
  // No object, a missing member and a JSON null all read as nullopt. Any other non-string throws,
  // and detectGuarded turns that throw into notInstalled for the tool. Example:
  // "ANTHROPIC_BASE_URL": 5 gives: type 'int' is not a subtype of type 'String?'
  // (ANTHROPIC_BASE_URL).
  if (!object) return std::nullopt;
  auto it = object->find(name);
  if (it == object->end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string())
    throw std::runtime_error("type '" + std::string(kindName(it->value())) + "' is not a subtype of type 'String?' (" +
                             std::string(name) + ")");
  return std::string(it->value().get_string());
}

// Lines of a text file, or nothing when it cannot be read.
std::optional<std::vector<QString>> readLines(const QString& path) {
  QFile file(path);
  // An open failure or a read error yields nullopt, and callers treat that as no lines through
  // value_or.
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  std::vector<QString> lines;
  // The text is split only on '\n', so a CRLF file leaves '\r' at each line end; callers trim each
  // line. An empty file gives one empty line.
  for (const QString& line : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) lines.push_back(line);
  return lines;
}

// Only definition and state are set; endpoint, key suffix, model and path stay empty.
ToolConfigResult bare(const ToolDefinition& definition, ToolConfigState state) {
  ToolConfigResult r;
  r.definition = definition;
  r.state = state;
  return r;
}

// Logs show only the first line of the trimmed script, capped at 80 UTF-16 units plus an ellipsis.
// A 100-unit first line, for example, is logged as its first 80 units followed by the ellipsis.
std::string firstLineForLog(const std::string& script) {
  const QString trimmed = QString::fromStdString(script).trimmed();
  QString first = trimmed.section(QLatin1Char('\n'), 0, 0);
  if (first.size() > 80) first = first.left(80) + QChar(0x2026);
  return first.toStdString();
}

// Shared by all workers through a shared_ptr. next is the cursor into definitions, and results is
// sized up front so each worker writes its own slot by index.
struct RunState {
  std::vector<ToolDefinition> definitions;
  std::vector<ToolConfigResult> results;
  size_t next = 0;
};

}  // namespace

BuiltInToolDetector::BuiltInToolDetector(ToolDetectionDeps deps) : deps_(std::move(deps)) {}

void BuiltInToolDetector::setToolDetector(const std::string& toolId, std::shared_ptr<SingleToolDetector> detector) {
  toolDetectors_[toolId] = std::move(detector);
}

bool BuiltInToolDetector::sandboxed() const {
  return deps_.sandboxContainerHome ? deps_.sandboxContainerHome() : MacOsDesktopConfigAccess::IsSandboxContainerHome();
}

QCoro::Task<std::vector<ToolConfigResult>> BuiltInToolDetector::detectAllTools(DetectionRequest request,
                                                                               std::vector<ToolDefinition> definitions) {
  // The registered keys are fetched once for the whole run, not per tool; a missing gateway or a
  // throwing call leaves the list empty.
  std::vector<std::string> registeredKeys;
  if (deps_.gateway) {
    auto gateway = deps_.gateway;
    try {
      registeredKeys = co_await gateway->registeredServiceKeys();
    } catch (const std::exception&) {
      // An unreadable list is an empty one.
    }
  }
  // The early return skips worker setup, so an empty input gives an empty result.
  if (definitions.empty()) co_return std::vector<ToolConfigResult>{};

  auto state = std::make_shared<RunState>();
  state->definitions = std::move(definitions);
  state->results.resize(state->definitions.size());
  // Each worker takes the next index until none is left, so the results stay in order.
  auto worker = [this](std::shared_ptr<RunState> s, DetectionRequest req,
                       std::vector<std::string> keys) -> QCoro::Task<void> {
    while (s->next < s->definitions.size()) {
      // The index is read and advanced before the worker suspends, so the next worker to read the
      // cursor claims a later definition.
      const size_t index = s->next++;
      auto task = detectGuarded(s->definitions[index], req, keys);
      s->results[index] = co_await std::move(task);
    }
  };
  std::vector<QCoro::Task<void>> workers;
  // Example: 7 definitions start 4 workers; 2 definitions start 2.
  const size_t count = std::max<size_t>(1, std::min(kWorkers, state->definitions.size()));
  // State, request and keys are passed by value as coroutine arguments, so each worker's frame
  // holds its own copies and a reference to the shared state.
  for (size_t i = 0; i < count; ++i) workers.push_back(worker(state, request, registeredKeys));
  for (auto& w : workers) co_await std::move(w);

  // Every refinement is created before any is awaited. They are awaited in order, so the output
  // keeps the order of the input definitions.
  std::vector<QCoro::Task<ToolConfigResult>> refinements;
  refinements.reserve(state->results.size());
  for (const auto& result : state->results) refinements.push_back(refineGuarded(result));
  std::vector<ToolConfigResult> results;
  results.reserve(refinements.size());
  for (auto& r : refinements) results.push_back(co_await std::move(r));
  co_return results;
}

QCoro::Task<ToolConfigResult> BuiltInToolDetector::detectGuarded(ToolDefinition definition, DetectionRequest request,
                                                                 std::vector<std::string> registeredKeys) {
  // The failure text is captured inside the handlers and acted on after them, so both catch
  // clauses share one logging and reporting path.
  std::string error;
  try {
    auto task = detectTool(definition, std::move(request), std::move(registeredKeys));
    ToolConfigResult result = co_await std::move(task);
    co_return result;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  say("Detect failed for " + definition.id + ": " + error);
  // The report carries the masked error and a context of "detectTool." plus the tool id.
  // Afterwards the tool is shown as not installed rather than failing the whole run.
  if (deps_.reporter) deps_.reporter->report(kDomain, maskServiceKeys(error), "detectTool." + definition.id);
  co_return bare(definition, ToolConfigState::notInstalled);
}

QCoro::Task<ToolConfigResult> BuiltInToolDetector::refineGuarded(ToolConfigResult result) {
  std::string error;
  try {
    auto task = refineMacOsAccessDenied(result);
    ToolConfigResult refined = co_await std::move(task);
    co_return refined;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  say("macOS access refine failed for " + result.definition.id + ": " + error);
  if (deps_.reporter)
    deps_.reporter->report(kDomain, maskServiceKeys(error), "refineMacOsAccessDenied." + result.definition.id);
  // On failure the result from detection is returned unchanged.
  co_return result;
}

QCoro::Task<ToolConfigResult> BuiltInToolDetector::detectTool(ToolDefinition definition, DetectionRequest request,
                                                              std::vector<std::string> registeredKeys) {
  // A blank script is skipped. When there is no script engine, or the engine's detect returns
  // nullopt, control falls through to the built-in readers below.
  if (definition.hasScript()) {
    std::optional<ToolConfigResult> scripted;
    if (deps_.scripts) {
      auto scripts = deps_.scripts;
      auto task = scripts->detect(definition, request.localProxyPort, std::move(registeredKeys), request.serviceBaseUrl);
      scripted = co_await std::move(task);
    }
    if (scripted) {
      ToolConfigResult result = *scripted;
      co_return result;
    }
    const std::string script = *definition.script;
    // Only the script's length and first line are logged, never the whole text.
    say("Remote script detect failed for " + definition.id + ", falling back to built-in (script length=" +
        std::to_string(QString::fromStdString(script).size()) + ", first line: " + firstLineForLog(script) + ")");
  }
  const std::string& id = definition.id;
  if (id == "claude_code") co_return co_await detectClaudeCode(definition, request);
  if (id == "codex") co_return co_await detectCodex(definition, request);
  if (id == "gemini_cli") co_return co_await detectGeminiCli(definition, request);
  // Desktop apps are only checked for presence: either the macOS bundle under applicationsFolder
  // or one of the given home folders marks them notConfigured, and they are never managed or
  // thirdParty.
  if (id == "cursor") {
    const QString h = home();
    co_return detectDesktopApp(definition, QStringLiteral("Cursor.app"),
                               {h + QStringLiteral("/.config/Cursor"), h + QStringLiteral("/.cursor")});
  }
  if (id == "cherry_studio") {
    const QString h = home();
    co_return detectDesktopApp(definition, QStringLiteral("Cherry Studio.app"),
                               {h + QStringLiteral("/.config/CherryStudio"), h + QStringLiteral("/.cherrystudio")});
  }
  // Any other id is handled by an injected detector when one was set and is non-null; otherwise it
  // is notInstalled.
  if (auto it = toolDetectors_.find(id); it != toolDetectors_.end() && it->second) {
    auto detector = it->second;
    auto task = detector->detect(definition, request);
    ToolConfigResult result = co_await std::move(task);
    co_return result;
  }
  co_return bare(definition, ToolConfigState::notInstalled);
}

QCoro::Task<bool> BuiltInToolDetector::isManagedByVexMora(std::optional<std::string> key,
                                                          std::optional<std::string> endpoint,
                                                          DetectionRequest request) {
  // The key is trimmed before the gateway lookup. A blank key or a missing gateway means not
  // managed.
  const std::string trimmed = QString::fromStdString(key.value_or("")).trimmed().toStdString();
  if (trimmed.empty() || !deps_.gateway) co_return false;
  auto gateway = deps_.gateway;
  const bool registered = co_await gateway->isVexMoraKeyRegistered(trimmed);
  if (!registered) co_return false;
  // A registered key alone is not enough: the endpoint must also be one of the service's own
  // endpoints, a loopback address or a private LAN address. A registered key aimed at some other
  // host therefore gives thirdParty.
  co_return isVexMoraEndpoint(endpoint, request.serviceBaseUrl, request.localProxyUrls, deps_.productionDomain) ||
      isLoopbackEndpoint(endpoint) || isPrivateLanEndpoint(endpoint);
}

QCoro::Task<ToolConfigResult> BuiltInToolDetector::classify(ToolDefinition definition,
                                                            std::optional<std::string> endpoint,
                                                            std::optional<std::string> key,
                                                            std::optional<std::string> model, QString configFilePath,
                                                            DetectionRequest request) {
  // configFilePath is set even for notConfigured, so the card can name the file a write would
  // touch.
  ToolConfigResult result = bare(definition, ToolConfigState::notConfigured);
  result.configFilePath = configFilePath.toStdString();
  // With neither endpoint nor key present the tool is installed but notConfigured; either one
  // alone is enough to classify.
  if (!endpoint && !key) co_return result;
  const bool managed = co_await isManagedByVexMora(key, endpoint, std::move(request));
  result.state = managed ? ToolConfigState::managed : ToolConfigState::thirdParty;
  result.endpoint = endpoint;
  result.apiKeySuffix = keySuffix(key);
  result.model = model;
  co_return result;
}

QCoro::Task<ToolConfigResult> BuiltInToolDetector::detectClaudeCode(ToolDefinition definition,
                                                                    DetectionRequest request) {
  const QString h = home();
  const QString settingsPath = h + QStringLiteral("/.claude/settings.json");
  // Installed means a ~/.claude folder or a ~/.claude.json file exists; settings.json itself may
  // be missing.
  if (!isFolder(h + QStringLiteral("/.claude")) && !QFileInfo::exists(h + QStringLiteral("/.claude.json")))
    co_return bare(definition, ToolConfigState::notInstalled);
  std::optional<std::string> endpoint, key, model;
  if (const auto settings = tryParseJson5File(settingsPath)) {
    auto env = settings->find("env");
    if (env != settings->end() && env->value().is_object()) {
      const std::optional<boost::json::object> e = env->value().get_object();
      endpoint = stringMember(e, "ANTHROPIC_BASE_URL");
      key = stringMember(e, "ANTHROPIC_AUTH_TOKEN");
      // ANTHROPIC_AUTH_TOKEN wins over ANTHROPIC_API_KEY when both are set.
      if (!key) key = stringMember(e, "ANTHROPIC_API_KEY");
      model = normalizeVexMoraRouteModelForPicker(stringMember(e, "ANTHROPIC_MODEL"));
    }
  }
  // The legacy ~/.claude.json only fills an endpoint or key that settings.json left unset. The
  // reported path stays settings.json even when the values came from here.
  const auto legacy = tryParseJson5File(h + QStringLiteral("/.claude.json"));
  if (!endpoint) endpoint = stringMember(legacy, "apiUrl");
  if (!key) key = stringMember(legacy, "apiKey");
  co_return co_await classify(definition, endpoint, key, model, settingsPath, std::move(request));
}

QCoro::Task<ToolConfigResult> BuiltInToolDetector::detectCodex(ToolDefinition definition, DetectionRequest request) {
  const QString folder = home() + QStringLiteral("/.codex");
  if (!isFolder(folder)) co_return bare(definition, ToolConfigState::notInstalled);
  // The key comes from auth.json while the endpoint comes from config.toml, so each may be found
  // without the other.
  std::optional<std::string> key = stringMember(tryParseJson5File(folder + QStringLiteral("/auth.json")), "OPENAI_API_KEY");
  std::optional<std::string> endpoint;
  const QString configPath = folder + QStringLiteral("/config.toml");
  if (QFileInfo::exists(configPath)) {
    for (const QString& raw : readLines(configPath).value_or(std::vector<QString>{})) {
      const std::string line = raw.trimmed().toStdString();
      // A prefix test on the trimmed line. The first base_url line whose value extractTomlValue
      // can read wins; the rest are ignored.
      if (line.rfind("base_url", 0) != 0) continue;
      if (auto value = extractTomlValue(line)) {
        endpoint = value;
        break;
      }
    }
  }
  // config.json is read only when both values are still missing, and then supplies both.
  if (!endpoint && !key) {
    const auto json = tryParseJson5File(folder + QStringLiteral("/config.json"));
    endpoint = stringMember(json, "apiBaseUrl");
    key = stringMember(json, "apiKey");
  }
  co_return co_await classify(definition, endpoint, key, std::nullopt, configPath, std::move(request));
}

QCoro::Task<ToolConfigResult> BuiltInToolDetector::detectGeminiCli(ToolDefinition definition,
                                                                   DetectionRequest request) {
  const QString folder = home() + QStringLiteral("/.gemini");
  if (!isFolder(folder)) co_return bare(definition, ToolConfigState::notInstalled);
  const QString envPath = folder + QStringLiteral("/.env");
  std::optional<std::string> endpoint, key;
  if (QFileInfo::exists(envPath)) {
    static const QString keyPrefix = QStringLiteral("GEMINI_API_KEY=");
    static const QString urlPrefix = QStringLiteral("GOOGLE_GEMINI_BASE_URL=");
    // Blank lines and # comments are skipped. A repeated prefix overwrites the earlier value, so
    // the last occurrence wins.
    for (const QString& raw : readLines(envPath).value_or(std::vector<QString>{})) {
      const QString line = raw.trimmed();
      if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
      if (line.startsWith(keyPrefix)) key = line.mid(keyPrefix.size()).trimmed().toStdString();
      else if (line.startsWith(urlPrefix)) endpoint = line.mid(urlPrefix.size()).trimmed().toStdString();
    }
  }
  // The settings.json fallback runs only when .env gave neither value; apiBaseUrl is preferred
  // over baseUrl.
  if (!endpoint && !key) {
    const auto settings = tryParseJson5File(folder + QStringLiteral("/settings.json"));
    endpoint = stringMember(settings, "apiBaseUrl");
    if (!endpoint) endpoint = stringMember(settings, "baseUrl");
    key = stringMember(settings, "apiKey");
  }
  co_return co_await classify(definition, endpoint, key, std::nullopt, envPath, std::move(request));
}

ToolConfigResult BuiltInToolDetector::detectDesktopApp(ToolDefinition definition, const QString& macBundle,
                                                       const std::vector<QString>& linuxFolders) const {
  bool found = isFolder(deps_.applicationsFolder + QLatin1Char('/') + macBundle);
  for (const auto& folder : linuxFolders) found = found || isFolder(folder);
  return bare(definition, found ? ToolConfigState::notConfigured : ToolConfigState::notInstalled);
}

QCoro::Task<ToolConfigResult> BuiltInToolDetector::refineMacOsAccessDenied(ToolConfigResult result) {
  // Only a notInstalled result may be refined, and only when an access dependency exists. A tool
  // without a home marker is left as it is.
  if (result.state != ToolConfigState::notInstalled || !deps_.access) co_return result;
  const auto marker = MacOsDesktopConfigAccess::HomeMarkerForTool(QString::fromStdString(result.definition.id));
  if (!marker) co_return result;
  const std::string folder = (home() + QLatin1Char('/') + *marker).toStdString();
  auto access = deps_.access;
  // Inside a sandbox any non-empty granted directory keeps notInstalled. Without a grant the tool
  // becomes accessDenied and points at the home-relative folder.
  if (sandboxed()) {
    const auto granted = co_await access->GetGrantedToolDirectoryPath(QString::fromStdString(result.definition.id));
    if (granted && !granted->isEmpty()) co_return result;
    result.state = ToolConfigState::accessDenied;
    result.configFilePath = folder;
    co_return result;
  }
  const MacOsHomeProbeOutcome outcome = co_await access->ProbeHomeRelative(*marker);
  // Outside a sandbox only a permission-denied probe changes the state; any other outcome keeps
  // notInstalled. An existing config path is kept.
  if (outcome == MacOsHomeProbeOutcome::permissionDenied) {
    result.state = ToolConfigState::accessDenied;
    if (!result.configFilePath) result.configFilePath = folder;
  }
  co_return result;
}

}  // namespace vexmora::tool_config
