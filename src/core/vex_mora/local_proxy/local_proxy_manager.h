#pragma once
// Owns the gateway server's life: binds it (freeing the port from a stale instance of this app),
// keeps it bound with a watchdog, stops it, rebuilds its routes from the user's credentials and
// tells one listener about every change. Bind, health check and stop run one at a time.
#include <QTimer>
#include <QCoro/QCoroTask>

#include <boost/json/array.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/shared_task.h"
#include "core/vex_mora/local_proxy/local_proxy_server.h"
#include "core/vex_mora/local_proxy/local_proxy_services.h"
#include "core/vex_mora/local_proxy/local_proxy_state.h"
#include "core/vex_mora/local_proxy/port_recovery.h"

namespace vexmora::local_proxy {

inline constexpr std::string_view kManagerTag = "LocalProxyManager";

struct LocalProxyManagerOptions {
  // The port the server binds; the one that is freed when it is busy.
  int port = kLocalProxyPort;
  std::chrono::milliseconds watchdogInterval{6000};
  // Between SIGTERM and SIGKILL to a stale instance.
  std::chrono::milliseconds staleListenerGrace{250};
};

using LocalProxyStateListener = std::function<void(const LocalProxyState&)>;

class LocalProxyManager {
 public:
  // The process-wide manager of LocalProxyServer::instance() on port 18721.
  static LocalProxyManager& instance();

  LocalProxyManager(LocalProxyServer& server, std::shared_ptr<PortRecoveryPlatform> platform,
                    LocalProxyManagerOptions options = {});
  ~LocalProxyManager();
  LocalProxyManager(const LocalProxyManager&) = delete;
  LocalProxyManager& operator=(const LocalProxyManager&) = delete;

  QCoro::Task<void> ensureRunning();
  // The same bind as ensureRunning, without its diagnostics; a no-op while bound.
  QCoro::Task<void> ensureHealthy();
  QCoro::Task<void> stop();

  void startWatchdog();
  void stopWatchdog();
  bool watchdogActive() const { return watchdog_ != nullptr; }

  // A given relay URL (even an empty one) replaces the stored one; none keeps it.
  QCoro::Task<void> refreshRoutes(boost::json::array credentials,
                                  std::optional<std::string> platformRelayBaseUrl = std::nullopt);
  QCoro::Task<void> startWithCredentials(boost::json::array credentials);

  const LocalProxyConfig& config() const { return server_.config(); }
  std::optional<int> port() const;
  std::optional<std::string> errorMessage() const { return server_.errorMessage(); }
  LocalProxyStatus status() const { return server_.status(); }
  LocalProxyState state() const;
  const std::optional<std::string>& platformRelayBaseUrl() const { return platformRelayBaseUrl_; }
  LocalProxyServer& server() { return server_; }

  void setOnStateChanged(LocalProxyStateListener listener) { onStateChanged_ = std::move(listener); }
  // Device secrets for the routes; without one every credential counts as missing its secret.
  void setStorage(std::shared_ptr<LocalProxyKeyStore> storage) { storage_ = std::move(storage); }
  void setBugReporter(BugReporter reporter) { reportBug_ = std::move(reporter); }

  // "Address already in use" (Linux: errno 98) or macOS's "errno = 48".
  static bool isPortAlreadyInUseError(const std::optional<std::string>& error);

 private:
  QCoro::Task<void> bindServerWithStaleRecovery();
  QCoro::Task<void> killStaleListenerOnPort();
  QCoro::Task<void> runWatchdogTick(std::uint64_t generation);
  void notifyStateChanged();
  void reportBug(const std::string& operation, const std::string& error) const;

  LocalProxyServer& server_;
  std::shared_ptr<PortRecoveryPlatform> platform_;
  LocalProxyManagerOptions options_;
  std::shared_ptr<LocalProxyKeyStore> storage_;
  std::unique_ptr<QTimer> watchdog_;
  bool watchdogBusy_ = false;
  std::uint64_t watchdogGeneration_ = 0;
  std::optional<std::string> platformRelayBaseUrl_;
  LocalProxyStateListener onStateChanged_;
  BugReporter reportBug_;
  AsyncMutex lifecycle_;
  std::uint64_t refreshGeneration_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexmora::local_proxy
