#pragma once
// The local API gateway on TCP port 18721: coding tools call it with a service key; the front
// door answers preflight, status and model-list requests itself, refuses bad keys, caps the
// requests in flight and hands accepted requests to route selection and forwarding.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/vex_mora/local_proxy/local_proxy_config.h"
#include "core/vex_mora/local_proxy/local_proxy_services.h"

namespace vexmora::local_proxy {

class HttpExchange;
class HttpListener;

enum class LocalProxyStatus { stopped, running, error };
std::string_view localProxyStatusName(LocalProxyStatus status);

inline constexpr std::string_view kServiceKeyPrefix = "sk-";

// The time limits of one exchange; tests shorten them.
struct LocalProxyTimings {
  std::chrono::milliseconds bodyRead{30000};
  std::chrono::milliseconds upstreamHeaders{120000};
  std::chrono::milliseconds upstreamHeadersForImages{300000};
  // The pause before a retry; tests record the delays instead of waiting them out.
  std::function<QCoro::Task<void>(std::chrono::milliseconds)> retryWait;
  std::chrono::milliseconds lingerOnClose{2000};
  // Upstream connections unused this long are closed.
  std::chrono::milliseconds upstreamIdleClose{90000};
};

struct LocalProxyServerOptions {
  QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
  quint16 bindPort = kLocalProxyPort;
  LocalProxyTimings timings;
};

// Carries one routed request to its upstream and answers it, whatever happens.
class LocalProxyForwarder {
 public:
  virtual ~LocalProxyForwarder() = default;
  virtual QCoro::Task<void> forward(std::shared_ptr<HttpExchange> exchange, LocalProxyRoute route, QByteArray body,
                                    std::optional<std::string> modelName) = 0;
  // Drops the upstream connections; the next request opens new ones.
  virtual void closeUpstreamClient() {}
};

class LocalProxyServer : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxConcurrentRequests = 96;

  static LocalProxyServer& instance();
  explicit LocalProxyServer(LocalProxyServerOptions options = {}, QObject* parent = nullptr);
  ~LocalProxyServer() override;

  QCoro::Task<void> ensureRunning();
  QCoro::Task<void> stop();
  void updateConfig(LocalProxyConfig config);
  std::optional<quint16> port() const;

  LocalProxyStatus status() const { return status_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  const LocalProxyConfig& config() const { return *config_; }
  int inFlightRequests() const { return inFlightRequests_; }
  bool masterSwitchAllowsForwarding() const { return masterSwitchAllowsForwarding_; }
  const LocalProxyTimings& timings() const { return options_.timings; }

  void setKeyValidator(std::shared_ptr<LocalProxyKeyValidator> validator) { keyValidator_ = std::move(validator); }
  void setKeyStore(std::shared_ptr<LocalProxyKeyStore> store) { keyStore_ = std::move(store); }
  void setLogStore(std::shared_ptr<LocalProxyLogSink> store) { logStore_ = std::move(store); }
  void setOnLocalForwardUsage(LocalForwardUsageCallback callback) { onLocalForwardUsage_ = std::move(callback); }
  void setMasterSwitchAllowsForwarding(bool allows) { masterSwitchAllowsForwarding_ = allows; }
  void setBugReporter(BugReporter reporter) { reportBug_ = std::move(reporter); }
  void setForwarder(std::shared_ptr<LocalProxyForwarder> forwarder) { forwarder_ = std::move(forwarder); }

  const std::shared_ptr<LocalProxyLogSink>& logStore() const { return logStore_; }
  const LocalForwardUsageCallback& onLocalForwardUsage() const { return onLocalForwardUsage_; }
  void reportBug(const std::string& operation, const std::string& error) const;

  // The gateway error object in its key form (401 on request) or its proxy form.
  static QByteArray errorBody(int status, const std::string& message, bool openAiInvalidKeyJson);
  static void respondError(HttpExchange& exchange, int status, const std::string& message,
                           bool openAiInvalidKeyJson = false);
  static std::optional<std::string> resolveClientKey(const HttpExchange& exchange);
  static std::optional<std::string> parseBearerToken(std::string_view value);
  static bool isLegacyPlaceholderKey(std::string_view key);

 private:
  void onRequest(std::shared_ptr<HttpExchange> exchange);
  QCoro::Task<void> handleRequest(std::shared_ptr<HttpExchange> exchange);
  QCoro::Task<void> handleAuthenticatedRequest(std::shared_ptr<HttpExchange> exchange, std::string key);
  QCoro::Task<bool> validateVexMoraKey(std::string key);
  QCoro::Task<void> respondStatus(std::shared_ptr<HttpExchange> exchange);
  void respondModels(HttpExchange& exchange);
  void respondCors(HttpExchange& exchange);
  void respondJson(HttpExchange& exchange, const std::string& json, std::string_view label);
  void onListenerError(const QString& error);
  int boundOrConfiguredPort() const;

  LocalProxyServerOptions options_;
  int inFlightRequests_ = 0;
  std::unique_ptr<HttpListener> httpServer_;
  std::shared_ptr<const LocalProxyConfig> config_;
  LocalProxyStatus status_ = LocalProxyStatus::stopped;
  std::optional<std::string> errorMessage_;
  std::shared_ptr<LocalProxyForwarder> forwarder_;
  std::shared_ptr<LocalProxyKeyValidator> keyValidator_;
  std::shared_ptr<LocalProxyKeyStore> keyStore_;
  std::shared_ptr<LocalProxyLogSink> logStore_;
  LocalForwardUsageCallback onLocalForwardUsage_;
  bool masterSwitchAllowsForwarding_ = true;
  BugReporter reportBug_;
};

}  // namespace vexmora::local_proxy
