#pragma once
// Folder access for the tools' hidden configuration folders. Only a sandboxed macOS build
// needs grants through the native channel "vex_mora/tool_config_directory_access"; on Linux
// the home is never a sandbox container, so no call reaches the channel and access is direct.
#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/vex_mora/tool_config/process_runner.h"

namespace vexmora::tool_config {

inline constexpr char kToolConfigDirectoryAccessChannel[] = "vex_mora/tool_config_directory_access";

// An error the native side answered with (its code, e.g. "wrong_directory", and message).
class PlatformChannelError : public std::runtime_error {
 public:
  PlatformChannelError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The native method channel. invoke() answers the method's value (a null QVariant for an
// empty answer) or throws: PlatformChannelError for the native side's own errors.
class ToolConfigDirectoryChannel {
 public:
  virtual ~ToolConfigDirectoryChannel() = default;
  virtual QCoro::Task<QVariant> invoke(QString method, QString toolId) = 0;
};

// The Linux side: there is no sandbox, every tool folder is accessible where it lies.
class LinuxToolConfigDirectoryChannel : public ToolConfigDirectoryChannel {
 public:
  QCoro::Task<QVariant> invoke(QString method, QString toolId) override;
};

enum class MacOsHomeProbeOutcome { accessible, permissionDenied, missing };

class MacOsDesktopConfigAccess {
 public:
  MacOsDesktopConfigAccess(std::shared_ptr<ToolConfigDirectoryChannel> channel, std::shared_ptr<ProcessRunner> runner,
                           ToolRunLimits limits = {});
  virtual ~MacOsDesktopConfigAccess() = default;

  // HOME (empty when unset) is a sandbox container path.
  static bool IsSandboxContainerHome();
  // ".claude" for claude_code, ...; nothing for tools without a hidden home folder.
  static std::optional<QString> HomeMarkerForTool(const QString& toolId);

  // Each throws only PlatformChannelError from the picker; every other failure is absorbed.
  virtual QCoro::Task<bool> PickToolConfigDirectory(QString toolId);
  virtual QCoro::Task<bool> HasToolConfigDirectoryAccess(QString toolId);
  virtual QCoro::Task<std::optional<QString>> GetGrantedToolDirectoryPath(QString toolId);
  // Probes DesktopUserHome::Resolve() + "/" + relativePath.
  virtual QCoro::Task<MacOsHomeProbeOutcome> ProbeHomeRelative(QString relativePath);

 private:
  std::shared_ptr<ToolConfigDirectoryChannel> channel_;
  std::shared_ptr<ProcessRunner> runner_;
  ToolRunLimits limits_;
};

}  // namespace vexmora::tool_config
