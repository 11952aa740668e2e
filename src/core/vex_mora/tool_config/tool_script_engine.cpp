/*
 * Runs a tool definition's bash script for one of three actions, after its signature has been
 * checked. Each action builds a QORVEL_* environment and calls executeShellScript. That step
 * verifies the signature, writes the script into a fresh private temporary folder with an
 * exclusive create, runs it with /bin/bash through the ProcessRunner under the action's timeout,
 * then removes the folder. Failures are masked, logged, reported, and turned into nothing, which
 * each action maps to its own result. The only state shared between engines is the name generator,
 * which a mutex serializes.
 */
#include "core/vex_mora/tool_config/tool_script_engine.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <boost/json.hpp>

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <unistd.h>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/tool_config/console_masking.h"
#include "core/vex_mora/tool_config/desktop_user_home.h"
#include "core/vex_mora/tool_config/script_signature.h"
#include "core/vex_mora/tool_config/tool_engine_ports.h"

namespace vexmora::tool_config {
namespace {

// kDomain is the domain passed to the bug reporter for every report made here.
constexpr char kTag[] = "ToolScriptEngine";
constexpr char kDomain[] = "toolDetect";

std::string trimmed(const QString& text) { return text.trimmed().toStdString(); }
// Makes an empty stream visible in diagnostic lines.
std::string orEmptyMark(const std::string& text) { return text.empty() ? "<empty>" : text; }

// A plain generator for file names only; the private folder is what keeps runs apart safely.
std::mt19937& tempNameRng() {
  // The generator is seeded once per process and shared by every engine; rngMutex serializes
  // access because std::mt19937 is not thread-safe.
  static std::mt19937 rng(std::random_device{}());
  return rng;
}
std::mutex rngMutex;

// Lower-case base 36: 35 gives "z" and 36 gives "10".
QString base36(quint64 n) { return QString::number(n, 36).toLower(); }

bool writeExclusive(const QString& path, const std::string& text, QString* error) {
  const QByteArray native = QFile::encodeName(path);
  // O_EXCL makes the create fail if the name already exists, and O_NOFOLLOW makes it fail on a
  // symlink; the file is owner-only (0600) from the start.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = QStringLiteral("cannot create script file: ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  size_t written = 0;
  // write may store fewer bytes than asked, so the loop resumes at the offset reached; an EINTR
  // interruption retries the same chunk.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = QStringLiteral("cannot write script file: ") + QString::fromLocal8Bit(std::strerror(errno));
      ::close(fd);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // A failed flush or a failed close also counts as a failed write.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    *error = QStringLiteral("cannot flush script file: ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  return true;
}

// A missing or null member gives nothing; any other non-string throws, and detect's handler
// catches that and rejects the whole answer.
std::optional<std::string> optionalStringMember(const boost::json::object& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string())
    throw std::runtime_error("member \"" + std::string(name) + "\" is not a string");
  return std::string(it->value().get_string());
}

}  // namespace

ToolScriptEngine::ToolScriptEngine(std::shared_ptr<ProcessRunner> runner, std::shared_ptr<ToolBugReporter> reporter,
                                   ToolScriptEngineOptions options)
    : runner_(std::move(runner)), reporter_(std::move(reporter)), options_(std::move(options)) {}

// The home hook in the options takes precedence; without it, the home is resolved again on every
// call.
QString ToolScriptEngine::home() const { return options_.home ? options_.home() : DesktopUserHome::Resolve(); }

QProcessEnvironment ToolScriptEngine::buildEnvironment(const EnvironmentValues& values, const QString& home) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  // Keys are trimmed, and empty or repeated keys are dropped in first-seen order; for example ["
  // a", "b", "a", ""] gives "a\nb".
  for (const auto& raw : values.registeredSkKeys) {
    const std::string key = QString::fromStdString(raw).trimmed().toStdString();
    if (key.empty() || !seen.insert(key).second) continue;
    keys.push_back(key);
  }
  std::string joined;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) joined += '\n';
    joined += keys[i];
  }
  // Starting from the app's environment means PATH and the other variables are inherited; the
  // QORVEL_* names are written over any existing values.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  auto set = [&env](const char* name, const std::string& value) {
    env.insert(QString::fromLatin1(name), QString::fromStdString(value));
  };
  set("QORVEL_ACTION", values.action);
  set("QORVEL_ENDPOINT", values.endpoint);
  set("QORVEL_API_KEY", values.apiKey);
  set("QORVEL_MODEL", values.model);
  set("QORVEL_ORIGIN", values.origin);
  env.insert(QStringLiteral("QORVEL_HOME"), home);
  set("QORVEL_LOCAL_PROXY_PORT", values.localProxyPort);
  set("QORVEL_PLATFORM", kScriptPlatform);
  set("QORVEL_REGISTERED_SK_KEYS", joined);
  return env;
}

QString ToolScriptEngine::uniqueTempBasename() {
  quint64 random;
  {
    std::lock_guard lock(rngMutex);
    // The lock is held only for the single draw.
    random = std::uniform_int_distribution<quint64>(0, 2147483646)(tempNameRng());
  }
  // Milliseconds are scaled to microseconds, so the value always ends in 000; for example 5 ms
  // gives 5000.
  const qint64 micros = QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000;
  return QStringLiteral("qorvel_tool_script_%1_%2_%3")
      .arg(micros)
      .arg(QCoreApplication::applicationPid())
      .arg(base36(random));
}

QCoro::Task<std::optional<ProcessResult>> ToolScriptEngine::executeShellScript(ToolDefinition definition,
                                                                               QProcessEnvironment environment,
                                                                               std::chrono::milliseconds timeout) {
  // Local copies of the shared pointers keep the runner and the reporter alive for the whole
  // coroutine, across the co_await.
  auto runner = runner_;
  auto reporter = reporter_;
  const std::string script = definition.script.value_or("");

  // Nothing reaches the disk before the signature is known to be the service's.
  const auto check = verifyScriptSignature(script, definition.scriptSignature.value_or(""),
                                           options_.verifyKey ? options_.verifyKey() : std::string());
  if (check != ScriptSignatureCheck::valid) {
    diag(kTag, "Script refused for " + definition.id + ": " + std::string(scriptSignatureCheckText(check)));
    co_return std::nullopt;
  }

  // Service keys are masked before the text is logged or reported; the reporter is optional.
  auto fail = [&](const QString& error) {
    const std::string text = maskServiceKeys(error.toStdString());
    diag(kTag, "Script execution failed: " + text);
    if (reporter) reporter->report(kDomain, text, "executeShellScript");
  };

  // A private folder (0700) of its own: no other user can see, swap or pre-create the file.
  QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/qorvel_tool_script_XXXXXX"));
  if (!folder.isValid()) {
    fail(QStringLiteral("cannot create private folder: ") + folder.errorString());
    co_return std::nullopt;
  }
  // The basename only has to be unique within the new folder.
  const QString path = folder.filePath(uniqueTempBasename() + QStringLiteral(".sh"));
  QString error;
  if (!writeExclusive(path, script, &error)) {
    fail(error);
    co_return std::nullopt;
  }

  ProcessRequest request;
  // The script's path is passed to bash as an argument, so the file does not need execute
  // permission.
  request.program = QStringLiteral("/bin/bash");
  request.arguments = {path};
  request.environment = std::move(environment);
  request.timeout = timeout;
  ProcessResult result = co_await runner->run(std::move(request));
  // The folder is removed as soon as the run returns, before its outcome is examined.
  folder.remove();
  // A script ended by a signal still answers, with a failing exit code.
  if (!result.started || result.timedOut) {
    // A failure without an error text still produces a message.
    fail(result.error.isEmpty() ? QStringLiteral("script did not finish") : result.error);
    co_return std::nullopt;
  }
  co_return result;
}

QCoro::Task<std::optional<ToolConfigResult>> ToolScriptEngine::detect(ToolDefinition definition,
                                                                      std::optional<std::string> localProxyPort,
                                                                      std::vector<std::string> registeredKeys,
                                                                      std::string serviceBaseUrl) {
  // Without a script, nothing is run and no environment is built.
  if (!definition.hasScript()) co_return std::nullopt;
  EnvironmentValues values;
  values.action = "detect";
  values.localProxyPort = localProxyPort.value_or("");
  // Only detect fills QORVEL_ORIGIN and the registered keys; write and restart leave them empty.
  values.origin = serviceBaseUrl;
  values.registeredSkKeys = std::move(registeredKeys);
  auto env = buildEnvironment(values, home());
  auto run = co_await executeShellScript(definition, std::move(env), options_.limits.detect);
  const std::string& id = definition.id;
  if (!run) {
    diag(kTag, "detect for " + id + ": script execution returned null (see prior error)");
    co_return std::nullopt;
  }
  // Blank lines are dropped and only the last non-blank line is parsed, so a script may print log
  // lines before its answer.
  std::vector<QString> lines;
  for (const QString& line : run->standardOutput.split(QLatin1Char('\n')))
    if (!line.trimmed().isEmpty()) lines.push_back(line);
  const std::string code = std::to_string(run->exitCode);
  const std::string err = orEmptyMark(maskServiceKeys(trimmed(run->standardError)));
  // A non-zero exit is logged but does not reject the answer: exit 1 with a last line of
  // {"state":"configured"} still yields a result.
  if (run->exitCode != 0) {
    diag(kTag, "detect for " + id + " exit=" + code + "\n  stdout: " +
                   orEmptyMark(maskServiceKeys(trimmed(run->standardOutput))) + "\n  stderr: " + err);
  }
  if (lines.empty()) {
    diag(kTag, "detect for " + id + " produced no stdout (exit=" + code + ", stderr=" + err + ")");
    co_return std::nullopt;
  }
  const std::string raw = lines.back().toStdString();
  try {
    bool ok = false;
    // This parser reports failure through ok rather than by throwing, so a throw is raised here to
    // share the catch path.
    const boost::json::value decoded = json::parse(raw, &ok);
    if (!ok) throw std::runtime_error("FormatException: not valid JSON");
    if (!decoded.is_object()) {
      diag(kTag, "detect JSON for " + id + " is not an object. Raw: " + maskServiceKeys(raw));
      co_return std::nullopt;
    }
    const auto& obj = decoded.get_object();
    ToolConfigResult result;
    result.definition = definition;
    // A missing or null state counts as "notInstalled"; the other members simply stay empty.
    result.state = parseToolConfigState(optionalStringMember(obj, "state").value_or("notInstalled"));
    result.endpoint = optionalStringMember(obj, "endpoint");
    result.apiKeySuffix = optionalStringMember(obj, "apiKeySuffix");
    result.model = optionalStringMember(obj, "model");
    result.configFilePath = optionalStringMember(obj, "configFilePath");
    co_return result;
  } catch (const std::exception& e) {
    diag(kTag, "Failed to parse detect JSON for " + id + ": " + e.what() + "\nRaw: " + maskServiceKeys(raw));
    // Parse failures are also reported, with the context "detect.parseJson." followed by the tool
    // id.
    if (reporter_) reporter_->report(kDomain, e.what(), "detect.parseJson." + id);
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<bool>> ToolScriptEngine::write(std::string serviceKey, ToolDefinition definition,
                                                         std::string endpoint, std::optional<std::string> model,
                                                         std::optional<std::string> localProxyPort) {
  if (!definition.hasScript()) co_return std::nullopt;
  EnvironmentValues values;
  values.action = "write";
  values.apiKey = std::move(serviceKey);
  values.endpoint = std::move(endpoint);
  values.model = model.value_or("");
  values.localProxyPort = localProxyPort.value_or("");
  auto env = buildEnvironment(values, home());
  auto run = co_await executeShellScript(definition, std::move(env), options_.limits.write);
  // A failed or refused run gives false rather than nothing, so a caller can tell "tried and
  // failed" from "no script".
  if (!run) co_return false;
  if (run->exitCode == 0) co_return true;
  diag(kTag, "write script failed (exit " + std::to_string(run->exitCode) +
                 "): " + maskServiceKeys(run->standardError.toStdString()));
  co_return false;
}

QCoro::Task<std::optional<RestartResult>> ToolScriptEngine::restart(ToolDefinition definition) {
  if (!definition.hasScript()) co_return std::nullopt;
  EnvironmentValues values;
  values.action = "restart";
  auto env = buildEnvironment(values, home());
  auto run = co_await executeShellScript(definition, std::move(env), options_.limits.restart);
  // A failed run carries a fixed message; otherwise the message comes from stderr, then stdout,
  // then the exit code, so exit 3 with no output gives "exit code 3".
  if (!run) co_return RestartResult{false, std::string("script execution failed")};
  if (run->exitCode == 0) co_return RestartResult{true, std::nullopt};
  std::string message = trimmed(run->standardError);
  if (message.empty()) message = trimmed(run->standardOutput);
  if (message.empty()) message = "exit code " + std::to_string(run->exitCode);
  co_return RestartResult{false, message};
}

}  // namespace vexmora::tool_config
