/*
 * Decides whether the app can reach each tool's config folder under the user's home. It asks a
 * platform channel only when HOME lies inside a sandbox container; outside one, access is assumed
 * and no folder is picked or granted. The Linux channel answers every query itself: picking and
 * access checks succeed, and the path is the resolved home plus the tool's marker folder.
 * ProbeHomeRelative combines a direct filesystem status with running /usr/bin/test -e, so a path
 * the external test sees but this process cannot stat counts as permission denied.
 */
#include "core/vex_mora/tool_config/macos_desktop_config_access.h"

#include <cerrno>
#include <filesystem>

#include "core/vex_mora/tool_config/desktop_user_home.h"

namespace vexmora::tool_config {

// Unknown methods throw not_implemented. A tool with no marker yields an invalid QVariant, which
// GetGrantedToolDirectoryPath turns into nullopt.
QCoro::Task<QVariant> LinuxToolConfigDirectoryChannel::invoke(QString method, QString toolId) {
  if (method == QLatin1String("pickToolConfigDirectory") || method == QLatin1String("hasToolConfigDirectoryAccess"))
    co_return QVariant(true);
  if (method == QLatin1String("getToolConfigDirectoryPath")) {
    auto marker = MacOsDesktopConfigAccess::HomeMarkerForTool(toolId);
    if (!marker) co_return QVariant();
    co_return QVariant(DesktopUserHome::Resolve() + QLatin1Char('/') + *marker);
  }
  throw PlatformChannelError("not_implemented", "unknown method " + method.toStdString());
}

MacOsDesktopConfigAccess::MacOsDesktopConfigAccess(std::shared_ptr<ToolConfigDirectoryChannel> channel,
                                                   std::shared_ptr<ProcessRunner> runner, ToolRunLimits limits)
    : channel_(std::move(channel)), runner_(std::move(runner)), limits_(limits) {}

bool MacOsDesktopConfigAccess::IsSandboxContainerHome() {
  return qEnvironmentVariable("HOME").contains(QLatin1String("/Library/Containers/"));
}

// Only these five tool ids have a dot-folder; for example "codex" gives ".codex", and any other id
// gives nothing.
std::optional<QString> MacOsDesktopConfigAccess::HomeMarkerForTool(const QString& toolId) {
  if (toolId == QLatin1String("openclaw")) return QStringLiteral(".openclaw");
  if (toolId == QLatin1String("claude_code")) return QStringLiteral(".claude");
  if (toolId == QLatin1String("codex")) return QStringLiteral(".codex");
  if (toolId == QLatin1String("gemini_cli")) return QStringLiteral(".gemini");
  if (toolId == QLatin1String("hermes_agent")) return QStringLiteral(".hermes");
  return std::nullopt;
}

// Channel errors are rethrown so callers can report them, while any other exception just means
// nothing was picked.
QCoro::Task<bool> MacOsDesktopConfigAccess::PickToolConfigDirectory(QString toolId) {
  if (!IsSandboxContainerHome()) co_return false;
  try {
    const QVariant answer = co_await channel_->invoke(QStringLiteral("pickToolConfigDirectory"), toolId);
    co_return answer.isValid() && answer.toBool();
  } catch (const PlatformChannelError&) {
    throw;
  } catch (...) {
    co_return false;
  }
}

// Unlike picking, every failure here, channel errors included, counts as no access.
QCoro::Task<bool> MacOsDesktopConfigAccess::HasToolConfigDirectoryAccess(QString toolId) {
  if (!IsSandboxContainerHome()) co_return true;
  try {
    const QVariant answer = co_await channel_->invoke(QStringLiteral("hasToolConfigDirectoryAccess"), toolId);
    co_return answer.isValid() && answer.toBool();
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<std::optional<QString>> MacOsDesktopConfigAccess::GetGrantedToolDirectoryPath(QString toolId) {
  if (!IsSandboxContainerHome()) co_return std::nullopt;
  try {
    const QVariant answer = co_await channel_->invoke(QStringLiteral("getToolConfigDirectoryPath"), toolId);
    if (!answer.isValid() || answer.isNull()) co_return std::nullopt;
    co_return answer.toString();
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<MacOsHomeProbeOutcome> MacOsDesktopConfigAccess::ProbeHomeRelative(QString relativePath) {
  const QString path = DesktopUserHome::Resolve() + QLatin1Char('/') + relativePath;
  std::error_code ec;
  const auto status = std::filesystem::status(path.toStdString(), ec);
  bool seen = false;
  // An error other than EPERM or EACCES leaves seen false, and the external test then decides.
  if (ec) {
    if (ec.value() == EPERM || ec.value() == EACCES) co_return MacOsHomeProbeOutcome::permissionDenied;
  } else {
    seen = status.type() != std::filesystem::file_type::not_found;
  }
  ProcessRequest request;
  request.program = QStringLiteral("/usr/bin/test");
  request.arguments = {QStringLiteral("-e"), path};
  request.timeout = limits_.lookup;
  const ProcessResult result = co_await runner_->run(std::move(request));
  // A timed-out or crashed test counts the same as a path that does not exist.
  const bool tested = result.finished() && result.exitCode == 0;
  // Here status reported not found or failed, yet test -e exits 0, so the path exists but this
  // process cannot see it.
  if (tested && !seen) co_return MacOsHomeProbeOutcome::permissionDenied;
  if (tested || seen) co_return MacOsHomeProbeOutcome::accessible;
  co_return MacOsHomeProbeOutcome::missing;
}

}  // namespace vexmora::tool_config
