/*
 * Declares the StartupServices implementation the app runs, which owns the window controller and
 * system tray it creates during start-up. The raw accessors let runApplication reach the window to
 * answer show requests from a second instance. shutdown is public so the event-loop exit can tear
 * the tray and window down.
 */
#pragma once
#include <memory>

#include "bootstrap/startup_services.h"

namespace vexmora::window {
class WindowController;
}
namespace vexmora::tray {
class SystemTray;
}

namespace vexmora::bootstrap {

// The app's own start-up services: every row calls the subsystem that owns it.
class AppStartupServices : public StartupServices {
 public:
  AppStartupServices();
  ~AppStartupServices() override;

  QCoro::Task<AppDirectories> directories(StateContainer& c) override;
  QCoro::Task<std::string> appInfo(StateContainer& c) override;
  QCoro::Task<void> preferences(StateContainer& c) override;
  QCoro::Task<void> sentry(StateContainer& c) override;
  bool crashReportingStarted(StateContainer& c) override;
  QCoro::Task<void> analytics(StateContainer& c) override;
  QCoro::Task<void> migratePreferences(StateContainer& c) override;
  QCoro::Task<void> packagedConfig(StateContainer& c) override;
  QCoro::Task<void> windowController(StateContainer& c) override;
  bool silentStart(StateContainer& c) override;
  QCoro::Task<void> showWindowWithoutFocus(StateContainer& c) override;
  QCoro::Task<void> autoStartService(StateContainer& c) override;
  QCoro::Task<void> logsRepository(StateContainer& c, const AppDirectories& dirs) override;
  QCoro::Task<void> translations(StateContainer& c) override;
  QCoro::Task<void> localProxyLogStore(StateContainer& c) override;
  QCoro::Task<void> localProxyServer(StateContainer& c) override;
  QCoro::Task<void> systemTray(StateContainer& c) override;
  void startUi(StateContainer& uiScope) override;
  void releaseFirstFrameAfterNextFrame() override;

  // Null until the windowController row has run; ownership stays with this object.
  window::WindowController* window() const { return window_.get(); }
  tray::SystemTray* tray() const { return tray_.get(); }
  void shutdown();

 private:
  // Both pointers are filled by their start-up rows and released when this object is destroyed.
  std::unique_ptr<window::WindowController> window_;
  std::unique_ptr<tray::SystemTray> tray_;
};

}  // namespace vexmora::bootstrap
