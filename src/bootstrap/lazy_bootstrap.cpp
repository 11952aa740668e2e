/*
 * Runs the start-up rows in a fixed order through runStep, so each is logged and timed and any
 * failure stops the sequence. The exceptions are the local proxy server and system tray, which run
 * through runSafeStep under a budget. Directories come first because the logger's file path is
 * derived from them. The app-info text is held until after the logger's post-init before it is
 * logged. The result keeps the root container and a child UI scope that carries the provider
 * observer.
 */
#include "bootstrap/lazy_bootstrap.h"

#include <chrono>

#include "bootstrap/providers.h"
#include "core/app_info/environment.h"
#include "bootstrap/startup_runner.h"
#include "bootstrap/state_container_observer.h"
#include "core/logger/logger_controller.h"

namespace vexmora::bootstrap {

QCoro::Task<BootstrapResult> lazyBootstrap(StartupServices& services) {
  using logging::Logger;
  using logging::LoggerController;
  using Clock = std::chrono::steady_clock;

  // Row 1: the first frame stays held until the UI tree has drawn once (row 23).
  LoggerController::preInit();
  const auto clockStart = Clock::now();
  BootstrapResult result;
  // The root container always starts with the environment overridden to Environment::dev.
  result.root = std::make_unique<StateContainer>(
      std::vector<ProviderOverride>{overrideWithValue(environmentProvider, std::make_shared<Environment>(Environment::dev))});
  StateContainer& c = *result.root;

  auto step1 = runStep<AppDirectories>("directories", [&]() -> QCoro::Task<AppDirectories> {
    co_return co_await services.directories(c);
  });

  const AppDirectories dirs = co_await std::move(step1);

  // Stores the returned directories only when the provider holds nothing yet, so later reads and
  // the log path below use the same value.
  if (!c.exists(appDirectoriesProvider)) c.set(appDirectoriesProvider, std::make_shared<AppDirectories>(dirs));
  LoggerController::init((c.read(logPathResolverProvider)->appFile()).toStdString());

  auto step2 = runStep<std::string>(
      "app info", [&]() -> QCoro::Task<std::string> { co_return co_await services.appInfo(c); });

  const std::string appInfoText = co_await std::move(step2);

  auto step3 = runStep<void>("preferences", [&]() { return services.preferences(c); });

  co_await std::move(step3);
  auto step4 = runStep<void>("sentry", [&]() { return services.sentry(c); });
  co_await std::move(step4);
  // Row 7: the error handlers are wired by the application object; it reads whether crash
  // reporting started to decide whether to chain to it.
  (void)services.crashReportingStarted(c);
  auto step5 = runStep<void>("firebase analytics", [&]() { return services.analytics(c); });
  co_await std::move(step5);
  auto step6 = runStep<void>("preferences migration", [&]() -> QCoro::Task<void> {
    try {
      co_await services.migratePreferences(c);
    } catch (...) {
      // The failure is logged here and again by runStep, then rethrown so start-up stops.
      Logger::bootstrap().error("preferences migration failed", describeException(std::current_exception()));
      throw;
    }
  });
  co_await std::move(step6);
  auto step7 = runStep<void>("vex mora packaged config", [&]() { return services.packagedConfig(c); });
  co_await std::move(step7);
  auto step8 = runStep<void>("window controller", [&]() { return services.windowController(c); });
  co_await std::move(step8);

  // Read after the window controller exists; when silent, the window stays hidden and is reached
  // only through the tray or a show request.
  const bool silent = services.silentStart(c);
  Logger::bootstrap().debug(std::string("silent start [") + (silent ? "Enabled" : "Disabled") + "]");
  if (silent) {
    Logger::bootstrap().debug("silent start, remain hidden accessible via tray");
  } else {
    co_await services.showWindowWithoutFocus(c);
  }

  auto step9 = runStep<void>("auto start service", [&]() { return services.autoStartService(c); });

  co_await std::move(step9);
  auto step10 = runStep<void>("logs repository", [&]() -> QCoro::Task<void> {
    co_await services.logsRepository(c, dirs);
    // The logs repository is set up first, then the file printer rewrites the lines it kept.
    if (auto controller = LoggerController::instance())
      if (auto file = controller->filePrinter()) file->rewriteKeptLines();
  });
  co_await std::move(step10);
  auto step11 = runStep<void>("logger controller", []() -> QCoro::Task<void> {
    LoggerController::postInit();
    co_return;
  });
  co_await std::move(step11);
  Logger::bootstrap().info(appInfoText);
  auto step12 = runStep<void>("translations", [&]() { return services.translations(c); });
  co_await std::move(step12);
  auto step13 = runStep<void>("local proxy log store", [&]() { return services.localProxyLogStore(c); });
  co_await std::move(step13);
  // A failure, or running past 2000 ms here or 1000 ms for the tray, is logged and start-up
  // continues.
  auto step14 = runSafeStep("local proxy server", [&]() { return services.localProxyServer(c); }, kLocalProxyServerBudgetMs);
  co_await std::move(step14);
  auto step15 = runSafeStep("system tray", [&]() { return services.systemTray(c); }, kSystemTrayBudgetMs);
  co_await std::move(step15);

  // Covers every row since clockStart, including the awaited window show, but not the UI start
  // below.
  result.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clockStart).count();
  Logger::bootstrap().info("bootstrap took [" + std::to_string(result.elapsedMs) + "ms]");

  // Row 22: the UI's scope shares everything start-up created; only it has the observer.
  result.uiScope = std::make_unique<StateContainer>(
      std::vector<ProviderOverride>{}, result.root.get(),
      std::vector<std::shared_ptr<StateObserver>>{std::make_shared<StateContainerObserver>()});
  // The UI tree starts on the child scope only after every row has finished.
  services.startUi(*result.uiScope);
  // Row 23.
  services.releaseFirstFrameAfterNextFrame();

  co_return std::move(result);
}

}  // namespace vexmora::bootstrap
