#pragma once
// What the start-up sequence asks of the subsystems, one call per row. The app's own
// implementation calls the real subsystems; tests script it.
#include <QCoro/QCoroTask>

#include <memory>
#include <string>

#include "core/directories/app_directories.h"

namespace vexmora {
class StateContainer;
}

namespace vexmora::bootstrap {

class StartupServices {
 public:
  virtual ~StartupServices() = default;

  virtual QCoro::Task<AppDirectories> directories(StateContainer& c) = 0;
  // The app-info record's three-line text, logged in row 16.
  virtual QCoro::Task<std::string> appInfo(StateContainer& c) = 0;
  virtual QCoro::Task<void> preferences(StateContainer& c) = 0;
  virtual QCoro::Task<void> sentry(StateContainer& c) = 0;
  virtual bool crashReportingStarted(StateContainer& c) = 0;
  virtual QCoro::Task<void> analytics(StateContainer& c) = 0;
  virtual QCoro::Task<void> migratePreferences(StateContainer& c) = 0;
  virtual QCoro::Task<void> packagedConfig(StateContainer& c) = 0;
  virtual QCoro::Task<void> windowController(StateContainer& c) = 0;
  virtual bool silentStart(StateContainer& c) = 0;
  virtual QCoro::Task<void> showWindowWithoutFocus(StateContainer& c) = 0;
  virtual QCoro::Task<void> autoStartService(StateContainer& c) = 0;
  // Empties box.log and app.log; throws when they cannot be emptied.
  virtual QCoro::Task<void> logsRepository(StateContainer& c, const AppDirectories& dirs) = 0;
  virtual QCoro::Task<void> translations(StateContainer& c) = 0;
  virtual QCoro::Task<void> localProxyLogStore(StateContainer& c) = 0;
  virtual QCoro::Task<void> localProxyServer(StateContainer& c) = 0;
  virtual QCoro::Task<void> systemTray(StateContainer& c) = 0;
  // Starts the UI tree on the child scope; `releaseFirstFrame` is called after its first frame.
  virtual void startUi(StateContainer& uiScope) = 0;
  virtual void releaseFirstFrameAfterNextFrame() = 0;
};

}  // namespace vexmora::bootstrap
