/*
 * Gathers the app-info record from a platform source and publishes it through the state container.
 * buildAppInfoEntity reads the package, OS and device facts. AppInfo starts that build once on
 * construction inside a SharedTask and copies the result into a shared slot, so current() can read
 * it synchronously while value() awaits it. currentUserAgent uses that slot and otherwise falls
 * back to a pending User-Agent.
 */
#include "core/app_info/app_info.h"

#include <QFile>
#include <QSysInfo>

#include <stdexcept>

#ifndef VEXMORA_IDENTITY_APP_NAME
#define VEXMORA_IDENTITY_APP_NAME "VexMora"
#endif
#ifndef VEXMORA_IDENTITY_VERSION
#define VEXMORA_IDENTITY_VERSION "0.0.0"
#endif
#ifndef VEXMORA_IDENTITY_BUILD_NUMBER
// Build definitions override these defaults; with an empty build number, the version is shown
// alone and the User-Agent has no Build token.
#define VEXMORA_IDENTITY_BUILD_NUMBER ""
#endif

namespace vexmora {

PackageInfo LinuxAppInfoPlatform::packageInfo() {
  return PackageInfo{VEXMORA_IDENTITY_APP_NAME, VEXMORA_IDENTITY_VERSION, VEXMORA_IDENTITY_BUILD_NUMBER};
}

DeviceDetails LinuxAppInfoPlatform::deviceDetails() {
  QFile file(QString::fromStdString(dmiPath_));
  // The exception is caught in buildAppInfoEntity, which then leaves the model empty.
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("device model not readable: " + dmiPath_);
  // The model is kept untrimmed here, and osParts stays default, so the version formatting uses
  // the ASCII fallback.
  return DeviceDetails{QString::fromUtf8(file.readAll()).toStdString(), {}};
}

std::string LinuxAppInfoPlatform::runtimeOsVersion() { return QSysInfo::prettyProductName().toStdString(); }

AppInfoEntity buildAppInfoEntity(AppInfoPlatform& platform, Environment environment) {
  const PackageInfo package = platform.packageInfo();
  // Read outside the try, so a failure here or in packageInfo propagates out of the build.
  const std::string raw = platform.runtimeOsVersion();
  std::string model;
  std::string osVersion;
  try {
    const DeviceDetails details = platform.deviceDetails();
    model = QString::fromStdString(details.model).trimmed().toStdString();
    osVersion = formatEnglishOperatingSystemVersion(raw, details.osParts);
  } catch (...) {
    model.clear();
    osVersion = formatEnglishOperatingSystemVersion(raw);
  }
  return AppInfoEntity{package.name,
                       package.version,
                       package.buildNumber,
                       readRelease(),
                       resolveOperatingSystemLabelForUserAgent(),
                       osVersion,
                       environment,
                       model};
}

namespace {
// The slot is set before co_return, so current() sees the record once the build ends. Returning
// the local rather than *slot avoids the QCoro move that would empty the slot.
QCoro::Task<AppInfoEntity> buildTask(std::shared_ptr<AppInfoPlatform> platform, Environment environment,
                                     std::shared_ptr<std::optional<AppInfoEntity>> slot) {
  AppInfoEntity entity = buildAppInfoEntity(*platform, environment);
  *slot = entity;
  co_return entity;
}
}  // namespace

AppInfo::AppInfo(std::shared_ptr<AppInfoPlatform> platform, Environment environment)
    : current_(std::make_shared<std::optional<AppInfoEntity>>()),
      task_(SharedTask<AppInfoEntity>::start(buildTask(std::move(platform), environment, current_))) {}

const ProviderKey<AppInfoPlatform> appInfoPlatformProvider{
    "appInfoPlatformProvider", [](StateContainer&) -> std::shared_ptr<AppInfoPlatform> {
      return std::make_shared<LinuxAppInfoPlatform>();
    }};

const ProviderKey<AppInfo> appInfoProvider{
    "appInfoProvider",
    [](StateContainer& c) {
      // Reads environmentProvider, which throws unless overridden, so building AppInfo needs that
      // override in place.
      return std::make_shared<AppInfo>(c.read(appInfoPlatformProvider), *c.read(environmentProvider));
    },
    false, [](const AppInfo& info) {
      // Describes the provider in its loading form until the slot holds a record.
      auto value = info.current();
      return value ? "AsyncData<AppInfoEntity>(value: " + value->toString() + ")"
                   : std::string("AsyncLoading<AppInfoEntity>()");
    }};

QCoro::Task<AppInfoEntity> loadAppInfo(StateContainer& container) {
  auto info = container.read(appInfoProvider);
  // Awaits the shared build, so every caller gets the one result or its exception.
  co_return co_await info->value();
}

std::string currentUserAgent(StateContainer& container) {
  // The pending form is used both when the provider does not exist and when its record is still
  // loading.
  if (container.exists(appInfoProvider))
    if (auto value = container.read(appInfoProvider)->current()) return value->userAgent();
  return buildPendingVexMoraUserAgent(resolveOperatingSystemLabelForUserAgent());
}

}  // namespace vexmora
