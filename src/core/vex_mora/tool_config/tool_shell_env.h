#pragma once
// What the OpenClaw and Hermes Agent integrations share: shell words, a PATH with folders put
// in front, folder scans for installed versions, strict existence tests and the runs of the
// tools' own programs (always through the process runner, always with a time limit).
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vex_mora/tool_config/process_runner.h"
#include "core/vex_mora/tool_config/tool_engine_ports.h"

namespace vexmora::tool_config {

// The text as one single-quoted bash word: every "'" becomes "'\''".
std::string bashSingleQuotedString(std::string_view text);

// A copy of `base` whose PATH starts with the non-blank folders (untrimmed, in order).
QProcessEnvironment envWithPrependedPath(const QStringList& folders, QProcessEnvironment base);
// The same over the app's current environment.
QProcessEnvironment envWithPrependedPath(const QStringList& folders);

struct FolderListing {
  QStringList folders;
  std::optional<std::string> error;  // the listing stopped early; `folders` holds what came before
};
// Direct sub-folders of an existing folder in listing order; with followLinks a link to a
// folder counts as one.
FolderListing listSubfolders(const QString& folder, bool followLinks);
// Full paths in descending string order (v9.11.2 before v22.3.0: string order, not versions).
void sortPathsDescending(QStringList& paths);

// A file (or a link to one) is at the path. Not-found answers false; any other error of the
// operating system (a folder on the way that may not be read, a link loop) is thrown as
// std::runtime_error, so that a search stops instead of skipping what it cannot see.
bool programFileExists(const QString& path);

// The line with the given secret (when not empty) and every "sk-" key masked.
std::string maskedLine(std::string_view line, std::string_view secret = {});

QString trimmedQ(const std::string& text);
bool isBlankText(const std::optional<std::string>& text);

// The dependencies both integrations are built from.
struct ToolIntegrationDeps {
  std::shared_ptr<ProcessRunner> runner;
  // The gateway's key store for the managed test; none: no key counts as registered.
  std::shared_ptr<ToolGatewayInfo> gateway;
  ToolRunLimits limits;
  std::string productionDomain = kDefaultProductionDomain;
  // The user's home; DesktopUserHome::Resolve by default.
  std::function<QString()> home;
  // Awaitable pauses (polls, the gap between stop and start); delay() by default.
  std::function<QCoro::Task<void>(std::chrono::milliseconds)> pause;
};

// Runs a program and waits for its end (or its time limit); never throws.
QCoro::Task<ProcessResult> runProgram(std::shared_ptr<ProcessRunner> runner, QString program, QStringList arguments,
                                      std::chrono::milliseconds timeout,
                                      std::optional<QProcessEnvironment> environment = std::nullopt);

// `which <program>`: the path it prints when that file exists. Failures are handed to `say`
// behind `failurePrefix` and give none.
QCoro::Task<std::optional<QString>> whichProgram(std::shared_ptr<ProcessRunner> runner, QString program,
                                                 std::chrono::milliseconds timeout,
                                                 std::optional<QProcessEnvironment> environment,
                                                 std::string failurePrefix, std::function<void(const std::string&)> say);

// A registered (trimmed) key with an endpoint at the service, on this machine or on the
// private network.
QCoro::Task<bool> keyAndEndpointManaged(std::shared_ptr<ToolGatewayInfo> gateway, std::optional<std::string> key,
                                        std::optional<std::string> endpoint, std::vector<std::string> gatewayUrls,
                                        std::string serviceBaseUrl, std::string productionDomain);

}  // namespace vexmora::tool_config
