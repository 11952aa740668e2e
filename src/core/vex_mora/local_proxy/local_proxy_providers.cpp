/*
 * Wires the gateway into the app's state container and runs its auto-start. Providers build the
 * hooks, lifecycle events, state notifier and port watcher; localProxyManagerProvider connects the
 * process-wide manager and its server to device storage, the log store, one bug reporter and a
 * state listener that defers each update to a later event-loop turn. AllByokCredentials shares one
 * load of the user's credentials until the user or console client changes. LocalProxyAutoStart
 * merges preference, origin and credential changes into one restart; each run reads the
 * preferences, binds the server, starts the watchdog and refreshes routes, and stops once a newer
 * run has begun.
 */
#include "core/vex_mora/local_proxy/local_proxy_providers.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <boost/json.hpp>

#include <stdexcept>

#include "core/diagnostics/diagnostics.h"
#include "core/http_client/dio_error_diagnostics.h"
#include "core/json/json_writer.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/byok/byok_gateway_port.h"
#include "core/vex_mora/config/vex_mora_config_loader.h"
#include "core/vex_mora/local_proxy/local_forward_usage_reporter.h"
#include "core/vex_mora/local_proxy/local_proxy_storage.h"
#include "core/vex_mora/local_proxy/local_proxy_vex_mora_auth.h"
#include "features/vex_mora/data/console_state.h"
#include "features/vex_mora/data/new_api_dio.h"
#include "features/vex_mora/data/vex_mora_console_repository.h"

namespace vexmora::local_proxy {
namespace {

void say(const std::string& message) { diag(kProvidersTag, message); }

// Null gives the text null; otherwise the exception is rethrown to read its message.
std::string textOf(const std::exception_ptr& error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string errorText(const std::optional<std::string>& error) { return error ? *error : "none"; }

// Any unknown domain text falls back to localProxy, e.g. "server" maps to localProxy.
VexMoraSentryDomain domainFromKey(const std::string& domain) {
  if (domain == "byok") return VexMoraSentryDomain::byok;
  if (domain == "console") return VexMoraSentryDomain::console;
  return VexMoraSentryDomain::localProxy;
}

// The gateway's parts report by domain text; crash reporting wants the domain itself.
BugReporter gatewayBugReporter(std::shared_ptr<LocalProxyProviderHooks> hooks) {
  // The hooks are held by shared pointer and reportBug is checked at each call, so a hook set
  // later still takes effect.
  return [hooks](const std::string& domain, const std::string& operation, const std::string& error) {
    // The error text is wrapped in std::runtime_error so the hook receives an exception_ptr.
    if (hooks->reportBug) hooks->reportBug(domainFromKey(domain), std::make_exception_ptr(std::runtime_error(error)), operation);
  };
}

// Reads the hooks from the container on each call, so a report uses whatever hooks the container
// holds then.
void reportBug(StateContainer& c, VexMoraSentryDomain domain, std::exception_ptr error, const std::string& label) {
  auto hooks = c.read(localProxyProviderHooksProvider);
  if (hooks->reportBug) hooks->reportBug(domain, std::move(error), label);
}

// The text of a credential field for the load diagnostics; none when it is present but no text.
std::optional<std::string> textFieldOrNull(const boost::json::object& o, std::string_view key) {
  // A missing key or JSON null gives the text "null", so only non-string values such as numbers
  // make the load fail.
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string("null");
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// A non-string id is written as JSON text, e.g. 42 becomes "42"; a missing id prints null.
std::string idText(const boost::json::object& o) {
  const auto* v = o.if_contains("id");
  if (!v) return "null";
  if (v->is_string()) return std::string(v->as_string());
  return json::write(*v);
}

// Rethrows to tell a client DioException from anything else. Client errors get their request
// diagnostics, and a reachability failure is sent as a network failure and returns without a bug
// report.
void reportCredentialsLoadFailure(StateContainer& c, const std::exception_ptr& error) {
  say("Failed to load credentials: " + textOf(error));
  bool fromHttpClient = false;
  try {
    std::rethrow_exception(error);
  } catch (const http::DioException& e) {
    fromHttpClient = true;
    http::LogDioErrorDiagnostics("[LocalProxyProviders]", e);
    if (auto hint = http::TlsVerificationFailureUserHint(error)) say("   hint: " + *hint);
    if (http::IsNewApiReachabilityFailure(e)) {
      if (auto dioHooks = c.read(NewApiDioHooksProvider); dioHooks->reportReachabilityFailure)
        dioHooks->reportReachabilityFailure();
      // Every reachability failure that is not a TLS verification failure is labelled as a DNS
      // lookup failure.
      const std::string kind = http::IsTlsCertificateVerificationFailure(error) ? "tls_certificate_verify_failed"
                                                                                : "dns_host_lookup_failed";
      const auto uri = http::HostFromDioRequestOptions(e.requestOptions());
      std::optional<std::string> host;
      if (uri) host = uri->host().toStdString();
      auto hooks = c.read(localProxyProviderHooksProvider);
      if (hooks->reportNetworkFailure)
        hooks->reportNetworkFailure(kind, e.error() ? e.error() : error, host, e.requestOptions().method,
                                    e.requestOptions().uri.path().toStdString());
      return;
    }
  } catch (...) {
  }
  // Non-client errors get the TLS hint here; client errors already got it above.
  if (!fromHttpClient) {
    if (auto hint = http::TlsVerificationFailureUserHint(error)) say("   hint: " + *hint);
  }
  // Every failure except a reachability failure ends in a console-domain bug report.
  reportBug(c, VexMoraSentryDomain::console, error, "allByokCredentials");
}

// The app's resume watch of one run of the start-up logic.
QCoro::Task<void> ensureOnResume(StateContainer* c, std::shared_ptr<LocalProxyManager> manager) {
  try {
    // A user who stopped the gateway keeps it stopped across resumes.
    if (c->read(Preferences::localProxyManuallyStoppedByUser)->state()) co_return;
    // Errors are caught here because the resume handler does not await this task.
    co_await manager->ensureHealthy();
  } catch (...) {
    const auto error = std::current_exception();
    say("Resume ensureHealthy failed: " + textOf(error));
    reportBug(*c, VexMoraSentryDomain::localProxy, error, "lifecycle.resume.ensureHealthy");
  }
}

// Service-client side of the gateway: the credential service's device secrets and route rebuild.
class GatewayByokPort : public ByokGatewayPort {
 public:
  explicit GatewayByokPort(StateContainer& c) : c_(&c) {}
  // Each call reads the storage provider again, so the port uses whatever storage the container
  // holds at that time.
  QCoro::Task<std::optional<std::string>> getLocalKey(std::int64_t id, std::string provider) override {
    auto storage = c_->read(localProxyStorageProvider);
    auto value = co_await storage->getLocalKey(id, std::move(provider));
    co_return value;
  }
  QCoro::Task<void> storeLocalKey(std::string secret, std::int64_t id, std::string provider) override {
    auto storage = c_->read(localProxyStorageProvider);
    co_await storage->storeLocalKey(std::move(secret), id, std::move(provider));
  }
  QCoro::Task<void> removeLocalKey(std::int64_t id, std::string provider) override {
    auto storage = c_->read(localProxyStorageProvider);
    co_await storage->deleteLocalKey(id, std::move(provider));
  }
  QCoro::Task<void> registerServiceKey(std::string key) override {
    auto storage = c_->read(localProxyStorageProvider);
    co_await storage->registerVexMoraKey(std::move(key));
  }
  QCoro::Task<int> refreshRoutes(std::vector<boost::json::object> credentials) override {
    auto manager = c_->read(localProxyManagerProvider);
    boost::json::array list(credentials.begin(), credentials.end());
    // startWithCredentials binds the server before rebuilding routes; the returned count is read
    // from the server's config after the call.
    co_await manager->startWithCredentials(std::move(list));
    const int routes = static_cast<int>(manager->config().routes.size());
    co_return routes;
  }

 private:
  StateContainer* c_;
};

// Usage reporting's upload, through the console client of the moment.
class ConsoleUsageUploader : public LocalForwardUsageUploader {
 public:
  explicit ConsoleUsageUploader(StateContainer& c) : c_(&c) {}
  QCoro::Task<bool> postLocalForwardUsageLog(LocalForwardUsageUpload upload) override {
    bool accepted = false;
    try {
      auto source = c_->read(vexMoraConsoleRepositoryProvider);
      // The repository is fetched for each upload, so a sign-in change is picked up by the next
      // one.
      auto repository = co_await source->repository();
      VexMoraLocalForwardUsage usage;
      usage.credentialId = upload.byokCredentialId;
      usage.modelName = upload.modelName;
      usage.promptTokens = upload.promptTokens;
      usage.completionTokens = upload.completionTokens;
      usage.useTimeSeconds = upload.useTimeSeconds;
      usage.isStream = upload.isStream;
      usage.httpPath = upload.httpPath;
      usage.httpStatus = upload.httpStatus;
      usage.prompt = upload.prompt;
      usage.completion = upload.completion;
      accepted = co_await repository->PostLocalForwardUsageLog(std::move(usage));
    } catch (...) {
      accepted = false;  // no client (signed out, no cookie folder): counts as a failed upload
    }
    co_return accepted;
  }

 private:
  StateContainer* c_;
};

// A key whose read throws std::logic_error, or yields null, counts as not provided; any other
// exception propagates.
template <typename T>
bool isProvided(StateContainer& c, const ProviderKey<T>& key) {
  try {
    return c.read(key) != nullptr;
  } catch (const std::logic_error&) {
    return false;
  }
}

}  // namespace

const ProviderKey<LocalProxyProviderHooks> localProxyProviderHooksProvider{
    "localProxyProviderHooksProvider", [](StateContainer&) {
      auto hooks = std::make_shared<LocalProxyProviderHooks>();
      // The default hooks forward to the unawaited reporters; the fields are plain functions and
      // can be replaced on the shared hooks object.
      hooks->reportBug = [](VexMoraSentryDomain domain, std::exception_ptr error, std::string label) {
        ReportVexMoraBugUnawaited(domain, std::move(error), std::move(label));
      };
      hooks->reportNetworkFailure = [](std::string kind, std::exception_ptr error, std::optional<std::string> host,
                                       std::string method, std::string path) {
        ReportVexMoraNetworkFailureUnawaited(std::move(kind), std::move(error), std::move(host), std::move(method),
                                             std::move(path));
      };
      // A zero-delay single shot runs the action on a later event-loop turn rather than inside the
      // current call.
      hooks->afterNextFrame = [](std::function<void()> action) { QTimer::singleShot(0, std::move(action)); };
      return hooks;
    }};

const ProviderKey<AppLifecycleEvents> appLifecycleEventsProvider{
    "appLifecycleEventsProvider", [](StateContainer&) {
      auto events = std::make_shared<AppLifecycleEvents>();
      // Only a GUI application emits resumed; without one the events object never fires.
      if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        AppLifecycleEvents* raw = events.get();
        QObject::connect(app, &QGuiApplication::applicationStateChanged, raw, [raw](Qt::ApplicationState state) {
          // Each change to ApplicationActive emits resumed, including the first activation.
          if (state == Qt::ApplicationActive) Q_EMIT raw->resumed();
        });
      }
      return events;
    }};

const ProviderKey<LocalProxyManager> localProxyManagerInstanceProvider{
    "localProxyManagerInstanceProvider", [](StateContainer&) {
      // The process-wide manager is never destroyed; the container only hands it out.
      return std::shared_ptr<LocalProxyManager>(&LocalProxyManager::instance(), [](LocalProxyManager*) {});
    }};

const ProviderKey<LocalProxyStateNotifier> localProxyStateProvider{
    "localProxyStateProvider", [](StateContainer&) { return std::make_shared<LocalProxyStateNotifier>(); }};

const ProviderKey<LocalProxyManager> localProxyManagerProvider{
    "localProxyManagerProvider", [](StateContainer& c) {
      // Each time this provider is built it installs storage, reporter and listener on the same
      // process-wide manager and server, replacing any earlier wiring.
      auto manager = c.read(localProxyManagerInstanceProvider);
      auto hooks = c.read(localProxyProviderHooksProvider);
      auto storage = c.read(localProxyStorageProvider);
      const BugReporter reporter = gatewayBugReporter(hooks);
      storage->setBugReporter(reporter);
      manager->setStorage(storage);
      manager->setBugReporter(reporter);
      auto& server = manager->server();
      server.setKeyStore(storage);
      // Building the log store, if it is not built yet, also starts its database bind.
      server.setLogStore(c.read(localProxyLogStoreProvider));
      server.setBugReporter(reporter);
      // A weak pointer keeps the process-wide manager's listener from holding the container's
      // notifier alive.
      std::weak_ptr<LocalProxyStateNotifier> state = c.read(localProxyStateProvider);
      manager->setOnStateChanged([state, hooks](const LocalProxyState& s) {
        auto apply = [state, s] {
          if (auto notifier = state.lock()) notifier->update(s.status, s.port, s.error, s.routeCount);
        };
        // With afterNextFrame set, the notifier changes on a later event-loop turn; each update
        // carries its own copy of the state it reports.
        if (hooks->afterNextFrame)
          hooks->afterNextFrame(apply);
        else
          apply();
      });
      return manager;
    }};

const ProviderKey<LocalProxyLogStore> localProxyLogsProvider{
    "localProxyLogsProvider", [](StateContainer& c) { return c.read(localProxyLogStoreProvider); }};

LocalProxyPort::LocalProxyPort(std::shared_ptr<LocalProxyStateNotifier> state)
    : state_(std::move(state)), last_(state_->state().port) {
  QObject::connect(state_.get(), &LocalProxyStateNotifier::stateChanged, this, [this] {
    // stateChanged fires for any field; changed is emitted only when the port itself changes, e.g.
    // from none to 18721.
    if (state_->state().port == last_) return;
    last_ = state_->state().port;
    Q_EMIT changed();
  });
}

const ProviderKey<LocalProxyPort> localProxyPortProvider{
    "localProxyPortProvider",
    [](StateContainer& c) { return std::make_shared<LocalProxyPort>(c.read(localProxyStateProvider)); }, true};

AllByokCredentials::AllByokCredentials(StateContainer& container) : container_(&container) {
  auto userId = container.read(Preferences::newApiAuthUserId);
  // A change of user or of the console client drops the cached load and tells listeners.
  QObject::connect(userId.get(), &PreferencesNotifierBase::stateChanged, this, [this] { refresh(); });
  auto console = container.read(vexMoraConsoleRepositoryProvider);
  QObject::connect(console.get(), &VexMoraConsoleRepositorySource::changed, this, [this] { refresh(); });
}

QCoro::Task<std::vector<boost::json::object>> AllByokCredentials::list() {
  // The first call after construction or refresh starts one load; concurrent callers share it and
  // receive the same result.
  if (!pending_.valid()) pending_ = SharedTask<std::vector<boost::json::object>>::start(load());
  auto pending = pending_;
  auto value = co_await pending.wait();
  co_return value;
}

void AllByokCredentials::refresh() {
  // Dropping the shared task makes the next list() load again; a load already running still
  // finishes for those awaiting it.
  pending_ = {};
  Q_EMIT changed();
}

QCoro::Task<std::vector<boost::json::object>> AllByokCredentials::load() {
  StateContainer* c = container_;
  std::vector<boost::json::object> credentials;
  // With no signed-in user no request is made and the list is empty.
  if (c->read(Preferences::newApiAuthUserId)->state().trimmed().isEmpty()) co_return credentials;
  std::exception_ptr failure;
  try {
    auto source = c->read(vexMoraConsoleRepositoryProvider);
    auto repository = co_await source->repository();
    credentials = co_await repository->ListByokCredentials();
    say("Loaded " + std::to_string(credentials.size()) + " BYOK credential(s)");
    for (const auto& credential : credentials) {
      const auto provider = textFieldOrNull(credential, "provider");
      const auto mode = textFieldOrNull(credential, "mode");
      // A credential whose provider or mode is present but not text aborts the whole load, which
      // then yields an empty list.
      if (!provider || !mode) throw VexMoraTypeError("credential " + idText(credential) + ": provider or mode is not a text");
      say("  - ID=" + idText(credential) + " provider=" + *provider + " mode=" + *mode);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reporting happens outside the catch block; any failure empties the list, even when some
  // credentials were already read.
  if (failure) {
    reportCredentialsLoadFailure(*c, failure);
    credentials.clear();
  }
  co_return credentials;
}

const ProviderKey<AllByokCredentials> allByokCredentialsProvider{
    "allByokCredentialsProvider", [](StateContainer& c) { return std::make_shared<AllByokCredentials>(c); }};

class LocalProxyLifecycleWatch {
 public:
  LocalProxyLifecycleWatch(StateContainer& c, std::shared_ptr<LocalProxyManager> manager)
      : c_(&c), manager_(std::move(manager)) {}
  ~LocalProxyLifecycleWatch() { detach(); }

  void attach() {
    // attach is idempotent; detach undoes it, and the destructor detaches.
    if (attached_) return;
    attached_ = true;
    auto events = c_->read(appLifecycleEventsProvider);
    StateContainer* c = c_;
    auto manager = manager_;
    // context_ is the connection's context object, so destroying the watch also disconnects; the
    // handler's task is not awaited, which is why ensureOnResume catches its own errors.
    connection_ = QObject::connect(events.get(), &AppLifecycleEvents::resumed, &context_,
                                   [c, manager] { ensureOnResume(c, manager); });
  }
  void detach() {
    if (!attached_) return;
    attached_ = false;
    QObject::disconnect(connection_);
  }

 private:
  StateContainer* c_;
  std::shared_ptr<LocalProxyManager> manager_;
  bool attached_ = false;
  QObject context_;
  QMetaObject::Connection connection_;
};

// State of one auto-start run. watchesCredentials is set only by a run that loads credentials, so
// only such runs restart on credential changes.
struct LocalProxyAutoStart::Run {
  std::unique_ptr<LocalProxyLifecycleWatch> watch;
  std::shared_ptr<LocalProxyVexMoraAuth> auth;
  std::shared_ptr<LocalForwardUsageReporter> reporter;
  bool watchesCredentials = false;
};

LocalProxyAutoStart::LocalProxyAutoStart(StateContainer& container) : container_(&container) {
  // Changes to these flags, the user id, the resolved origin and, for runs that loaded them, the
  // credentials all schedule a restart.
  const ProviderKey<Preferences::Flag>* flags[] = {&Preferences::modelApiAcceptingCalls,
                                                   &Preferences::cloudForwardingGloballyEnabled,
                                                   &Preferences::localProxyManuallyStoppedByUser};
  for (const auto* flag : flags)
    QObject::connect(container.read(*flag).get(), &PreferencesNotifierBase::stateChanged, this,
                     [this] { scheduleRestart(); });
  QObject::connect(container.read(Preferences::newApiAuthUserId).get(), &PreferencesNotifierBase::stateChanged, this,
                   [this] { scheduleRestart(); });
  const QString originName = QString::fromStdString(newApiResolvedBaseUrlProvider.name);
  QObject::connect(container.notifier(), &StateContainerSignals::providerUpdated, this,
                   [this, originName](const QString& name) {
                     if (name == originName) scheduleRestart();
                   });
  QObject::connect(container.read(allByokCredentialsProvider).get(), &AllByokCredentials::changed, this, [this] {
    if (current_ && current_->watchesCredentials) scheduleRestart();
  });
  // The first run starts during construction.
  restart();
}

LocalProxyAutoStart::~LocalProxyAutoStart() {
  *generation_ = UINT64_MAX;  // a run still waiting ends without touching anything
  // Detaching stops resume handling for the run that ends with this object.
  if (current_ && current_->watch) current_->watch->detach();
}

QCoro::Task<void> LocalProxyAutoStart::currentRun() {
  // A restart still waiting for its timer runs now, so the caller awaits a run that saw the latest
  // inputs.
  if (restartPending_) restart();
  auto task = currentTask_;
  co_await task.wait();
}

void LocalProxyAutoStart::invalidate() { scheduleRestart(); }

void LocalProxyAutoStart::scheduleRestart() {
  // Several inputs often change together (sign-in: user, origin, credentials): one new run.
  if (restartPending_) return;
  restartPending_ = true;
  // The zero-delay timer lets changes from one event-loop turn collapse into one restart; a direct
  // restart() clears the flag first, so the timer then does nothing.
  QTimer::singleShot(0, this, [this] {
    if (restartPending_) restart();
  });
}

void LocalProxyAutoStart::restart() {
  restartPending_ = false;
  // generation_ is shared with running tasks; incrementing it marks every earlier run as
  // superseded at its next check.
  const std::uint64_t generation = ++*generation_;
  // The old run's resume watch is detached before the new run attaches its own, so at most one
  // watch reacts to resume.
  if (current_ && current_->watch) current_->watch->detach();
  current_ = std::make_shared<Run>();
  currentTask_ = SharedTask<void>::start(runLogic(generation, current_));
}

QCoro::Task<void> LocalProxyAutoStart::runLogic(std::uint64_t generation, std::shared_ptr<Run> run) {
  StateContainer& c = *container_;
  // The shared counter is captured rather than the object, so the check still works after the
  // destructor set it to UINT64_MAX.
  const auto current = generation_;
  auto superseded = [current, generation] { return *current != generation; };

  auto manager = c.read(localProxyManagerProvider);
  say("autoStart begin: os=linux supportsLocalHttpProxy=true");
  const QString userId = c.read(Preferences::newApiAuthUserId)->state().trimmed();
  const bool masterSwitch = c.read(Preferences::modelApiAcceptingCalls)->state();
  const bool cloudForwarding = c.read(Preferences::cloudForwardingGloballyEnabled)->state();
  const bool manuallyStopped = c.read(Preferences::localProxyManuallyStoppedByUser)->state();

  // The watch is attached before any await, so a resume during the bind already triggers a health
  // check.
  run->watch = std::make_unique<LocalProxyLifecycleWatch>(c, manager);
  run->watch->attach();

  const std::string origin = c.read(newApiResolvedBaseUrlProvider)->toStdString();
  auto storage = c.read(localProxyStorageProvider);
  auto& server = manager->server();
  // Each run installs a new key validator and usage reporter for the origin read at its start.
  run->auth = std::make_shared<LocalProxyVexMoraAuth>(origin, storage);
  server.setKeyValidator(run->auth);
  run->reporter = std::make_shared<LocalForwardUsageReporter>(c);
  server.setOnLocalForwardUsage(run->reporter->callback());

  // Manual stop: forwarding is turned off and usage reporting removed; a running server is
  // stopped, which also ends the watchdog.
  if (manuallyStopped) {
    server.setMasterSwitchAllowsForwarding(false);
    server.setOnLocalForwardUsage({});
    if (manager->status() == LocalProxyStatus::running) {
      co_await manager->stop();
      if (superseded()) co_return;
    } else {
      // A server in error is not bound, but a watchdog left from an earlier run would bind it.
      manager->stopWatchdog();
    }
    say("Auto-start skipped: manually stopped by user");
    co_return;
  }

  // A bind error is only logged below; the run still goes on to set forwarding and routes.
  co_await manager->ensureRunning();
  if (superseded()) co_return;
  // The watchdog starts even after a failed bind, so a later tick can retry it.
  manager->startWatchdog();
  say("ensureRunning done: status=" + localProxyStatusText(manager->status()) + " port=" + portText(manager->port()) +
      " error=" + errorText(manager->errorMessage()));
  if (manager->status() == LocalProxyStatus::error)
    say("Local HTTP server failed to bind — see [LocalProxyServer] logs above");

  const bool signedIn = !userId.isEmpty();
  // Forwarding follows the master switch only while signed in; signed out it is off.
  server.setMasterSwitchAllowsForwarding(signedIn ? masterSwitch : false);
  // An empty relay clears the manager's stored one.
  const std::string relay = signedIn && masterSwitch && cloudForwarding ? origin : std::string();

  // Signed out: routes are cleared, and the empty string resets the stored relay.
  if (!signedIn) {
    server.setOnLocalForwardUsage({});
    auto refresh = manager->refreshRoutes({}, std::string());
    co_await std::move(refresh);
    if (superseded()) co_return;
    say("No new-api user id — proxy routes cleared");
  } else if (masterSwitch) {
    // Set before loading, so a credentials change during the load already schedules a restart.
    run->watchesCredentials = true;
    std::exception_ptr failure;
    try {
      auto credentials = c.read(allByokCredentialsProvider);
      // superseded is checked after each await, so a run replaced during the load does not apply
      // its list.
      const auto list = co_await credentials->list();
      if (superseded()) co_return;
      auto refresh = manager->refreshRoutes(boost::json::array(list.begin(), list.end()), relay);
      co_await std::move(refresh);
      if (superseded()) co_return;
      say("Routes loaded: " + std::to_string(manager->config().routes.size()) +
          " route(s), status=" + localProxyStatusText(manager->status()));
    } catch (...) {
      failure = std::current_exception();
    }
    // Only a run that is still current reports; the server is left bound either way.
    if (failure && !superseded()) {
      say("Failed to load routes (server still running): " + textOf(failure));
      reportBug(c, VexMoraSentryDomain::console, failure, "autoStartLocalProxy.refreshRoutes");
    }
  } else {
    // Master switch off: routes are cleared and the relay reset.
    auto refresh = manager->refreshRoutes({}, std::string());
    co_await std::move(refresh);
    if (superseded()) co_return;
    say("Home relay OFF (model_api_accepting_calls=false) — local forwarding disabled, routes cleared");
  }
}

const ProviderKey<LocalProxyAutoStart> autoStartLocalProxyProvider{
    "autoStartLocalProxyProvider", [](StateContainer& c) { return std::make_shared<LocalProxyAutoStart>(c); }};

void installLocalProxyServices(StateContainer& container) {
  // Services already set in the container are kept; only missing ones get these defaults.
  if (!isProvided(container, byokGatewayPortProvider))
    container.set(byokGatewayPortProvider, std::shared_ptr<ByokGatewayPort>(std::make_shared<GatewayByokPort>(container)));
  if (!isProvided(container, localForwardUsageUploaderProvider))
    container.set(localForwardUsageUploaderProvider,
                  std::shared_ptr<LocalForwardUsageUploader>(std::make_shared<ConsoleUsageUploader>(container)));
}

// Installs the default services, creates the auto-start (which starts its first run) and waits for
// that run, or a newer one if a restart is pending.
QCoro::Task<void> autoStartLocalProxy(StateContainer& container) {
  installLocalProxyServices(container);
  auto autoStart = container.read(autoStartLocalProxyProvider);
  co_await autoStart->currentRun();
}

}  // namespace vexmora::local_proxy
