#pragma once
// The app-info record of the process, built once at the start-up step "app info".
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>

#include "core/app_info/app_info_entity.h"
#include "core/app_info/user_agent.h"
#include "core/async/shared_task.h"
#include "core/state/state_container.h"

namespace vexmora {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string buildNumber;
};

struct DeviceDetails {
  std::string model;  // the machine's model identifier, untrimmed
  MacOsVersionParts osParts;
};

// Where the record's facts come from. Tests script it.
class AppInfoPlatform {
 public:
  virtual ~AppInfoPlatform() = default;
  virtual PackageInfo packageInfo() = 0;      // throws when it cannot be read
  virtual DeviceDetails deviceDetails() = 0;  // throws when the device service fails
  virtual std::string runtimeOsVersion() = 0;
};

// This build's name, version and build number; the OS from QSysInfo; the model from DMI.
class LinuxAppInfoPlatform : public AppInfoPlatform {
 public:
  explicit LinuxAppInfoPlatform(std::string dmiProductNamePath = "/sys/class/dmi/id/product_name")
      : dmiPath_(std::move(dmiProductNamePath)) {}
  PackageInfo packageInfo() override;
  DeviceDetails deviceDetails() override;
  std::string runtimeOsVersion() override;

 private:
  std::string dmiPath_;
};

AppInfoEntity buildAppInfoEntity(AppInfoPlatform& platform, Environment environment);

// The notifier behind appInfoProvider: the build starts on creation and its result is shared.
class AppInfo {
 public:
  AppInfo(std::shared_ptr<AppInfoPlatform> platform, Environment environment);
  QCoro::Task<AppInfoEntity> value() const { return task_.wait(); }
  // The record once built (the User-Agent falls back to the pending form before that).
  std::optional<AppInfoEntity> current() const { return current_ ? std::optional(*current_) : std::nullopt; }

 private:
  std::shared_ptr<std::optional<AppInfoEntity>> current_;
  SharedTask<AppInfoEntity> task_;
};

extern const ProviderKey<AppInfoPlatform> appInfoPlatformProvider;
extern const ProviderKey<AppInfo> appInfoProvider;

// Start-up step "app info": awaits the record.
QCoro::Task<AppInfoEntity> loadAppInfo(StateContainer& container);
// The User-Agent of the record when known, else the pending form.
std::string currentUserAgent(StateContainer& container);

}  // namespace vexmora
