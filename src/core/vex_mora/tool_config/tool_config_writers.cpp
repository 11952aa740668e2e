/*
 * Writes the service endpoint and key into each supported tool's configuration files, for the
 * cloud endpoint or for a local proxy on 127.0.0.1. Each public call holds a per-tool AsyncMutex
 * throughout, so calls for one tool never interleave while other tools run concurrently. A blank
 * key is refused. The definition's remote script is tried first, falling back to dispatch, which
 * picks a built-in writer or an installed ToolFileWriter by tool id. Built-in writers back up each
 * file before replacing it atomically. Errors are logged through maskServiceKeys and returned as
 * false.
 */
#include "core/vex_mora/tool_config/tool_config_writers.h"
#include "core/vex_mora/tool_config/tool_integration_providers.h"

#include <QFileInfo>

#include <boost/json.hpp>

#include <cctype>
#include <stdexcept>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/tool_config/console_masking.h"
#include "core/vex_mora/tool_config/desktop_user_home.h"
#include "core/vex_mora/tool_config/macos_desktop_config_access.h"
#include "core/vex_mora/tool_config/tool_backups.h"
#include "core/vex_mora/tool_config/tool_engine_ports.h"
#include "core/vex_mora/tool_config/tool_engine_providers.h"
#include "core/vex_mora/tool_config/tool_files.h"
#include "core/vex_mora/tool_config/tool_script_engine.h"

namespace vexmora::tool_config {
namespace {

constexpr char kTag[] = "ToolConfigService";

void say(const std::string& message) { diag(kTag, maskServiceKeys(message)); }

std::string trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

QString home() { return DesktopUserHome::Resolve(); }

QByteArray bytes(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// boost::json::object::erase moves the last member into the gap; the tools' files keep
// their member order, so removal rebuilds the object.
boost::json::object withoutMembers(const boost::json::object& source, std::initializer_list<std::string_view> names) {
  boost::json::object out;
  for (const auto& member : source) {
    bool drop = false;
    for (auto name : names) drop = drop || member.key() == name;
    if (!drop) out.emplace(member.key(), member.value());
  }
  return out;
}

// "<digits>/<rest>" or "<digits>:<rest>" after a prefix: the digits and the rest.
std::optional<std::pair<std::string, std::string>> splitRoute(std::string_view text, std::string_view prefix,
                                                              char separator) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // At least one digit, the separator and a non-empty rest are needed: "<prefix>12/x" gives ("12",
  // "x"), while "<prefix>12/" and "<prefix>/x" give nothing.
  if (digits == 0 || digits + 1 >= text.size() || text[digits] != separator) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, digits)), std::string(text.substr(digits + 1)));
}

// A TOML basic string: a URL stays as it is, but a quote or a line break cannot end the
// string early and add settings of its own.
std::string tomlQuoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789ABCDEF";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // The last piece is kept even when empty, so a trailing newline yields a final empty line
      // that joining with '\n' restores.
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

boost::json::object& objectMember(boost::json::object& parent, std::string_view name, const std::string& where) {
  auto& value = parent[name];
  // operator[] turns a missing member into null, which becomes an empty object; any other
  // non-object value throws with the given location.
  if (value.is_null()) value = boost::json::object();
  if (!value.is_object()) throw std::runtime_error(where + " is not an object");
  return value.as_object();
}

}  // namespace

std::string claudeCodeModelId(std::string_view model) {
  // A route model "<prefix>12/abc" becomes "vex_mora/route12:abc". A platform model with a
  // non-empty name becomes "vex_mora/platform:" plus that name. Anything else passes through
  // unchanged.
  if (auto route = splitRoute(model, "vexmora-route-", '/'))
    return "vex_mora/route" + route->first + ":" + route->second;
  constexpr std::string_view platform = "vexmora-platform/";
  if (model.size() > platform.size() && model.substr(0, platform.size()) == platform)
    return "vex_mora/platform:" + std::string(model.substr(platform.size()));
  return std::string(model);
}

std::string withoutTrailingV1(std::string_view endpoint) {
  if (endpoint.size() >= 4 && endpoint.substr(endpoint.size() - 4) == "/v1/") endpoint.remove_suffix(4);
  else if (endpoint.size() >= 3 && endpoint.substr(endpoint.size() - 3) == "/v1") endpoint.remove_suffix(3);
  return std::string(endpoint);
}

ToolConfigWriters::ToolConfigWriters(ToolConfigWritersDeps deps) : deps_(std::move(deps)) {}

// A deps_.now clock, when set, replaces the system clock, which fixes the backup stamps.
QDateTime ToolConfigWriters::now() const { return deps_.now ? deps_.now() : QDateTime::currentDateTime(); }

AsyncMutex& ToolConfigWriters::lockFor(const std::string& toolId) {
  // Creates the tool's mutex on first use; later calls with the same id get the same mutex.
  auto& slot = locks_[toolId];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  return *slot;
}

void ToolConfigWriters::setToolWriter(const std::string& toolId, std::shared_ptr<ToolFileWriter> writer) {
  toolWriters_[toolId] = std::move(writer);
}

QCoro::Task<bool> ToolConfigWriters::writeToolConfig(std::string serviceKey, ToolDefinition definition,
                                                     std::string cloudEndpoint, std::string toolId,
                                                     ToolWriteOptions options) {
  // The guard lives until the coroutine returns, across every co_await below, so a second call for
  // the same tool waits for this one to finish.
  auto guard = co_await lockFor(toolId).lock();
  // A blank key would leave the tool unusable; the local write refuses it as well.
  if (trimmed(serviceKey).empty()) co_return false;
  // deps_.sandboxContainerHome overrides the platform check when set. Inside a sandbox, a missing
  // access port or denied access returns false before any file is touched.
  const bool sandboxed =
      deps_.sandboxContainerHome ? deps_.sandboxContainerHome() : MacOsDesktopConfigAccess::IsSandboxContainerHome();
  if (sandboxed) {
    if (!deps_.access) co_return false;
    auto access = deps_.access->HasToolConfigDirectoryAccess(QString::fromStdString(toolId));
    if (!co_await std::move(access)) co_return false;
  }
  try {
    if (definition.hasScript() && deps_.scripts) {
      auto script = deps_.scripts->write(serviceKey, definition, cloudEndpoint, options.defaultModel);
      const std::optional<bool> written = co_await std::move(script);
      // Only an explicit true from the script ends the write. nullopt or false falls through to
      // the built-in writers, while an exception from the script skips the fallback and lands in
      // the catch below.
      if (written.value_or(false)) co_return true;
      say("Remote script writeConfig failed for " + toolId + ", falling back to built-in");
    }
    const std::string endpoint = toolId == "claude_code" ? withoutTrailingV1(cloudEndpoint) : cloudEndpoint;
    auto write = dispatch(toolId, endpoint, serviceKey, options);
    co_return co_await std::move(write);
  } catch (const std::exception& e) {
    say("Failed to write config for " + toolId + ": " + e.what());
  }
  co_return false;
}

QCoro::Task<bool> ToolConfigWriters::writeToolConfigForLocalProxy(ToolDefinition definition, int port,
                                                                  std::string serviceKey, std::string toolId,
                                                                  ToolWriteOptions options) {
  auto guard = co_await lockFor(toolId).lock();
  const std::string key = trimmed(serviceKey);
  if (key.empty()) co_return false;
  try {
    if (!deps_.gateway) throw std::runtime_error("the gateway's key store is not available");
    // A failed registration is logged but does not stop the write; the tool is still pointed at
    // the local proxy.
    auto registration = deps_.gateway->registerVexMoraKey(key);
    co_await std::move(registration);
  } catch (const std::exception& e) {
    say(std::string("registerVexMoraKey failed (continuing write): ") + e.what());
  }
  const std::string baseUrl = "http://127.0.0.1:" + std::to_string(port);
  const std::string endpoint = baseUrl + "/v1";
  try {
    if (definition.hasScript() && deps_.scripts) {
      auto script = deps_.scripts->write(key, definition, endpoint, options.defaultModel, std::to_string(port));
      const std::optional<bool> written = co_await std::move(script);
      if (written.value_or(false)) co_return true;
      say("Remote script writeConfig(localProxy) failed for " + toolId + ", falling back to built-in");
    }
    auto write = dispatch(toolId, toolId == "claude_code" ? baseUrl : endpoint, key, options);
    co_return co_await std::move(write);
  } catch (const std::exception& e) {
    say("Failed to write local proxy config for " + toolId + ": " + e.what());
  }
  co_return false;
}

QCoro::Task<bool> ToolConfigWriters::restoreToolConfigBackup(std::string toolId, ToolConfigBackup backup) {
  auto guard = co_await lockFor(toolId).lock();
  // Restoring takes the same per-tool lock, so it cannot overlap a write for that tool.
  co_return restoreToolConfigBackupNow(toolId, backup);
}

QCoro::Task<bool> ToolConfigWriters::dispatch(std::string toolId, std::string endpoint, std::string key,
                                              ToolWriteOptions options) {
  // Three ids have built-in file writers and two go to installed writers. Any other id returns
  // false without writing.
  if (toolId == "claude_code") {
    writeClaudeCodeConfig(endpoint, key, options.defaultModel);
    co_return true;
  }
  if (toolId == "codex") {
    writeCodexConfig(endpoint, key);
    co_return true;
  }
  if (toolId == "gemini_cli") {
    auto write = writeGeminiCliConfig(endpoint, key);
    co_await std::move(write);
    co_return true;
  }
  if (toolId == "openclaw" || toolId == "hermes_agent") {
    auto it = toolWriters_.find(toolId);
    if (it == toolWriters_.end() || !it->second) throw std::runtime_error("no writer for " + toolId + " is installed");
    ToolWriteTarget target{endpoint, key, options.defaultModel,
                           toolId == "hermes_agent" ? options.onHermesWriteProgress : HermesWriteProgress()};
    auto writer = it->second;
    auto write = writer->write(std::move(target));
    co_await std::move(write);
    co_return true;
  }
  co_return false;
}

void ToolConfigWriters::writeClaudeCodeConfig(const std::string& baseUrl, const std::string& key,
                                              const std::optional<std::string>& defaultModel) {
  const QString folder = home() + QStringLiteral("/.claude");
  const QString file = folder + QStringLiteral("/settings.json");
  // The backup is taken before reading, so the copy is the file exactly as it was before this
  // write.
  backupFile(file, now());
  boost::json::object root;
  if (QFileInfo::exists(file)) {
    if (auto parsed = tryParseJson5File(file)) root = std::move(*parsed);
  } else {
    ensureFolder(folder);
  }
  boost::json::object env;
  // A non-null env that is not an object throws instead of being overwritten; a missing or null
  // env starts empty.
  if (auto it = root.find("env"); it != root.end() && !it->value().is_null()) {
    if (!it->value().is_object()) throw std::runtime_error("env of " + file.toStdString() + " is not an object");
    env = it->value().get_object();
  }
  // Both key names are removed first, so only AUTH_TOKEN ends up set, appended at the end. The
  // other members, including an existing BASE_URL, keep their order.
  env = withoutMembers(env, {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"});
  env["ANTHROPIC_BASE_URL"] = baseUrl;
  env["ANTHROPIC_AUTH_TOKEN"] = key;
  if (defaultModel && !defaultModel->empty()) env["ANTHROPIC_MODEL"] = claudeCodeModelId(*defaultModel);
  // The time-out and the traffic flag are added only when absent, so values already in the file
  // survive the rewrite.
  if (!env.contains("API_TIMEOUT_MS")) env["API_TIMEOUT_MS"] = "3000000";
  if (!env.contains("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"))
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = 1;
  root["env"] = std::move(env);
  replaceFileAtomically(file, bytes(json::writeIndented(root, 4) + "\n"), FileSecrecy::secret);
}

void ToolConfigWriters::writeCodexConfig(const std::string& endpoint, const std::string& key) {
  const QString folder = home() + QStringLiteral("/.codex");
  ensureFolder(folder);

  const QString auth = folder + QStringLiteral("/auth.json");
  backupFile(auth, now());
  boost::json::object credentials;
  credentials["OPENAI_API_KEY"] = key;
  // auth.json is replaced by an object holding only OPENAI_API_KEY; its earlier content remains
  // only in the backup taken above.
  replaceFileAtomically(auth, bytes(json::writeIndented(credentials, 2) + "\n"), FileSecrecy::secret);

  const QString config = folder + QStringLiteral("/config.toml");
  backupFile(config, now());
  const std::string text = QFileInfo::exists(config) ? readWholeFile(config).toStdString() : std::string();
  auto lines = splitLines(text);
  const std::string line = "base_url = " + tomlQuoted(endpoint);
  bool replaced = false;
  for (auto& l : lines) {
    // Every line whose trimmed text starts with base_url is replaced. If there is none, the line
    // goes at the top, which in TOML places it in the root table.
    if (trimmed(l).rfind("base_url", 0) == 0) {
      l = line;
      replaced = true;
    }
  }
  if (!replaced) lines.insert(lines.begin(), line);
  std::string joined;
  // Lines are re-joined with '\n' only, so the layout from splitLines round-trips, trailing empty
  // line included.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  replaceFileAtomically(config, bytes(joined), FileSecrecy::plain);
}

QCoro::Task<void> ToolConfigWriters::writeGeminiCliConfig(std::string endpoint, std::string key) {
  const QString folder = home() + QStringLiteral("/.gemini");
  ensureFolder(folder);

  const QString envFile = folder + QStringLiteral("/.env");
  backupFile(envFile, now());
  // The .env is replaced by exactly two lines, the key first and then the base URL.
  replaceFileAtomically(envFile, bytes("GEMINI_API_KEY=" + key + "\nGOOGLE_GEMINI_BASE_URL=" + endpoint + "\n"),
                        FileSecrecy::secret);
  // The chmod run happens only when a runner is wired, and it is bounded by the lookup limit. Only
  // a failed start is logged.
  if (deps_.runner) {
    ProcessRequest request;
    request.program = QStringLiteral("chmod");
    request.arguments = {QStringLiteral("600"), envFile};
    request.timeout = deps_.limits.lookup;
    auto runner = deps_.runner;
    // The local shared_ptr copy keeps the runner alive for the whole await.
    const ProcessResult result = co_await runner->run(std::move(request));
    if (!result.started) say("Failed to set .env permissions: " + result.error.toStdString());
  }

  const QString settings = folder + QStringLiteral("/settings.json");
  backupFile(settings, now());
  boost::json::object root;
  if (auto parsed = tryParseJson5File(settings)) root = std::move(*parsed);
  // A missing or null security or security.auth is created, and the members around selectedType
  // are kept. A non-object in either place throws.
  auto& security = objectMember(root, "security", "security of " + settings.toStdString());
  auto& auth = objectMember(security, "auth", "security.auth of " + settings.toStdString());
  auth["selectedType"] = "gemini-api-key";
  replaceFileAtomically(settings, bytes(json::writeIndented(root, 2) + "\n"), FileSecrecy::secret);
}

const ProviderKey<ToolConfigWriters> toolConfigWritersProvider{
    "toolConfigWritersProvider", [](StateContainer& c) {
      // Builds the writers from the container. A failed gateway read leaves deps.gateway empty,
      // which the local-proxy write logs and then continues past. The finished writers are passed
      // to installToolIntegrations together with the two integration providers.
      ToolConfigWritersDeps deps;
      deps.scripts = c.read(toolScriptEngineProvider);
      deps.access = c.read(macOsDesktopConfigAccessProvider);
      try {
        deps.gateway = c.read(toolGatewayInfoProvider);
      } catch (const std::exception&) {
        // No gateway wired: local writes go on without registering the key.
      }
      deps.runner = c.read(processRunnerProvider);
      // The limits are copied by value when the writers are built.
      deps.limits = *c.read(toolRunLimitsProvider);
      auto writers = std::make_shared<ToolConfigWriters>(std::move(deps));
      installToolIntegrations(c.read(openClawIntegrationProvider), c.read(hermesIntegrationProvider), nullptr,
                              writers.get());
      return writers;
    }};

}  // namespace vexmora::tool_config
