#pragma once
// The gateway in the state container: its manager, state and port, the user's credential list,
// and the start-up logic that keeps the server in step with the signed-in user, the master
// switch, the cloud-relay flag, the manual-stop flag, the service origin and the credentials.
//
//   co_await autoStartLocalProxy(container);                     // start-up step "local proxy server"
//   container.read(autoStartLocalProxyProvider)->invalidate();   // login, logout, the home switch
//   auto state = container.read(localProxyStateProvider);        // state(), stateChanged()
//   auto port = container.read(localProxyPortProvider);          // port(), changed()
//   auto list = co_await container.read(allByokCredentialsProvider)->list();
//
// Tests override localProxyManagerInstanceProvider with a manager on a port of their own,
// appLifecycleEventsProvider with events they emit, and localProxyProviderHooksProvider.
#include <QObject>
#include <QCoro/QCoroTask>

#include <boost/json/object.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/analytics/report.h"
#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "core/vex_mora/local_proxy/local_proxy_log_store.h"
#include "core/vex_mora/local_proxy/local_proxy_manager.h"
#include "core/vex_mora/local_proxy/local_proxy_state.h"

namespace vexmora::local_proxy {

inline constexpr std::string_view kProvidersTag = "LocalProxyProviders";

// Crash reporting and the deferral of state updates; tests record and run them at once.
struct LocalProxyProviderHooks {
  std::function<void(VexMoraSentryDomain, std::exception_ptr, std::string label)> reportBug;
  std::function<void(std::string kind, std::exception_ptr error, std::optional<std::string> host, std::string method,
                     std::string path)>
      reportNetworkFailure;
  // Runs the action after the next drawn frame (here: the next turn of the event loop).
  std::function<void(std::function<void()>)> afterNextFrame;
};
extern const ProviderKey<LocalProxyProviderHooks> localProxyProviderHooksProvider;

// The app coming back to the foreground.
class AppLifecycleEvents : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void resumed();
};
// Follows QGuiApplication::applicationStateChanged when a QGuiApplication exists; otherwise never fires.
extern const ProviderKey<AppLifecycleEvents> appLifecycleEventsProvider;

// The manager before the wiring: LocalProxyManager::instance() in the app.
extern const ProviderKey<LocalProxyManager> localProxyManagerInstanceProvider;
// The manager with its storage, crash reporting, the server's key store and log store, and the
// state listener installed.
extern const ProviderKey<LocalProxyManager> localProxyManagerProvider;
extern const ProviderKey<LocalProxyStateNotifier> localProxyStateProvider;
// The log store of localProxyLogStoreProvider, for screens that list its entries (entriesChanged()).
extern const ProviderKey<LocalProxyLogStore> localProxyLogsProvider;

class LocalProxyPort : public QObject {
  Q_OBJECT
 public:
  explicit LocalProxyPort(std::shared_ptr<LocalProxyStateNotifier> state);
  std::optional<int> port() const { return state_->state().port; }
 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<LocalProxyStateNotifier> state_;
  std::optional<int> last_;
};
extern const ProviderKey<LocalProxyPort> localProxyPortProvider;  // auto-dispose

// The signed-in user's credential list, loaded once until the user, the console client or a
// refresh() changes it. A failed load is reported and reads as the empty list.
class AllByokCredentials : public QObject {
  Q_OBJECT
 public:
  explicit AllByokCredentials(StateContainer& container);
  QCoro::Task<std::vector<boost::json::object>> list();
  // The next list() loads afresh; watchers hear changed().
  void refresh();

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<std::vector<boost::json::object>> load();
  StateContainer* container_;
  SharedTask<std::vector<boost::json::object>> pending_;
};
extern const ProviderKey<AllByokCredentials> allByokCredentialsProvider;

class LocalProxyLifecycleWatch;

// The gateway's start-up logic. Its first run starts on creation; every change of an input
// (or invalidate()) supersedes the current run with a new one. A superseded run still waiting
// makes no further change.
class LocalProxyAutoStart : public QObject {
  Q_OBJECT
 public:
  explicit LocalProxyAutoStart(StateContainer& container);
  ~LocalProxyAutoStart() override;

  // Completes when the current run has.
  QCoro::Task<void> currentRun();
  void invalidate();
  // Runs started so far.
  std::uint64_t runCount() const { return *generation_; }

 private:
  struct Run;
  void scheduleRestart();
  void restart();
  QCoro::Task<void> runLogic(std::uint64_t generation, std::shared_ptr<Run> run);

  StateContainer* container_;
  // Shared with the running logic, which stops making changes once it is no longer current.
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
  bool restartPending_ = false;
  std::shared_ptr<Run> current_;
  SharedTask<void> currentTask_;
};
extern const ProviderKey<LocalProxyAutoStart> autoStartLocalProxyProvider;

// Installs what the service client and usage reporting need of the gateway (the credential
// service's gateway port, the usage uploader over the console client). Idempotent.
void installLocalProxyServices(StateContainer& container);

// The start-up step "local proxy server": installs the services and waits for the first run.
QCoro::Task<void> autoStartLocalProxy(StateContainer& container);

}  // namespace vexmora::local_proxy
