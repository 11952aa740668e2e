/*
 * Detects, writes and restarts the OpenClaw tool's setup under the user's home. detect classifies
 * ~/.openclaw/openclaw.json by its provider entries, looks in agent folders' auth-profiles.json
 * when no key was found, and turns the default model into picker form. writeConfig hands a batch
 * document to `openclaw config set` using the program findBinary locates, and rewrites the file
 * itself after a backup when that program is missing or fails. restartTool prefers a service
 * script, then restartBuiltIn, which tries restart, then stop/start, then nvm-based retries when
 * the failure text names a Node.js major. The writer and detector classes only forward to a shared
 * OpenClawIntegration.
 */
#include "core/vex_mora/tool_config/openclaw_integration.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include <boost/json.hpp>

#include <set>
#include <stdexcept>

#include "core/async/shared_task.h"
#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/tool_config/desktop_user_home.h"
#include "core/vex_mora/tool_config/macos_desktop_config_access.h"
#include "core/vex_mora/tool_config/tool_backups.h"
#include "core/vex_mora/tool_config/tool_detection_rules.h"
#include "core/vex_mora/tool_config/tool_files.h"
#include "core/vex_mora/tool_config/tool_script_engine.h"

namespace vexmora::tool_config {
namespace {

constexpr char kTag[] = "ToolConfigService";

// Every diagnostic line goes through maskedLine with the optional secret, so callers pass the API
// key whenever the message may echo it, such as the stderr of `config set`.
void say(const std::string& message, std::string_view secret = {}) { diag(kTag, maskedLine(message, secret)); }

// match() finds the first hit anywhere in the text, so a whole-string match comes only from the
// caller's \A and \z anchors. The expression is compiled anew on each call.
std::optional<QRegularExpressionMatch> fullMatch(const QString& pattern, const QString& text,
                                                 QRegularExpression::PatternOptions options = {}) {
  const QRegularExpression re(pattern, options);
  auto match = re.match(text);
  if (!match.hasMatch()) return std::nullopt;
  return match;
}

// A failure may carry an empty message; restartViaNvmLoginShell uses that, and restartBuiltIn
// skips empty parts when it joins messages.
RestartResult success() { return RestartResult{true, std::nullopt}; }
RestartResult failure(std::string message) { return RestartResult{false, std::move(message)}; }

// A string member, or nothing for an absent or null one; another type is an error.
std::optional<std::string> stringMember(const boost::json::object& object, std::string_view name,
                                        const std::string& where) {
  // where is the path prefix for errors: with where "models.providers.a" and name "apiKey", a
  // number there throws "models.providers.a.apiKey is not a string".
  auto it = object.find(name);
  if (it == object.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) throw std::runtime_error(where + "." + std::string(name) + " is not a string");
  return std::string(it->value().get_string());
}

// An object member, or nothing for an absent or null one; another type is an error.
const boost::json::object* objectOrNone(const boost::json::object& object, std::string_view name,
                                        const std::string& where) {
  // The pointer refers into object and stays valid only while object is alive and unchanged.
  auto it = object.find(name);
  if (it == object.end() || it->value().is_null()) return nullptr;
  if (!it->value().is_object()) throw std::runtime_error(where + "." + std::string(name) + " is not an object");
  return &it->value().get_object();
}

// The object member to write into, created when absent or null.
boost::json::object& objectToWrite(boost::json::object& parent, std::string_view name, const std::string& where) {
  // operator[] inserts a null for an absent name, so absent and null both become an empty object.
  // An existing object is kept with its other keys, and any other type throws, e.g.
  // "models.providers is not an object".
  auto& value = parent[name];
  if (value.is_null()) value = boost::json::object();
  if (!value.is_object()) throw std::runtime_error(where + " is not an object");
  return value.as_object();
}

boost::json::object providerEntry(const std::string& endpoint, const std::string& apiKey) {
  boost::json::object entry;
  entry["baseUrl"] = endpoint;
  entry["apiKey"] = apiKey;
  entry["api"] = "openai-completions";
  entry["models"] = boost::json::array();
  return entry;
}

boost::json::object primaryModel(const std::string& pickerModel) {
  boost::json::object model;
  model["primary"] = openclawModelId(pickerModel);
  return model;
}

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// The route form is tested before the generic "/" test because route ids contain a slash.
// Examples: "vexmora-route-12/gpt-4o" gives "vexmora/route-12:gpt-4o", "vexmora-route-3/a/b" gives
// "vexmora/route-3:a/b", "openai/gpt-4o" stays as it is, and "gpt-4o" gives "vexmora/gpt-4o".
std::string openclawModelId(std::string_view pickerModel) {
  const QString model = QString::fromUtf8(pickerModel.data(), static_cast<qsizetype>(pickerModel.size()));
  if (auto m = fullMatch(QStringLiteral("\\Avexmora-route-(\\d+)/(.+)\\z"), model))
    return ("vexmora/route-" + m->captured(1) + ":" + m->captured(2)).toStdString();
  if (auto m = fullMatch(QStringLiteral("\\Avexmora-platform/(.+)\\z"), model))
    return ("vexmora/platform:" + m->captured(1)).toStdString();
  if (model.contains(QLatin1Char('/'))) return std::string(pickerModel);
  return "vexmora/" + std::string(pickerModel);
}

// Reverses only the route and platform forms. A bare id that openclawModelId prefixed comes back
// as it is, so "gpt-4o" goes out as "vexmora/gpt-4o" and stays "vexmora/gpt-4o" when read back.
std::string openclawModelIdForPicker(std::string_view openclawModel) {
  const QString model = QString::fromUtf8(openclawModel.data(), static_cast<qsizetype>(openclawModel.size()));
  if (auto m = fullMatch(QStringLiteral("\\Avexmora/route-(\\d+):(.+)\\z"), model))
    return ("vexmora-route-" + m->captured(1) + "/" + m->captured(2)).toStdString();
  if (auto m = fullMatch(QStringLiteral("\\Avexmora/platform:(.+)\\z"), model))
    return ("vexmora-platform/" + m->captured(1)).toStdString();
  return std::string(openclawModel);
}

// A list of {path, value} items: one for the provider, and a second only when a model is filled.
// Example: with model "gpt-4o" the second item sets agents.defaults.model to
// {"primary":"vexmora/gpt-4o"}.
std::string openClawBatchDocument(const std::string& endpoint, const std::string& apiKey,
                                  const std::optional<std::string>& defaultModel) {
  boost::json::array batch;
  boost::json::object provider;
  provider["path"] = "models.providers.vexmora";
  provider["value"] = providerEntry(endpoint, apiKey);
  batch.push_back(std::move(provider));
  if (filled(defaultModel)) {
    boost::json::object model;
    model["path"] = "agents.defaults.model";
    model["value"] = primaryModel(*defaultModel);
    batch.push_back(std::move(model));
  }
  return json::write(batch);
}

// Takes the first "Node.js v<digits>" anywhere in the text, ignoring case and allowing whitespace
// before the v. "requires Node.js v22.12+" gives 22. A digit run too long for int fails toInt and
// gives nothing.
std::optional<int> parseRequiredNodeMajorFromOpenClawText(std::string_view text) {
  const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  const QRegularExpression re(QStringLiteral("Node\\.js\\s*v(\\d+)"), QRegularExpression::CaseInsensitiveOption);
  const auto match = re.match(q);
  if (!match.hasMatch()) return std::nullopt;
  bool ok = false;
  const int major = match.captured(1).toInt(&ok);
  if (!ok) return std::nullopt;
  return major;
}

std::string openClawCliFailureSummary(const ProcessResult& result) {
  const QString err = result.standardError.trimmed();
  if (!err.isEmpty()) return err.toStdString();
  const QString out = result.standardOutput.trimmed();
  if (!out.isEmpty()) return out.toStdString();
  return "exit code " + std::to_string(result.exitCode);
}

OpenClawIntegration::OpenClawIntegration(OpenClawDeps deps) : deps_(std::move(deps)) {}

// Resolved on every call, so a home override in deps_ moves every path derived from it, including
// configPath, the nvm folders and the login-shell script.
QString OpenClawIntegration::home() const { return deps_.home ? deps_.home() : DesktopUserHome::Resolve(); }

QString OpenClawIntegration::configPath() const { return home() + QStringLiteral("/.openclaw/openclaw.json"); }

// An injected pause replaces the real timer delay when deps_ provides one.
QCoro::Task<void> OpenClawIntegration::pause(std::chrono::milliseconds ms) const {
  if (deps_.pause) {
    auto wait = deps_.pause(ms);
    co_await std::move(wait);
  } else {
    co_await delay(ms);
  }
}

QCoro::Task<ToolConfigResult> OpenClawIntegration::detect(ToolDefinition definition, std::string serviceBaseUrl,
                                                          std::vector<std::string> gatewayUrls) {
  const QString path = configPath();
  ToolConfigResult result;
  result.definition = definition;

  // A missing folder is notInstalled unless the access helper reports permissionDenied. Only then
  // does the result get accessDenied along with the config path. A probe answering accessible or
  // missing still yields notInstalled.
  if (!QFileInfo(home() + QStringLiteral("/.openclaw")).isDir()) {
    MacOsHomeProbeOutcome outcome = MacOsHomeProbeOutcome::missing;
    if (deps_.access) {
      auto probe = deps_.access->ProbeHomeRelative(QStringLiteral(".openclaw"));
      outcome = co_await std::move(probe);
    }
    if (outcome == MacOsHomeProbeOutcome::permissionDenied) {
      result.state = ToolConfigState::accessDenied;
      result.configFilePath = path.toStdString();
    } else {
      result.state = ToolConfigState::notInstalled;
    }
    co_return result;
  }

  result.configFilePath = path.toStdString();
  // When tryParseJson5File yields nothing, the tool counts as installed but notConfigured. The
  // path is already set on the result.
  const auto root = tryParseJson5File(path);
  if (!root) {
    result.state = ToolConfigState::notConfigured;
    co_return result;
  }

  // found becomes true through any provider with a baseUrl or apiKey, or through a key from auth
  // profiles. managed is true only if some provider passes keyAndEndpointManaged.
  bool found = false;
  bool managed = false;
  std::optional<std::string> key;
  std::optional<std::string> url;
  if (const auto* models = objectOrNone(*root, "models", "openclaw.json")) {
    if (const auto* providers = objectOrNone(*models, "providers", "models")) {
      // A provider that passes the test overwrites key and url. Others only fill slots that are
      // still empty. Example: provider a (key K1, not passing) and provider b (key K2, passing)
      // give K2 in either order, because b overwrites and a fills nothing once K2 is set.
      for (const auto& provider : *providers) {
        const std::string where = "models.providers." + std::string(provider.key());
        if (provider.value().is_null()) continue;
        // A null provider is skipped, but any other non-object value aborts detection with an
        // exception.
        if (!provider.value().is_object()) throw std::runtime_error(where + " is not an object");
        const auto& entry = provider.value().get_object();
        const auto entryUrl = stringMember(entry, "baseUrl", where);
        const auto entryKey = stringMember(entry, "apiKey", where);
        if (!entryUrl && !entryKey) continue;
        found = true;
        auto test = keyAndEndpointManaged(deps_.gateway, entryKey, entryUrl, gatewayUrls, serviceBaseUrl,
                                          deps_.productionDomain);
        if (co_await std::move(test)) {
          managed = true;
          key = entryKey;
          url = entryUrl;
        } else {
          if (!filled(key)) key = entryKey;
          if (!filled(url)) url = entryUrl;
        }
      }
    }
  }

  // Auth profiles are read only when no provider gave a non-empty key. The default main/agent
  // folder comes first, then each agents.list[].agentDir. Paths are taken literally and
  // de-duplicated by exact string match.
  const auto* agents = objectOrNone(*root, "agents", "openclaw.json");
  if (!filled(key)) {
    std::vector<QString> folders{home() + QStringLiteral("/.openclaw/agents/main/agent")};
    if (agents) {
      auto list = agents->find("list");
      if (list != agents->end() && !list->value().is_null()) {
        if (!list->value().is_array()) throw std::runtime_error("agents.list is not a list");
        for (const auto& element : list->value().get_array()) {
          // Non-object list elements are skipped quietly, while a non-array list throws.
          if (!element.is_object()) continue;
          if (auto dir = stringMember(element.get_object(), "agentDir", "agents.list[]")) {
            const QString folder = QString::fromStdString(*dir);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
          }
        }
      }
    }
    // Stops at the first profile with a non-empty key, in folder order and then profile order.
    // That key alone makes the tool count as found; it does not change managed.
    bool keyFound = false;
    for (const auto& folder : folders) {
      const auto profilesFile = tryParseJson5File(folder + QStringLiteral("/auth-profiles.json"));
      if (!profilesFile) continue;
      const auto* profiles = objectOrNone(*profilesFile, "profiles", "auth-profiles.json");
      if (!profiles) continue;
      for (const auto& profile : *profiles) {
        if (!profile.value().is_object()) continue;
        auto profileKey = stringMember(profile.value().get_object(), "key", "profiles");
        if (filled(profileKey)) {
          key = profileKey;
          found = true;
          keyFound = true;
          break;
        }
      }
      if (keyFound) break;
    }
  }

  // Nothing found at all means notConfigured. The config path is already filled in for the caller.
  if (!found) {
    result.state = ToolConfigState::notConfigured;
    co_return result;
  }

  // The model may be a plain string or an object with primary. Any other type is ignored without
  // an error.
  std::optional<std::string> model;
  if (agents) {
    if (const auto* defaults = objectOrNone(*agents, "defaults", "agents")) {
      auto it = defaults->find("model");
      if (it != defaults->end()) {
        if (it->value().is_string()) model = std::string(it->value().get_string());
        else if (it->value().is_object()) model = stringMember(it->value().get_object(), "primary", "agents.defaults.model");
      }
    }
  }
  if (model) model = openclawModelIdForPicker(*model);

  // keySuffix receives the chosen key, so the full key is not put on the result.
  result.state = managed ? ToolConfigState::managed : ToolConfigState::thirdParty;
  result.endpoint = url;
  result.apiKeySuffix = keySuffix(key);
  result.model = model;
  co_return result;
}

QCoro::Task<bool> OpenClawIntegration::writeConfig(std::string endpoint, std::string apiKey,
                                                   std::optional<std::string> defaultModel) {
  auto search = findBinary();
  const std::optional<QString> program = co_await std::move(search);
  // No binary means the file fallback runs directly, with the same arguments.
  if (!program) {
    say("openclaw binary not found, falling back to file write");
    co_return writeConfigFallback(endpoint, apiKey, defaultModel);
  }
  // The batch carries the API key, so it travels only as a program argument and is never part of a
  // logged line.
  const QString batch = QString::fromStdString(openClawBatchDocument(endpoint, apiKey, defaultModel));
  // The argument list carries the key: it is never logged.
  auto run = runProgram(deps_.runner, *program,
                        QStringList{QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("--batch-json"), batch},
                        deps_.limits.write);
  const ProcessResult result = co_await std::move(run);
  // A run that did not finish and a nonzero exit are both logged with the key masked. Both then
  // fall through to the file fallback, so a failing CLI never fails the write by itself.
  if (!result.finished()) {
    say("openclaw config set exception: " + result.error.toStdString(), apiKey);
  } else if (result.exitCode == 0) {
    co_return true;
  } else {
    say("openclaw config set failed (exit " + std::to_string(result.exitCode) +
            "): " + result.standardError.trimmed().toStdString(),
        apiKey);
  }
  co_return writeConfigFallback(endpoint, apiKey, defaultModel);
}

bool OpenClawIntegration::writeConfigFallback(const std::string& endpoint, const std::string& apiKey,
                                              const std::optional<std::string>& defaultModel) {
  const QString path = configPath();
  // The backup comes before any read. An injected backup that throws aborts the write before the
  // file changes.
  if (deps_.backup) deps_.backup(path);
  else backupFile(path, QDateTime::currentDateTime());

  boost::json::object root;
  // An existing file that does not parse leaves root empty, so the rewrite holds only models and
  // agents; the earlier content survives only in the backup.
  if (QFileInfo::exists(path)) {
    if (auto parsed = tryParseJson5File(path)) root = std::move(*parsed);
  } else {
    ensureFolder(home() + QStringLiteral("/.openclaw"));
  }
  auto& models = objectToWrite(root, "models", "models");
  auto& providers = objectToWrite(models, "providers", "models.providers");
  providers["vexmora"] = providerEntry(endpoint, apiKey);
  if (filled(defaultModel)) {
    auto& agents = objectToWrite(root, "agents", "agents");
    auto& defaults = objectToWrite(agents, "defaults", "agents.defaults");
    defaults["model"] = primaryModel(*defaultModel);
  }
  // Rewritten indented by two with a trailing newline, replaced in one step and marked secret
  // because it holds the key. Returning true is unconditional; failures surface as exceptions.
  const std::string text = json::writeIndented(root, 2) + "\n";
  replaceFileAtomically(path, QByteArray(text.data(), static_cast<qsizetype>(text.size())), FileSecrecy::secret);
  return true;
}

QCoro::Task<std::optional<QString>> OpenClawIntegration::fromWhich() {
  // Lookup failures are logged through say with the given prefix and end in nothing rather than an
  // exception.
  auto lookup = whichProgram(deps_.runner, QStringLiteral("openclaw"), deps_.limits.lookup, std::nullopt,
                             "openclaw PATH lookup failed: ", [](const std::string& line) { say(line); });
  auto found = co_await std::move(lookup);
  co_return found;
}

QCoro::Task<std::optional<QString>> OpenClawIntegration::findBinary() {
  auto which = fromWhich();
  // A PATH hit wins. After that come nvm version folders in sorted order and then the fixed
  // locations, and the first existing file is returned.
  if (auto found = co_await std::move(which)) co_return found;

  const QString h = home();
  const QString nvm = h + QStringLiteral("/.nvm/versions/node");
  if (QFileInfo(nvm).isDir()) {
    QStringList versions = listSubfolders(nvm, true).folders;
    sortPathsDescending(versions);
    for (const auto& version : versions) {
      const QString candidate = version + QStringLiteral("/bin/openclaw");
      if (programFileExists(candidate)) co_return candidate;
    }
  }
  const QStringList fixed{QStringLiteral("/usr/local/bin/openclaw"), QStringLiteral("/opt/homebrew/bin/openclaw"),
                          h + QStringLiteral("/.local/bin/openclaw")};
  for (const auto& candidate : fixed)
    if (programFileExists(candidate)) co_return candidate;
  co_return std::nullopt;
}

QCoro::Task<RestartResult> OpenClawIntegration::restartTool(ToolDefinition definition) {
  std::string error;
  try {
    // When the definition has a script and the engine answers nothing, the built-in restart still
    // runs. Any exception from either path is caught below and turned into a failure result, so
    // the task never throws.
    if (definition.hasScript() && deps_.scripts) {
      auto script = deps_.scripts->restart(definition);
      std::optional<RestartResult> answered = co_await std::move(script);
      if (answered) co_return *answered;
      say("Remote script restart failed for openclaw, falling back to built-in");
    }
    auto restart = restartBuiltIn();
    RestartResult result = co_await std::move(restart);
    co_return result;
  } catch (const std::exception& e) {
    error = e.what();
  }
  say("Failed to restart openclaw: " + error);
  co_return failure(error);
}

QCoro::Task<RestartResult> OpenClawIntegration::restartBuiltIn() {
  auto search = findBinary();
  const std::optional<QString> program = co_await std::move(search);
  if (!program) co_return failure(kOpenClawNotFoundMessage);

  auto first = restartWithFallbackStopStart(*program, std::nullopt);
  RestartResult attempt = co_await std::move(first);
  if (attempt.ok) co_return attempt;

  // Only a failure whose text names a Node.js major leads to retries. Example: "requires Node.js
  // v22" gives 22; any other failure is returned as it is.
  const std::string firstMessage = attempt.message.value_or(std::string());
  const auto major = parseRequiredNodeMajorFromOpenClawText(firstMessage);
  if (!major) co_return attempt;

  // First retry: the newest nvm bin folder whose major is at least the required one, put in front
  // of PATH for both restart and stop/start.
  if (auto bin = nvmNodeBinDirMeetingMajor(*major)) {
    auto retry = restartWithFallbackStopStart(*program, envWithPrependedPath(QStringList{*bin}));
    RestartResult withNvm = co_await std::move(retry);
    if (withNvm.ok) co_return withNvm;
  }

  auto shell = restartViaNvmLoginShell(*program, *major);
  RestartResult viaShell = co_await std::move(shell);
  if (viaShell.ok) co_return viaShell;

  std::string joined;
  // The message from the nvm PATH retry is dropped. The result joins the first message and the
  // login-shell message with "\n---\n", skipping empty parts such as the empty message returned
  // when nvm.sh is absent.
  for (const auto& part : {firstMessage, viaShell.message.value_or(std::string())}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += "\n---\n";
    joined += part;
  }
  if (joined.empty())
    joined = "openclaw gateway restart failed（需要 Node.js v" + std::to_string(*major) + "+；已尝试 nvm PATH 与 bash -lc）";
  co_return failure(joined);
}

// The stop/start result replaces the restart result, so the restart's error message is lost when
// both fail.
QCoro::Task<RestartResult> OpenClawIntegration::restartWithFallbackStopStart(
    QString program, std::optional<QProcessEnvironment> environment) {
  auto restart = runGatewayRestart(program, environment);
  RestartResult result = co_await std::move(restart);
  if (result.ok) co_return result;
  auto stopStart = runGatewayStopStart(program, environment);
  RestartResult second = co_await std::move(stopStart);
  co_return second;
}

QCoro::Task<RestartResult> OpenClawIntegration::runGatewayRestart(QString program,
                                                                  std::optional<QProcessEnvironment> environment) {
  auto run = runProgram(deps_.runner, program, QStringList{QStringLiteral("gateway"), QStringLiteral("restart")},
                        deps_.limits.restart, std::move(environment));
  const ProcessResult result = co_await std::move(run);
  // A run that did not finish reports the runner's error text. A nonzero exit reports the summary:
  // stderr, else stdout, else the exit code.
  if (!result.finished()) {
    say("openclaw gateway restart failed: " + result.error.toStdString());
    co_return failure(result.error.toStdString());
  }
  if (result.exitCode == 0) co_return success();
  say("openclaw gateway restart exit=" + std::to_string(result.exitCode) + ": " +
      result.standardError.trimmed().toStdString());
  co_return failure(openClawCliFailureSummary(result));
}

QCoro::Task<RestartResult> OpenClawIntegration::runGatewayStopStart(QString program,
                                                                    std::optional<QProcessEnvironment> environment) {
  auto stopRun = runProgram(deps_.runner, program, QStringList{QStringLiteral("gateway"), QStringLiteral("stop")},
                            deps_.limits.restart, environment);
  const ProcessResult stop = co_await std::move(stopRun);
  // Stop fails the sequence only when it did not start; its exit code is not checked. The
  // one-second pause then separates stop from start.
  if (!stop.started) co_return failure(stop.error.toStdString());
  auto gap = pause(std::chrono::seconds(1));
  co_await std::move(gap);
  auto startRun = runProgram(deps_.runner, program, QStringList{QStringLiteral("gateway"), QStringLiteral("start")},
                             deps_.limits.restart, std::move(environment));
  const ProcessResult start = co_await std::move(startRun);
  if (!start.finished()) co_return failure(start.error.toStdString());
  if (start.exitCode == 0) co_return success();
  co_return failure(openClawCliFailureSummary(start));
}

// Version folder names are read for an optional v and leading digits: "v22.3.0" gives 22, and a
// name such as "system" is skipped. Parsing as long long means a huge digit run fails cleanly
// instead of wrapping.
std::optional<QString> OpenClawIntegration::nvmNodeBinDirMeetingMajor(int requiredMajor) const {
  const QString nvm = home() + QStringLiteral("/.nvm/versions/node");
  if (!QFileInfo(nvm).isDir()) return std::nullopt;
  QStringList versions = listSubfolders(nvm, false).folders;
  sortPathsDescending(versions);
  const QRegularExpression leadingMajor(QStringLiteral("\\Av?(\\d+)"));
  for (const auto& folder : versions) {
    const QString name = folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1);
    const auto match = leadingMajor.match(name);
    if (!match.hasMatch()) continue;
    bool ok = false;
    const long long major = match.captured(1).toLongLong(&ok);
    if (ok && major >= requiredMajor) return folder + QStringLiteral("/bin");
  }
  return std::nullopt;
}

std::string OpenClawIntegration::nvmLoginShellScript(const QString& program, int requiredMajor) const {
  // Home and program are single-quoted for bash, so spaces or quotes in paths don't split words.
  // The nvm use chain tries the required major, then node, then default, silently; ';' runs the
  // gateway restart even when that whole chain fails.
  const std::string h = bashSingleQuotedString(home().toStdString());
  const std::string p = bashSingleQuotedString(program.toStdString());
  const std::string n = std::to_string(requiredMajor);
  return "export HOME=" + h + " && export NVM_DIR=" + h + "/.nvm && . \"$NVM_DIR/nvm.sh\" && (nvm use " + n +
         " >/dev/null 2>&1 || nvm use node >/dev/null 2>&1 || nvm use default >/dev/null 2>&1); " + p +
         " gateway restart";
}

QCoro::Task<RestartResult> OpenClawIntegration::restartViaNvmLoginShell(QString program, int requiredMajor) {
  // Without nvm.sh the retry fails with an empty message, which the joined failure text leaves
  // out.
  if (!QFileInfo(home() + QStringLiteral("/.nvm/nvm.sh")).isFile()) co_return failure(std::string());
  const QString script = QString::fromStdString(nvmLoginShellScript(program, requiredMajor));
  // The script runs in a bash login shell with the process's system environment, so the profile
  // and nvm can set PATH.
  auto run = runProgram(deps_.runner, QStringLiteral("/bin/bash"), QStringList{QStringLiteral("-lc"), script},
                        deps_.limits.restart, QProcessEnvironment::systemEnvironment());
  const ProcessResult result = co_await std::move(run);
  if (!result.finished()) co_return failure(result.error.toStdString());
  if (result.exitCode == 0) co_return success();
  co_return failure(openClawCliFailureSummary(result));
}

OpenClawToolWriter::OpenClawToolWriter(std::shared_ptr<OpenClawIntegration> integration)
    : integration_(std::move(integration)) {}

QCoro::Task<void> OpenClawToolWriter::write(ToolWriteTarget target) {
  // Copying the shared pointer into the coroutine frame keeps the integration alive across
  // suspension. A false result from writeConfig becomes an exception for the write dispatch.
  auto integration = integration_;
  auto write = integration->writeConfig(target.endpoint, target.apiKey, target.defaultModel);
  if (!co_await std::move(write)) throw std::runtime_error("openclaw configuration was not written");
}

OpenClawToolDetector::OpenClawToolDetector(std::shared_ptr<OpenClawIntegration> integration)
    : integration_(std::move(integration)) {}

QCoro::Task<ToolConfigResult> OpenClawToolDetector::detect(ToolDefinition definition, DetectionRequest request) {
  auto integration = integration_;
  // The request's local proxy URLs are what detect compares provider endpoints against as gateway
  // URLs.
  auto detection = integration->detect(std::move(definition), request.serviceBaseUrl, request.localProxyUrls);
  ToolConfigResult result = co_await std::move(detection);
  co_return result;
}

}  // namespace vexmora::tool_config
