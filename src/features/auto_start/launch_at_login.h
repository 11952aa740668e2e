#pragma once
// The platform's launch-at-login facility. On Linux: an XDG autostart entry.
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>

#include "core/state/state_container.h"

namespace vexmora {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  // Prepares the facility for this application and the executable that starts it.
  virtual void setup(const QString& appName, const QString& appPath) = 0;
  virtual QCoro::Task<bool> isEnabled() = 0;
  virtual QCoro::Task<void> enable() = 0;
  virtual QCoro::Task<void> disable() = 0;
};

// "<config home>/autostart/<app>.desktop", config home being XDG_CONFIG_HOME when it is an
// absolute path, else ~/.config. Enabled means the entry exists and is not hidden; a missing
// folder or entry reads as disabled.
class XdgAutostartLaunchAtLogin : public LaunchAtLogin {
 public:
  void setup(const QString& appName, const QString& appPath) override;
  QCoro::Task<bool> isEnabled() override;
  QCoro::Task<void> enable() override;
  QCoro::Task<void> disable() override;

  QString entryPath() const;
  // The entry's text for an executable (its Exec line quoted for the desktop-entry format).
  static QString entryText(const QString& appName, const QString& appPath);

 private:
  QString appName_;
  QString appPath_;
};

extern const ProviderKey<LaunchAtLogin> launchAtLoginProvider;

}  // namespace vexmora
