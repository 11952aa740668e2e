/*
 * Drives LocalProxyServer through bind, stop and route refresh. ensureRunning, ensureHealthy, stop
 * and each watchdog tick hold lifecycle_, so they never interleave. Each bind goes through
 * bindServerWithStaleRecovery: on a port-in-use error it finds stale listeners on the port with
 * lsof, signals them and binds once more. Two generation counters discard work that outlived its
 * caller: watchdogGeneration_ for ticks queued behind stopWatchdog, refreshGeneration_ so only the
 * newest refreshRoutes applies its config. Async work copies the shared alive_ flag and checks it
 * after awaits, so it does not touch a destroyed manager.
 */
#include "core/vex_mora/local_proxy/local_proxy_manager.h"

#include <QString>

#include <boost/json.hpp>

#include <csignal>
#include <exception>

#include "core/diagnostics/diagnostics.h"
#include "core/vex_mora/local_proxy/config_builder.h"

namespace vexmora::local_proxy {
namespace {

void say(const std::string& message) { diag(kManagerTag, message); }

std::string errorText(const std::optional<std::string>& error) { return error ? *error : "none"; }

// Must be called inside a catch block: the bare throw rethrows the exception being handled so its
// message can be read.
std::string currentErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Stands in for the device's key storage until one is installed: no secret is known.
class NoDeviceSecrets : public LocalProxyKeyStore {
 public:
  QCoro::Task<bool> isVexMoraKeyRegistered(std::string) override { co_return false; }
  QCoro::Task<int> registeredVexMoraKeyCount() override { co_return 0; }
  QCoro::Task<std::optional<std::string>> getLocalKey(std::int64_t, std::string) override {
    co_return std::optional<std::string>();
  }
};

}  // namespace

// The function-local static is built on the first call only, and C++ makes that construction
// happen once even with concurrent callers.
LocalProxyManager& LocalProxyManager::instance() {
  // Lives until the process ends, like the server it manages.
  static auto* manager = new LocalProxyManager(LocalProxyServer::instance(), defaultPortRecoveryPlatform());
  return *manager;
}

LocalProxyManager::LocalProxyManager(LocalProxyServer& server, std::shared_ptr<PortRecoveryPlatform> platform,
                                     LocalProxyManagerOptions options)
    : server_(server), platform_(std::move(platform)), options_(options) {}

// alive_ is cleared first so suspended coroutines see the manager as gone; stopWatchdog then
// deletes the timer so no further ticks start.
LocalProxyManager::~LocalProxyManager() {
  *alive_ = false;
  stopWatchdog();
}

bool LocalProxyManager::isPortAlreadyInUseError(const std::optional<std::string>& error) {
  // Absent or empty text is never a port conflict; otherwise any of the three substrings matches,
  // e.g. "bind failed (errno = 98)".
  if (!error || error->empty()) return false;
  return error->find("Address already in use") != std::string::npos || error->find("errno = 48") != std::string::npos ||
         error->find("errno = 98") != std::string::npos;
}

std::optional<int> LocalProxyManager::port() const {
  // The server's port converted to int, or none when the server reports none.
  if (auto p = server_.port()) return static_cast<int>(*p);
  return std::nullopt;
}

LocalProxyState LocalProxyManager::state() const {
  // routeCount is the number of routes in the server's current config.
  return LocalProxyState{status(), port(), errorMessage(), static_cast<int>(config().routes.size())};
}

QCoro::Task<void> LocalProxyManager::ensureRunning() {
  // Holding lifecycle_ for the whole call keeps a watchdog tick or stop() from running between the
  // bind and its report.
  auto guard = co_await lifecycle_.lock();
  say("ensureRunning…");
  co_await bindServerWithStaleRecovery();
  say("ensureRunning result: status=" + localProxyStatusText(status()) + " port=" + portText(port()) +
      " error=" + errorText(errorMessage()));
  notifyStateChanged();
}

QCoro::Task<void> LocalProxyManager::ensureHealthy() {
  auto guard = co_await lifecycle_.lock();
  co_await bindServerWithStaleRecovery();
  notifyStateChanged();
}

QCoro::Task<void> LocalProxyManager::stop() {
  auto guard = co_await lifecycle_.lock();
  stopWatchdog();
  co_await server_.stop();
  notifyStateChanged();
}

QCoro::Task<void> LocalProxyManager::bindServerWithStaleRecovery() {
  co_await server_.ensureRunning();
  // Recovery runs only for an error whose text is a port conflict; success or any other error
  // returns after one bind.
  if (server_.status() != LocalProxyStatus::error || !isPortAlreadyInUseError(server_.errorMessage())) co_return;
  say("Port " + std::to_string(options_.port) + " busy — clearing stale listener and retrying");
  co_await killStaleListenerOnPort();
  // No third attempt: the watchdog tries again at its next tick.
  co_await server_.ensureRunning();
}

QCoro::Task<void> LocalProxyManager::killStaleListenerOnPort() {
  const std::string port = std::to_string(options_.port);
  try {
    // -t prints only process ids of processes listening on the TCP port; -nP skips host and port
    // name lookups.
    auto lsof = platform_->runLsof({"-nP", "-iTCP:" + port, "-sTCP:LISTEN", "-t"});
    const LsofResult result = co_await std::move(lsof);
    if (result.exitCode != 0) co_return;  // nothing listens
    // Only the process ids judged stale are kept, so other programs on the port are left alone; an
    // empty result means there is nothing to signal.
    const auto stale = staleInstancesAmong(parseListenerPids(result.output), *platform_);
    if (stale.empty()) co_return;
    // SIGTERM goes first, then staleListenerGrace (250 ms by default) passes before any SIGKILL.
    for (const auto pid : stale) platform_->sendSignal(pid, SIGTERM);
    co_await delay(options_.staleListenerGrace);
    // A process id freed meanwhile may already belong to another program: ask again first.
    for (const auto pid : staleInstancesAmong(stale, *platform_)) platform_->sendSignal(pid, SIGKILL);
  } catch (...) {
    // Any failure, including lsof failing to run, is only logged; the caller still makes its
    // second bind attempt.
    say("failed to kill stale listener on " + port + ": " + currentErrorText());
  }
}

void LocalProxyManager::startWatchdog() {
  // Stopping first increments the generation, so ticks still running from an old timer no longer
  // apply.
  stopWatchdog();
  watchdog_ = std::make_unique<QTimer>();
  watchdog_->setInterval(options_.watchdogInterval);
  // Each tick carries the generation current when its timer was made, and compares it with the
  // current one.
  const std::uint64_t generation = watchdogGeneration_;
  QObject::connect(watchdog_.get(), &QTimer::timeout, [this, generation] {
    // A timeout that arrives while the previous tick is still running is skipped rather than
    // queued.
    if (watchdogBusy_) return;
    watchdogBusy_ = true;
    // The task is not awaited; the tick itself clears watchdogBusy_ at its end.
    runWatchdogTick(generation);
  });
  watchdog_->start();
}

void LocalProxyManager::stopWatchdog() {
  watchdog_.reset();
  // Clearing busy here lets a new timer tick at once even while an old tick runs; that old tick no
  // longer clears the flag, since its generation is stale.
  watchdogBusy_ = false;
  ++watchdogGeneration_;
}

QCoro::Task<void> LocalProxyManager::runWatchdogTick(std::uint64_t generation) {
  // The flag is copied before any await so it can still be read after the manager is destroyed.
  auto alive = alive_;
  std::optional<std::string> failure;
  try {
    auto guard = co_await lifecycle_.lock();
    // A tick that waited behind stop() must not bind the server again.
    if (generation == watchdogGeneration_) {
      co_await bindServerWithStaleRecovery();
      notifyStateChanged();
    }
  } catch (...) {
    // The error is kept and reported after the lock is released, and only if the manager still
    // exists.
    failure = currentErrorText();
  }
  if (!*alive) co_return;
  if (failure) {
    say("Watchdog ensureHealthy failed: " + *failure);
    reportBug("watchdog.ensureHealthy", *failure);
  }
  // Only a tick of the current timer releases the busy flag.
  if (generation == watchdogGeneration_) watchdogBusy_ = false;
}

QCoro::Task<void> LocalProxyManager::refreshRoutes(boost::json::array credentials,
                                                   std::optional<std::string> platformRelayBaseUrl) {
  // A given URL is trimmed; an empty or blank one clears the stored relay, e.g. "  " becomes none.
  if (platformRelayBaseUrl) {
    const QString trimmed = QString::fromStdString(*platformRelayBaseUrl).trimmed();
    platformRelayBaseUrl_ = trimmed.isEmpty() ? std::nullopt : std::optional<std::string>(trimmed.toStdString());
  }
  // With forwarding disallowed the config is built from no credentials, so it has no routes.
  if (!server_.masterSwitchAllowsForwarding()) credentials.clear();
  // Refreshes may overlap (each awaits the keychain); the one started last decides the routes.
  const std::uint64_t generation = ++refreshGeneration_;
  auto alive = alive_;
  // Without installed storage a key store that knows no secret is used.
  std::shared_ptr<LocalProxyKeyStore> store = storage_ ? storage_ : std::make_shared<NoDeviceSecrets>();
  auto build = buildConfig(std::move(credentials), platformRelayBaseUrl_, *store, reportBug_);
  const BuildConfigResult result = co_await std::move(build);
  // A destroyed manager or a newer refresh discards this result, so an older refresh that finishes
  // late cannot overwrite newer routes.
  if (!*alive || generation != refreshGeneration_) co_return;
  const auto routeCount = result.config.routes.size();
  server_.updateConfig(result.config);
  notifyStateChanged();
  say("Routes refreshed: " + std::to_string(routeCount) + " route(s) (BYOK enabled=" +
      std::to_string(result.enabledCredentialCount) +
      ", missing local key on this device=" + std::to_string(result.missingLocalKeyCount) + ")");
  // The hint appears only when credentials are enabled, none became a route, and some lacked a
  // device key: e.g. 2 enabled, 0 routes, 2 missing.
  if (result.enabledCredentialCount > 0 && routeCount == 0 && result.missingLocalKeyCount > 0)
    say("Upstream API keys are stored on this device only and do not sync from the server. Open VexMora → BYOK "
        "credentials on THIS device, edit each credential, and re-enter the upstream API key.");
}

QCoro::Task<void> LocalProxyManager::startWithCredentials(boost::json::array credentials) {
  // The bind is finished before routes are applied; refreshRoutes itself does not take lifecycle_.
  co_await ensureRunning();
  auto refresh = refreshRoutes(std::move(credentials));
  co_await std::move(refresh);
}

void LocalProxyManager::notifyStateChanged() {
  // Runs after each lifecycle step and each applied refresh; without a listener nothing happens.
  if (onStateChanged_) onStateChanged_(state());
}

void LocalProxyManager::reportBug(const std::string& operation, const std::string& error) const {
  if (reportBug_) reportBug_("localProxy", operation, error);
}

}  // namespace vexmora::local_proxy
