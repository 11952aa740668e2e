/*
 * Helpers for running external tool programs: quoting text for bash, building an environment whose
 * PATH starts with extra folders, listing subfolders, sorting paths, testing that a program file
 * exists, masking secrets in output lines, and coroutines that run a program through a
 * ProcessRunner. runProgram is the base the others build on. whichProgram runs `which` through it
 * and then checks the printed path with programFileExists, so a stat error other than not-found is
 * reported through the caller's `say` callback instead of being read as absence.
 * keyAndEndpointManaged awaits the gateway's key check before it classifies the endpoint.
 */
#include "core/vex_mora/tool_config/tool_shell_env.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "core/diagnostics/diagnostics.h"
#include "core/vex_mora/tool_config/console_masking.h"
#include "core/vex_mora/tool_config/tool_detection_rules.h"

namespace vexmora::tool_config {

// Nothing inside a bash single-quoted word can escape a quote, so each quote closes the word, adds
// an escaped quote and reopens it; e.g. it's becomes 'it'\''s'.
std::string bashSingleQuotedString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

QProcessEnvironment envWithPrependedPath(const QStringList& folders, QProcessEnvironment base) {
  // Blank entries are dropped, but kept entries are not trimmed, so a folder with surrounding
  // spaces keeps them in PATH.
  QStringList kept;
  for (const auto& folder : folders)
    if (!folder.trimmed().isEmpty()) kept.push_back(folder);
  // With no usable folders the base environment comes back untouched, so PATH is neither rewritten
  // nor created.
  if (kept.isEmpty()) return base;
  const QString path = base.value(QStringLiteral("PATH"));
  QString prefixed = kept.join(QLatin1Char(':'));
  // An empty or unset PATH gets no trailing ':'; e.g. folders a and b over PATH /usr/bin give
  // a:b:/usr/bin, and with no PATH they give just a:b.
  if (!path.isEmpty()) prefixed += QLatin1Char(':') + path;
  base.insert(QStringLiteral("PATH"), prefixed);
  return base;
}

QProcessEnvironment envWithPrependedPath(const QStringList& folders) {
  return envWithPrependedPath(folders, QProcessEnvironment::systemEnvironment());
}

FolderListing listSubfolders(const QString& folder, bool followLinks) {
  namespace fs = std::filesystem;
  FolderListing listing;
  std::error_code ec;
  // The path goes through QFile::encodeName to reach the filesystem in the local 8-bit encoding.
  // The error_code overload reports a missing or unreadable folder in `listing.error` instead of
  // throwing.
  fs::directory_iterator it(fs::path(QFile::encodeName(folder).toStdString()), ec);
  if (ec) {
    listing.error = ec.message();
    return listing;
  }
  // increment(ec) is used instead of ++ so a failure in mid-listing does not throw; the loop stops
  // and keeps what it gathered, together with the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    const bool isLink = it->is_symlink(typeError);
    // is_directory follows links, so when followLinks is false a link to a folder is rejected by
    // the isLink test instead.
    const bool isFolder = it->is_directory(typeError);
    if (isFolder && (followLinks || !isLink)) listing.folders.push_back(QFile::decodeName(it->path().c_str()));
  }
  if (ec) listing.error = ec.message();
  return listing;
}

void sortPathsDescending(QStringList& paths) {
  // The reversed comparison gives plain descending lexicographic order on QString, not version
  // order.
  std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) { return b < a; });
}

bool programFileExists(const QString& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a file counts; a directory at the path answers
  // false.
  if (::stat(QFile::encodeName(path).constData(), &info) == 0) return !S_ISDIR(info.st_mode);
  const int error = errno;
  // Only these two errors mean nothing is there. Any other errno becomes an exception, so an
  // unreadable path is never taken for a missing program.
  if (error == ENOENT || error == ENOTDIR) return false;
  throw std::runtime_error("cannot test " + path.toStdString() + ": " + std::strerror(error));
}

std::string maskedLine(std::string_view line, std::string_view secret) {
  std::string out(line);
  if (!secret.empty()) {
    // Each occurrence of the secret is replaced by its masked form. The search resumes after the
    // inserted text, so a masked form that still contains the secret is not masked again.
    const std::string masked = maskSecret(secret, 8, 4);
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + masked.size()))
      out.replace(at, secret.size(), masked);
  }
  // Key-shaped tokens are masked after the explicit secret, and this step runs even when no secret
  // was given.
  return maskServiceKeys(out);
}

QString trimmedQ(const std::string& text) { return QString::fromStdString(text).trimmed(); }

bool isBlankText(const std::optional<std::string>& text) { return !text || trimmedQ(*text).isEmpty(); }

QCoro::Task<ProcessResult> runProgram(std::shared_ptr<ProcessRunner> runner, QString program, QStringList arguments,
                                      std::chrono::milliseconds timeout,
                                      std::optional<QProcessEnvironment> environment) {
  ProcessRequest request;
  request.program = std::move(program);
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.timeout = timeout;
  // A missing runner gives a result with its error text set instead of a null dereference, so
  // callers can treat it like any failed run.
  if (!runner) {
    ProcessResult none;
    none.error = QStringLiteral("no process runner");
    co_return none;
  }
  auto run = runner->run(std::move(request));
  ProcessResult result = co_await std::move(run);
  co_return result;
}

QCoro::Task<bool> keyAndEndpointManaged(std::shared_ptr<ToolGatewayInfo> gateway, std::optional<std::string> key,
                                        std::optional<std::string> endpoint, std::vector<std::string> gatewayUrls,
                                        std::string serviceBaseUrl, std::string productionDomain) {
  // A missing key and a key that trims to nothing both count as unmanaged, before the gateway is
  // asked.
  const std::string trimmedKey = key ? trimmedQ(*key).toStdString() : std::string();
  if (trimmedKey.empty() || !gateway) co_return false;
  auto registered = gateway->isVexMoraKeyRegistered(trimmedKey);
  // The registration check is awaited first; the endpoint is only classified for a registered key.
  if (!co_await std::move(registered)) co_return false;
  co_return isVexMoraEndpoint(endpoint, serviceBaseUrl, gatewayUrls, productionDomain) ||
      isLoopbackEndpoint(endpoint) || isPrivateLanEndpoint(endpoint);
}

}  // namespace vexmora::tool_config

namespace vexmora::tool_config {

QCoro::Task<std::optional<QString>> whichProgram(std::shared_ptr<ProcessRunner> runner, QString program,
                                                 std::chrono::milliseconds timeout,
                                                 std::optional<QProcessEnvironment> environment,
                                                 std::string failurePrefix, std::function<void(const std::string&)> say) {
  // The caller's timeout and environment are passed through, so a prepended PATH changes what
  // `which` finds.
  auto run = runProgram(std::move(runner), QStringLiteral("which"), QStringList{program}, timeout, std::move(environment));
  const ProcessResult result = co_await std::move(run);
  // A run that did not finish (no runner, time limit, start failure) is reported through `say`. A
  // non-zero exit below only means not found and is not reported.
  if (!result.finished()) {
    say(failurePrefix + result.error.toStdString());
    co_return std::nullopt;
  }
  const QString path = result.standardOutput.trimmed();
  if (result.exitCode != 0 || path.isEmpty()) co_return std::nullopt;
  try {
    // The printed path is checked on disk. A stat failure other than not-found is reported and
    // gives none instead of propagating.
    if (programFileExists(path)) co_return path;
  } catch (const std::exception& e) {
    say(failurePrefix + e.what());
  }
  co_return std::nullopt;
}

}  // namespace vexmora::tool_config
