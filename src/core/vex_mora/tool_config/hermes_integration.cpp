/*
 * Detects and configures the hermes command-line tool. Detection locates the binary, asks it for
 * its .env path, reads that .env and ~/.hermes/config.yaml with small line parsers, and reports
 * the first key and URL pair the gateway check calls managed. Writing goes only through `hermes
 * config set` calls: first a custom model provider in config.yaml, then relay environment
 * variables as a fallback. Each base URL is tried in several spellings and confirmed by polling
 * the file on disk. HermesToolWriter and HermesToolDetector adapt one shared HermesIntegration to
 * the writer and detector interfaces.
 */
#include "core/vex_mora/tool_config/hermes_integration.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <stdexcept>

#include "core/async/shared_task.h"
#include "core/diagnostics/diagnostics.h"
#include "core/vex_mora/tool_config/desktop_user_home.h"
#include "core/vex_mora/tool_config/tool_binding_verification.h"
#include "core/vex_mora/tool_config/tool_detection_rules.h"
#include "core/vex_mora/tool_config/tool_files.h"

namespace vexmora::tool_config {
namespace {

using namespace std::chrono_literals;

constexpr char kTag[] = "ToolConfigService";
constexpr auto kPollInterval = 50ms;
constexpr int kModelBaseUrlPolls = 10;
constexpr int kRelayBaseUrlPolls = 8;

// Every log line passes through maskedLine with the given secret, which is empty unless a key
// value may appear in the line.
void say(const std::string& message, std::string_view secret = {}) { diag(kTag, maskedLine(message, secret)); }

// Progress is optional. Each step is reported as a step number out of kHermesWriteSteps, with its
// label.
void report(const HermesWriteProgress& progress, int step, const char* label) {
  if (progress) progress(step, kHermesWriteSteps, label);
}

// The file's lines as UTF-8; throws when it cannot be read or is not UTF-8.
QStringList readUtf8Lines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  const QByteArray bytes = file.readAll();
  // A read error after a successful open also throws. Both readers catch the exception, log it and
  // treat the file as empty.
  if (file.error() != QFileDevice::NoError) throw std::runtime_error(file.errorString().toStdString());
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder(bytes);
  // Invalid UTF-8 throws instead of being decoded with replacement characters.
  if (decoder.hasError()) throw std::runtime_error("the file is not UTF-8 text");
  // CRLF, CR and LF all end a line, so files from any platform split the same way.
  static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
  QStringList lines = text.split(breaks);
  // A final line break ends the last line; it does not start another.
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

QString leftTrimmed(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  return text.mid(i);
}

// An absent name gives none, while a name present with an empty value gives an empty string. The
// blank checks treat both as unset.
std::optional<std::string> valueOf(const HermesDotEnv& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// Removes one pair of matching outer quotes, single or double, then trims again: "  'a b ' " gives
// "a b". A lone quote, or a pair that does not match, is left in place.
QString stripQ(const QString& text) {
  const QString t = text.trimmed();
  if (t.size() < 2) return t;
  const QChar first = t.front();
  if ((first == QLatin1Char('"') || first == QLatin1Char('\'')) && t.back() == first)
    return t.mid(1, t.size() - 2).trimmed();
  return t;
}

// A case-insensitive substring test on the host, so subdomains and www forms also match.
bool onServiceHost(const QString& host) {
  const QString lower = host.toLower();
  return lower.contains(QLatin1String("qorvels")) || lower.contains(QLatin1String("vexmora"));
}

// The URL with the host's leading "www." removed, or put in front when it has none.
QString toggledWww(const QString& url) {
  const qsizetype scheme = url.indexOf(QLatin1String("://"));
  if (scheme < 0) return url;
  qsizetype hostStart = scheme + 3;
  const qsizetype authorityEnd = [&] {
    const qsizetype slash = url.indexOf(QLatin1Char('/'), hostStart);
    return slash < 0 ? url.size() : slash;
  }();
  const qsizetype at = url.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
  if (at >= hostStart) hostStart = at + 1;
  if (url.mid(hostStart, 4).compare(QLatin1String("www."), Qt::CaseInsensitive) == 0)
    return url.left(hostStart) + url.mid(hostStart + 4);
  return url.left(hostStart) + QStringLiteral("www.") + url.mid(hostStart);
}

// -1 for any other scheme matches QUrl's "no port", so an explicit port on such a scheme is always
// kept.
int defaultPort(const QString& scheme) {
  if (scheme == QLatin1String("http")) return 80;
  if (scheme == QLatin1String("https")) return 443;
  return -1;
}

bool diskMatches(const std::optional<std::string>& disk, const std::string& endpoint) {
  // A blank value on disk never matches. Both sides are trimmed before endpointsMatchVexMoraTarget
  // compares them.
  if (isBlankText(disk)) return false;
  return endpointsMatchVexMoraTarget(trimmedQ(*disk).toStdString(), trimmedQ(endpoint).toStdString());
}

bool carriesKey(const std::string& settingKey) {
  // Any setting whose name contains api_key, in any case, has its value masked in the logs.
  return QString::fromStdString(settingKey).contains(QLatin1String("api_key"), Qt::CaseInsensitive);
}

}  // namespace

std::string hermesRelayEnvKindText(HermesRelayEnvKind kind) {
  return kind == HermesRelayEnvKind::openRouter ? "_HermesRelayEnvKind.openRouter" : "_HermesRelayEnvKind.openAi";
}

HermesRelayEnvNames hermesRelayEnvNames(HermesRelayEnvKind kind) {
  if (kind == HermesRelayEnvKind::openRouter) return {"OPENROUTER_API_KEY", "OPENROUTER_BASE_URL"};
  return {"OPENAI_API_KEY", "OPENAI_BASE_URL"};
}

std::string stripHermesDotEnvValue(std::string_view text) {
  return stripQ(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).toStdString();
}

HermesDotEnv readHermesDotEnvMap(const QString& path) {
  HermesDotEnv env;
  // A missing .env yields an empty map without logging. An unreadable one logs and also yields an
  // empty map.
  if (!QFileInfo::exists(path)) return env;
  QStringList lines;
  try {
    lines = readUtf8Lines(path);
  } catch (const std::exception& e) {
    say(std::string("Hermes .env parse failed: ") + e.what());
    return env;
  }
  for (const auto& raw : lines) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    // Lines without '=', or with '=' as the first character, are skipped. A later duplicate name
    // overwrites an earlier one.
    if (equals <= 0) continue;
    QString name = line.left(equals).trimmed();
    // An "export " prefix is dropped, so `export KEY=v` is stored under KEY.
    if (name.startsWith(QLatin1String("export "))) name = name.mid(7).trimmed();
    env[name.toStdString()] = stripQ(line.mid(equals + 1)).toStdString();
  }
  return env;
}

HermesModelYamlFields readHermesModelYamlFields(const QString& path) {
  HermesModelYamlFields fields;
  if (!QFileInfo::exists(path)) return fields;
  QStringList lines;
  try {
    lines = readUtf8Lines(path);
  } catch (const std::exception& e) {
    say(std::string("Hermes model YAML parse failed: ") + e.what());
    return fields;
  }
  auto blankOrComment = [](const QString& line) {
    const QString t = line.trimmed();
    return t.isEmpty() || t.startsWith(QLatin1Char('#'));
  };
  auto indented = [](const QString& line) {
    return line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t'));
  };
  // Finds the first top-level line, not indented and not a comment, that starts with "model:". An
  // indented "model:" under another key is ignored.
  qsizetype start = -1;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    if (blankOrComment(line) || indented(line)) continue;
    if (leftTrimmed(line).startsWith(QLatin1String("model:"))) {
      start = i;
      break;
    }
  }
  if (start < 0) return fields;

  // An inline value, as in `model: m1`, is the default model and ends the parse. Otherwise the
  // indented block below is read.
  const QString rest = leftTrimmed(lines[start]).mid(6).trimmed();
  if (!rest.isEmpty() && !rest.startsWith(QLatin1Char('#'))) {
    fields.defaultModel = stripQ(rest).toStdString();
    return fields;
  }
  static const QRegularExpression field(QStringLiteral("^(default|provider|base_url|api_key):\\s*(.*)$"));
  for (qsizetype i = start + 1; i < lines.size(); ++i) {
    const QString& line = lines[i];
    if (blankOrComment(line)) continue;
    // The first non-blank line that is not indented closes the block. Lines that match none of the
    // four fields are skipped, and for a repeated field the last one wins.
    if (!indented(line)) break;
    const auto match = field.match(leftTrimmed(line));
    if (!match.hasMatch()) continue;
    const std::string value = stripQ(match.captured(2)).toStdString();
    const QString name = match.captured(1);
    if (name == QLatin1String("default")) fields.defaultModel = value;
    else if (name == QLatin1String("provider")) fields.provider = value;
    else if (name == QLatin1String("base_url")) fields.baseUrl = value;
    else fields.apiKey = value;
  }
  return fields;
}

std::optional<std::string> readHermesConfigYamlModel(const QString& path) {
  const auto fields = readHermesModelYamlFields(path);
  // A blank or missing default gives none; any other value is returned trimmed.
  if (isBlankText(fields.defaultModel)) return std::nullopt;
  return trimmedQ(*fields.defaultModel).toStdString();
}

bool hermesEnvValueNonEmpty(const std::optional<std::string>& value) { return !isBlankText(value); }

// Checked in this order: HERMES_INFERENCE_PROVIDER by substring ("openai-codex" gives openAi),
// then which pair has any non-blank value, OPENROUTER_ before OPENAI_. With nothing set, the
// OPENROUTER_ names are used.
HermesRelayEnvKind detectHermesRelayWriteTarget(const HermesDotEnv& env) {
  const QString provider =
      QString::fromStdString(valueOf(env, "HERMES_INFERENCE_PROVIDER").value_or(std::string())).trimmed().toLower();
  if (provider.contains(QLatin1String("openrouter"))) return HermesRelayEnvKind::openRouter;
  if (provider.contains(QLatin1String("openai")) || provider.contains(QLatin1String("codex")) ||
      provider.contains(QLatin1String("ai-gateway")))
    return HermesRelayEnvKind::openAi;
  if (hermesEnvValueNonEmpty(valueOf(env, "OPENROUTER_API_KEY")) ||
      hermesEnvValueNonEmpty(valueOf(env, "OPENROUTER_BASE_URL")))
    return HermesRelayEnvKind::openRouter;
  if (hermesEnvValueNonEmpty(valueOf(env, "OPENAI_API_KEY")) || hermesEnvValueNonEmpty(valueOf(env, "OPENAI_BASE_URL")))
    return HermesRelayEnvKind::openAi;
  return HermesRelayEnvKind::openRouter;
}

std::vector<std::string> hermesRelayBaseUrlRetryCandidates(std::string_view endpoint) {
  QStringList candidates;
  // Keeps the order in which candidates are first seen and drops blanks and exact duplicates.
  auto add = [&](const QString& candidate) {
    if (!candidate.trimmed().isEmpty() && !candidates.contains(candidate)) candidates.push_back(candidate);
  };
  const QString e = QString::fromUtf8(endpoint.data(), static_cast<qsizetype>(endpoint.size())).trimmed();
  QString t = e;
  while (t.endsWith(QLatin1Char('/'))) t.chop(1);
  const bool endsInV1 = t.endsWith(QLatin1String("/v1"));
  add(e);
  add(t);
  add(endsInV1 ? t : t + QStringLiteral("/v1"));
  add(endsInV1 ? t.left(t.size() - 3) : t);
  const QUrl url(t);
  if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty() &&
      !url.path().contains(QLatin1String("api"))) {
    QString host = url.host();
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    QString origin = url.scheme() + QStringLiteral("://") + host;
    if (url.port() != -1 && url.port() != defaultPort(url.scheme())) origin += QLatin1Char(':') + QString::number(url.port());
    add(origin + QStringLiteral("/api/v1"));
  }
  // Iterates over a copy because add appends to candidates. For hosts on the service, each
  // candidate's www-toggled twin is appended after all the others.
  const QStringList gathered = candidates;
  for (const auto& candidate : gathered) {
    const QUrl parsed(candidate);
    if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty()) continue;
    if (onServiceHost(parsed.host())) add(toggledWww(candidate));
  }
  std::vector<std::string> out;
  for (const auto& candidate : candidates) out.push_back(candidate.toStdString());
  return out;
}

QStringList hermesPathPrefixCandidates(const QString& home) {
  return {QStringLiteral("/usr/local/bin"),      QStringLiteral("/usr/local/sbin"),
          home + QStringLiteral("/.local/bin"),  home + QStringLiteral("/.npm-global/bin"),
          home + QStringLiteral("/.cargo/bin"),  home + QStringLiteral("/.volta/bin"),
          QStringLiteral("/snap/bin")};
}

// Stops at the first path for which visit returns true. The order is the fixed paths, then nvm
// versions after sortPathsDescending, then fnm versions in listing order, then the conda-style
// roots.
void hermesAbsoluteExecutableCandidates(const QString& home, const std::function<bool(const QString&)>& visit) {
  const QStringList fixed{QStringLiteral("/usr/local/bin/hermes"),
                          home + QStringLiteral("/.local/bin/hermes"),
                          home + QStringLiteral("/.npm-global/bin/hermes"),
                          home + QStringLiteral("/.cargo/bin/hermes"),
                          home + QStringLiteral("/.volta/bin/hermes"),
                          home + QStringLiteral("/.pyenv/shims/hermes")};
  for (const auto& candidate : fixed)
    if (visit(candidate)) return;

  const QString nvm = home + QStringLiteral("/.nvm/versions/node");
  if (QFileInfo(nvm).isDir()) {
    QStringList versions = listSubfolders(nvm, false).folders;
    sortPathsDescending(versions);
    for (const auto& version : versions)
      if (visit(version + QStringLiteral("/bin/hermes"))) return;
  }

  const QString fnm = home + QStringLiteral("/.fnm/node-versions");
  if (QFileInfo(fnm).isDir()) {
    const FolderListing listing = listSubfolders(fnm, false);
    for (const auto& version : listing.folders)
      if (visit(version + QStringLiteral("/installation/bin/hermes"))) return;
    // A listing error is logged after the folders that were listed have been tried.
    if (listing.error) say("fnm scan for hermes: " + *listing.error);
  }

  for (const char* conda : {"/miniconda3", "/anaconda3", "/mambaforge", "/miniforge3", "/micromamba"})
    if (visit(home + QLatin1String(conda) + QStringLiteral("/bin/hermes"))) return;
}

HermesIntegration::HermesIntegration(ToolIntegrationDeps deps) : deps_(std::move(deps)) {}

// An injected home takes precedence over the process-wide resolved home.
QString HermesIntegration::home() const { return deps_.home ? deps_.home() : DesktopUserHome::Resolve(); }
QString HermesIntegration::configYamlPath() const { return home() + QStringLiteral("/.hermes/config.yaml"); }
QString HermesIntegration::defaultDotEnvPath() const { return home() + QStringLiteral("/.hermes/.env"); }

QCoro::Task<void> HermesIntegration::pause(std::chrono::milliseconds ms) const {
  // An injected pause replaces the real delay, so the polling loops can run without waiting.
  if (deps_.pause) {
    auto wait = deps_.pause(ms);
    co_await std::move(wait);
  } else {
    co_await delay(ms);
  }
}

QCoro::Task<ToolConfigResult> HermesIntegration::detect(ToolDefinition definition, std::string serviceBaseUrl,
                                                        std::vector<std::string> gatewayUrls) {
  auto search = findBinary();
  const std::optional<QString> program = co_await std::move(search);
  auto envPathRun = dotEnvPathForBinary(program);
  // The .env path reported by the binary is used when the binary is found and answers. Otherwise
  // it is ~/.hermes/.env.
  const QString envPath = (co_await std::move(envPathRun)).value_or(defaultDotEnvPath());

  ToolConfigResult result;
  result.definition = definition;
  // The tool counts as not installed only when both the ~/.hermes folder and the binary are
  // missing.
  if (!QFileInfo(home() + QStringLiteral("/.hermes")).isDir() && !program) {
    result.state = ToolConfigState::notInstalled;
    co_return result;
  }

  const HermesDotEnv env = readHermesDotEnvMap(envPath);
  const QString yamlPath = configYamlPath();
  const HermesModelYamlFields yaml = readHermesModelYamlFields(yamlPath);
  std::optional<std::string> model = valueOf(env, "HERMES_MODEL");
  // A default model in config.yaml overrides HERMES_MODEL from .env.
  if (auto yamlModel = readHermesConfigYamlModel(yamlPath)) model = yamlModel;

  struct Pair {
    ToolConfigResult result;
    bool managed = false;
  };
  auto tryPair = [&](std::optional<std::string> key, std::optional<std::string> url,
                     QString path) -> QCoro::Task<std::optional<Pair>> {
    // A pair with both key and URL blank is skipped. Otherwise the gateway check decides managed
    // or third party, and the result records the URL, the key suffix, the model and the file the
    // pair came from.
    if (isBlankText(key) && isBlankText(url)) co_return std::nullopt;
    auto test = keyAndEndpointManaged(deps_.gateway, key, url, gatewayUrls, serviceBaseUrl, deps_.productionDomain);
    Pair pair;
    pair.managed = co_await std::move(test);
    pair.result.definition = definition;
    pair.result.state = pair.managed ? ToolConfigState::managed : ToolConfigState::thirdParty;
    pair.result.endpoint = url;
    pair.result.apiKeySuffix = keySuffix(key);
    pair.result.model = model;
    pair.result.configFilePath = path.toStdString();
    co_return pair;
  };

  std::optional<Pair> y;
  // The config.yaml pair is considered when its provider is "custom" or when its base URL or key
  // is set.
  if (trimmedQ(yaml.provider.value_or(std::string())).toLower() == QLatin1String("custom") ||
      !isBlankText(yaml.baseUrl) || !isBlankText(yaml.apiKey)) {
    auto pair = tryPair(yaml.apiKey, yaml.baseUrl, yamlPath);
    y = co_await std::move(pair);
  }
  // The first managed pair wins, in the order config.yaml, OPENROUTER_, OPENAI_. Later pairs are
  // not checked once one is managed.
  if (y && y->managed) co_return y->result;

  auto openRouterPair = tryPair(valueOf(env, "OPENROUTER_API_KEY"), valueOf(env, "OPENROUTER_BASE_URL"), envPath);
  const std::optional<Pair> r = co_await std::move(openRouterPair);
  if (r && r->managed) co_return r->result;

  auto openAiPair = tryPair(valueOf(env, "OPENAI_API_KEY"), valueOf(env, "OPENAI_BASE_URL"), envPath);
  const std::optional<Pair> a = co_await std::move(openAiPair);
  if (a && a->managed) co_return a->result;

  auto relayLike = [&](const std::optional<std::string>& url) {
    return urlLooksLikeVexMoraRelay(url, serviceBaseUrl, gatewayUrls, deps_.productionDomain);
  };
  // When no pair is managed, a pair whose URL looks like the relay is preferred over a rival whose
  // URL does not. Otherwise the first pair present wins, in the same order.
  if (y && a && relayLike(yaml.baseUrl) && !relayLike(a->result.endpoint)) co_return y->result;
  if (r && a && relayLike(a->result.endpoint) && !relayLike(r->result.endpoint)) co_return a->result;
  if (y) co_return y->result;
  if (r) co_return r->result;
  if (a) co_return a->result;

  // No pair was found, so the result is not configured, with the model and the .env path.
  result.state = ToolConfigState::notConfigured;
  result.model = model;
  result.configFilePath = envPath.toStdString();
  co_return result;
}

QCoro::Task<bool> HermesIntegration::writeConfig(std::string endpoint, std::string apiKey,
                                                 std::optional<std::string> defaultModel,
                                                 HermesWriteProgress progress) {
  // The folder is created first, even if the binary then turns out to be missing.
  ensureFolder(home() + QStringLiteral("/.hermes"));
  auto search = findBinary();
  const std::optional<QString> program = co_await std::move(search);
  if (!program) {
    say("hermes binary not found; cannot run hermes config set");
    co_return false;
  }
  const QString yamlPath = configYamlPath();
  auto envPathRun = dotEnvPathForBinary(program);
  const QString envPath = (co_await std::move(envPathRun)).value_or(defaultDotEnvPath());

  // The custom-provider path runs first. If any of its steps fails, the relay variables are
  // written instead, and their names follow what the existing .env already uses.
  auto custom = writeCustomProvider(apiKey, *program, defaultModel, endpoint, progress, yamlPath);
  if (!co_await std::move(custom)) {
    say("Hermes model.provider=custom path failed; falling back to OPENROUTER_/OPENAI_ env vars");
    const HermesRelayEnvNames names = hermesRelayEnvNames(detectHermesRelayWriteTarget(readHermesDotEnvMap(envPath)));
    report(progress, 1, kHermesStepRelayApiKey);
    auto setKey = cliConfigSet(*program, names.apiKey, apiKey);
    if (!co_await std::move(setKey)) co_return false;
    report(progress, 2, kHermesStepRelayBaseUrl);
    auto align = ensureRelayBaseUrlMatchesApp(*program, envPath, names.baseUrl, endpoint);
    if (!co_await std::move(align)) co_return false;
    report(progress, 3, kHermesStepDefaultModel);
    auto model = setDefaultModel(*program, defaultModel);
    if (!co_await std::move(model)) co_return false;
  }
  // The config check runs only on success. Its outcome is only logged and never changes the
  // returned true.
  auto check = configCheckBestEffort(*program);
  co_await std::move(check);
  co_return true;
}

QCoro::Task<bool> HermesIntegration::writeCustomProvider(std::string apiKey, QString program,
                                                         std::optional<std::string> defaultModel, std::string endpoint,
                                                         HermesWriteProgress progress, QString configYamlPath) {
  // Steps 1 to 3 mirror the fallback's step numbers, so progress restarts at 1 when the fallback
  // takes over.
  report(progress, 1, kHermesStepCustomProvider);
  auto setProvider = cliConfigSet(program, "model.provider", "custom");
  if (!co_await std::move(setProvider)) co_return false;
  auto setKey = cliConfigSet(program, "model.api_key", apiKey);
  if (!co_await std::move(setKey)) co_return false;
  report(progress, 2, kHermesStepModelBaseUrl);
  auto align = ensureModelBaseUrlMatchesApp(program, endpoint, configYamlPath);
  if (!co_await std::move(align)) co_return false;
  report(progress, 3, kHermesStepDefaultModel);
  auto model = setDefaultModel(program, defaultModel);
  co_return co_await std::move(model);
}

QCoro::Task<bool> HermesIntegration::setDefaultModel(QString program, std::optional<std::string> defaultModel) {
  const std::string model = trimmedQ(defaultModel.value_or(std::string())).toStdString();
  // A blank model counts as success without any call. model.default is tried before the plain
  // model key.
  if (model.empty()) co_return true;
  auto primary = cliConfigSet(program, "model.default", model);
  if (co_await std::move(primary)) co_return true;
  auto plain = cliConfigSet(program, "model", model);
  co_return co_await std::move(plain);
}

QCoro::Task<bool> HermesIntegration::ensureModelBaseUrlMatchesApp(QString program, std::string endpoint,
                                                                  QString configYamlPath) {
  // Each candidate spelling is set in turn. Success is judged by the base URL in config.yaml
  // matching the app endpoint, not by the exit code alone. A failed set skips polling for that
  // candidate.
  for (const auto& candidate : hermesRelayBaseUrlRetryCandidates(endpoint)) {
    auto set = cliConfigSet(program, "model.base_url", candidate);
    if (!co_await std::move(set)) continue;
    for (int poll = 0; poll < kModelBaseUrlPolls; ++poll) {
      auto wait = pause(kPollInterval);
      co_await std::move(wait);
      if (diskMatches(readHermesModelYamlFields(configYamlPath).baseUrl, endpoint)) {
        say("Hermes model.base_url aligned via CLI (matches app endpoint).");
        co_return true;
      }
    }
  }
  // A final read catches a write that reached the disk only after the last poll.
  const auto disk = readHermesModelYamlFields(configYamlPath).baseUrl;
  if (diskMatches(disk, endpoint)) co_return true;
  say("Hermes model.base_url could not be aligned; disk=\"" + disk.value_or(std::string()) + "\" want=\"" + endpoint +
      "\"");
  co_return false;
}

QCoro::Task<bool> HermesIntegration::ensureRelayBaseUrlMatchesApp(QString program, QString dotEnvPath,
                                                                  std::string keyName, std::string endpoint) {
  // Same retry and poll scheme as for config.yaml, but against the named variable in the .env
  // file.
  for (const auto& candidate : hermesRelayBaseUrlRetryCandidates(endpoint)) {
    auto set = cliConfigSet(program, keyName, candidate);
    if (!co_await std::move(set)) continue;
    for (int poll = 0; poll < kRelayBaseUrlPolls; ++poll) {
      auto wait = pause(kPollInterval);
      co_await std::move(wait);
      if (diskMatches(valueOf(readHermesDotEnvMap(dotEnvPath), keyName), endpoint)) {
        say("Hermes " + keyName + " aligned via CLI (candidate ok for app endpoint).");
        co_return true;
      }
    }
  }
  const auto disk = valueOf(readHermesDotEnvMap(dotEnvPath), keyName);
  if (diskMatches(disk, endpoint)) co_return true;
  say("Hermes " + keyName + " could not be aligned; disk=\"" + disk.value_or(std::string()) + "\" want=\"" + endpoint +
      "\"");
  co_return false;
}

QCoro::Task<bool> HermesIntegration::cliConfigSet(QString program, std::string key, std::string value) {
  // The value of an api_key setting is passed to the logger as the secret to mask in both failure
  // lines.
  const std::string secret = carriesKey(key) ? value : std::string();
  auto run = runProgram(deps_.runner, program,
                        QStringList{QStringLiteral("config"), QStringLiteral("set"), QString::fromStdString(key),
                                    QString::fromStdString(value)},
                        deps_.limits.write);
  const ProcessResult result = co_await std::move(run);
  // A run that did not finish logs its error and fails. A non-zero exit logs the exit code and
  // both output streams.
  if (!result.finished()) {
    say("hermes config set " + key + " exception: " + result.error.toStdString(), secret);
    co_return false;
  }
  if (result.exitCode == 0) co_return true;
  say("hermes config set " + key + " exit=" + std::to_string(result.exitCode) +
          " stderr=" + result.standardError.trimmed().toStdString() +
          " stdout=" + result.standardOutput.trimmed().toStdString(),
      secret);
  co_return false;
}

QCoro::Task<void> HermesIntegration::configCheckBestEffort(QString program) {
  // Uses the write time limit, like the config set calls.
  auto run = runProgram(deps_.runner, program, QStringList{QStringLiteral("config"), QStringLiteral("check")},
                        deps_.limits.write);
  const ProcessResult result = co_await std::move(run);
  if (!result.finished()) {
    say("hermes config check exception: " + result.error.toStdString());
  } else if (result.exitCode != 0) {
    say("hermes config check exit=" + std::to_string(result.exitCode) +
        " stderr=" + result.standardError.trimmed().toStdString() +
        " stdout=" + result.standardOutput.trimmed().toStdString());
  }
}

QCoro::Task<std::optional<QString>> HermesIntegration::dotEnvPathForBinary(std::optional<QString> program) {
  // A missing or empty program, a run that did not finish, a non-zero exit or empty output all
  // yield none, so callers fall back to ~/.hermes/.env.
  if (!program || program->isEmpty()) co_return std::nullopt;
  auto run = runProgram(deps_.runner, *program, QStringList{QStringLiteral("config"), QStringLiteral("env-path")},
                        deps_.limits.lookup);
  const ProcessResult result = co_await std::move(run);
  if (!result.finished()) {
    say("hermes config env-path failed: " + result.error.toStdString());
    co_return std::nullopt;
  }
  const QString path = result.standardOutput.trimmed();
  if (result.exitCode != 0 || path.isEmpty()) co_return std::nullopt;
  co_return path;
}

QCoro::Task<std::optional<QString>> HermesIntegration::whichHermes(QProcessEnvironment environment) {
  // The lookup runs in the given environment, so its PATH decides what is found. Failures are
  // logged through say.
  auto lookup = whichProgram(deps_.runner, QStringLiteral("hermes"), deps_.limits.lookup, std::move(environment),
                             "which hermes failed: ", [](const std::string& line) { say(line); });
  auto found = co_await std::move(lookup);
  co_return found;
}

QCoro::Task<std::optional<QString>> HermesIntegration::pathFromLoginShell() {
  const QStringList shells{QStringLiteral("/bin/zsh"), QStringLiteral("/bin/bash")};
  // zsh and then bash run as login shells, so their profile PATH applies. Only the first
  // non-blank, non-comment output line is checked. If it is not an existing program, the next
  // shell is tried.
  for (const QString& shell : shells) {
    auto run = runProgram(deps_.runner, shell, QStringList{QStringLiteral("-lc"), QStringLiteral("command -v hermes")},
                          deps_.limits.lookup);
    const ProcessResult result = co_await std::move(run);
    if (!result.finished()) {
      say("login-shell hermes lookup (" + shell.toStdString() + "): " + result.error.toStdString());
      continue;
    }
    if (result.exitCode != 0) continue;
    for (const auto& raw : result.standardOutput.split(QLatin1Char('\n'))) {
      const QString line = raw.trimmed();
      if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
      try {
        // An exception from the file check is logged and ends this shell's attempt.
        if (programFileExists(line)) co_return line;
      } catch (const std::exception& e) {
        say("login-shell hermes lookup (" + shell.toStdString() + "): " + e.what());
      }
      break;
    }
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> HermesIntegration::findBinary() {
  const QString h = home();
  // PATH is extended with common user install folders before `which` runs. Each later stage runs
  // only when the earlier ones found nothing.
  auto which = whichHermes(envWithPrependedPath(hermesPathPrefixCandidates(h)));
  if (auto found = co_await std::move(which)) co_return found;
  auto shell = pathFromLoginShell();
  if (auto found = co_await std::move(shell)) co_return found;
  std::optional<QString> hit;
  // The first existing candidate is recorded, and returning true stops the scan.
  hermesAbsoluteExecutableCandidates(h, [&](const QString& candidate) {
    if (!programFileExists(candidate)) return false;
    hit = candidate;
    return true;
  });
  co_return hit;
}

HermesToolWriter::HermesToolWriter(std::shared_ptr<HermesIntegration> integration)
    : integration_(std::move(integration)) {}

QCoro::Task<void> HermesToolWriter::write(ToolWriteTarget target) {
  // The shared pointer is copied into the coroutine frame, so the integration lives as long as the
  // suspended call.
  auto integration = integration_;
  auto write = integration->writeConfig(target.endpoint, target.apiKey, target.defaultModel, target.progress);
  // A false result from writeConfig is turned into an exception.
  if (!co_await std::move(write)) throw std::runtime_error("hermes config set did not complete");
}

HermesToolDetector::HermesToolDetector(std::shared_ptr<HermesIntegration> integration)
    : integration_(std::move(integration)) {}

QCoro::Task<ToolConfigResult> HermesToolDetector::detect(ToolDefinition definition, DetectionRequest request) {
  auto integration = integration_;
  // The detection request's local proxy URLs serve as the gateway URLs when pairs are checked.
  auto detection = integration->detect(std::move(definition), request.serviceBaseUrl, request.localProxyUrls);
  ToolConfigResult result = co_await std::move(detection);
  co_return result;
}

}  // namespace vexmora::tool_config
