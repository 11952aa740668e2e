/*
 * Implements each start-up row by forwarding to the subsystem that owns it, mostly reading
 * providers from the StateContainer passed in. The object also owns the window controller and
 * system tray it creates. windowController and systemTray build them once and reuse them.
 * showWindowWithoutFocus, startUi and releaseFirstFrameAfterNextFrame do nothing while the window
 * is absent, and shutdown tears both down. Several rows await a result only to drop it, so their
 * effect is whatever loading does to the container.
 */
#include "app/app_startup_services.h"

#include <QCoreApplication>
#include <stdexcept>

#include "bootstrap/providers.h"
#include "core/analytics/analytics_controller.h"
#include "core/analytics/sentry_app_options.h"
#include "core/app_info/app_info.h"
#include "app/tool_gateway_info.h"
#include "core/logger/log_repository.h"
#include "features/ai_chat/data/relay_bearer.h"
#include "features/auto_start/auto_start_notifier.h"
#include "core/localization/locale_preferences.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/local_proxy/local_proxy_log_store.h"
#include "core/vex_mora/local_proxy/local_proxy_providers.h"
#include "core/vex_mora/config/vex_mora_config_loader.h"
#include "features/system_tray/system_tray.h"
#include "features/window/window_controller.h"

namespace vexmora::bootstrap {

AppStartupServices::AppStartupServices() = default;
AppStartupServices::~AppStartupServices() = default;

// Copies the value held by appDirectoriesProvider, so the directories returned and those in the
// container match.
QCoro::Task<AppDirectories> AppStartupServices::directories(StateContainer& c) { co_return AppDirectories(*c.read(appDirectoriesProvider)); }

QCoro::Task<std::string> AppStartupServices::appInfo(StateContainer& c) {
  const AppInfoEntity info = co_await loadAppInfo(c);
  const std::string text = info.format();
  co_return text;
}

QCoro::Task<void> AppStartupServices::preferences(StateContainer& c) {
  auto store = co_await loadSharedPreferences(c);
  (void)store;
}
QCoro::Task<void> AppStartupServices::sentry(StateContainer& c) { co_await SentryAppOptions::startOnLaunch(); }
bool AppStartupServices::crashReportingStarted(StateContainer& c) { return SentryAppOptions::started(); }
QCoro::Task<void> AppStartupServices::analytics(StateContainer& c) {
  co_await FirebaseAnalyticsService::instance().start();
}
QCoro::Task<void> AppStartupServices::migratePreferences(StateContainer& c) {
  PreferencesMigration migration(c.read(sharedPreferencesProvider));
  co_await migration.migrate();
}
QCoro::Task<void> AppStartupServices::packagedConfig(StateContainer& c) {
  co_await VexMoraConfigLoader::ApplyPackagedDefaultsIfNeeded(c.read(sharedPreferencesProvider));
}

QCoro::Task<void> AppStartupServices::windowController(StateContainer& c) {
  // The controller is created only on the first call; a repeat call reuses it but runs initialise
  // again.
  if (!window_) window_ = std::make_unique<window::WindowController>();
  window_->initialise();
  co_return;
}

bool AppStartupServices::silentStart(StateContainer& c) { return c.read(Preferences::silentStart)->state(); }

QCoro::Task<void> AppStartupServices::showWindowWithoutFocus(StateContainer& c) {
  // Does nothing if windowController has not created the controller yet.
  if (window_) window_->show(false);
  co_return;
}

QCoro::Task<void> AppStartupServices::autoStartService(StateContainer& c) {
  const bool enabled = co_await initAutoStart(c);
  (void)enabled;
}

QCoro::Task<void> AppStartupServices::logsRepository(StateContainer& c, const AppDirectories& dirs) {
  // The dirs argument goes unused: the log location comes from logPathResolverProvider, which
  // takes it from the directories' workingDir. An init failure becomes a runtime_error, which
  // fails this row and so stops start-up.
  logging::LogRepositoryImpl repository(*c.read(logPathResolverProvider));
  if (auto failure = repository.init()) throw std::runtime_error(failure->toString());
  co_return;
}

QCoro::Task<void> AppStartupServices::translations(StateContainer& c) { co_await loadTranslations(c); }
QCoro::Task<void> AppStartupServices::localProxyLogStore(StateContainer& c) {
  co_await local_proxy::initLocalProxyLogStore(c);
  // The tool gateway info is installed after the local proxy services and reads the proxy storage
  // and state providers at install time.
  local_proxy::installLocalProxyServices(c);
  ai_chat::installRelayBearerCache(c);
  app::installToolGatewayInfo(c);
}
QCoro::Task<void> AppStartupServices::localProxyServer(StateContainer& c) {
  co_await local_proxy::autoStartLocalProxy(c);
}

QCoro::Task<void> AppStartupServices::systemTray(StateContainer& c) {
  // The signal connections are made only when the tray is created, so calling this row again does
  // not double them; install still runs on every call.
  if (!tray_) {
    tray_ = std::make_unique<tray::SystemTray>();
    QObject::connect(tray_.get(), &tray::SystemTray::quitRequested, qApp, [this] {
      // Tears the tray and window down before asking the loop to quit; runApplication calls
      // shutdown again once the loop returns.
      shutdown();
      QCoreApplication::quit();
    });
    QObject::connect(tray_.get(), &tray::SystemTray::showWindowRequested, qApp, [this] {
      if (window_) window_->show(true);
    });
  }
  tray_->install();
  co_return;
}

void AppStartupServices::startUi(StateContainer& uiScope) {
  if (window_) window_->startUiTree();
}

void AppStartupServices::releaseFirstFrameAfterNextFrame() {
  if (window_) window_->releaseFirstFrameAfterNextFrame();
}

// The null checks let this run before start-up created either object, as when start-up fails
// early.
void AppStartupServices::shutdown() {
  if (tray_) tray_->destroy();
  if (window_) window_->hide();
}

}  // namespace vexmora::bootstrap
