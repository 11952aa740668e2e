#pragma once
// What the gateway server needs from its neighbours, as small interfaces: the device's key
// storage, the service-key validator, the log store, usage reporting and crash reporting.
// The server holds them as shared pointers that the wiring installs; tests install fakes.
#include <QCoro/QCoroTask>
#include <QDateTime>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/vex_mora/local_proxy/local_proxy_config.h"

namespace vexmora::local_proxy {

// Device secrets of provider credentials and the service keys registered on this device.
class LocalProxyKeyStore {
 public:
  virtual ~LocalProxyKeyStore() = default;
  virtual QCoro::Task<bool> isVexMoraKeyRegistered(std::string key) = 0;
  virtual QCoro::Task<int> registeredVexMoraKeyCount() = 0;
  virtual QCoro::Task<std::optional<std::string>> getLocalKey(std::int64_t credentialId, std::string provider) = 0;
};

// Accepts a service key when the device knows it or the service confirms it.
class LocalProxyKeyValidator {
 public:
  virtual ~LocalProxyKeyValidator() = default;
  virtual QCoro::Task<bool> validateVexMoraKey(std::string key) = 0;
};

// One forwarded exchange, as the log store keeps it.
struct LocalProxyLogEntry {
  QDateTime timestamp;
  std::string method;
  std::string path;
  std::string provider;
  std::string routeId;
  std::optional<std::string> model;
  std::optional<int> statusCode;
  std::optional<std::int64_t> latencyMs;
  std::optional<std::string> error;
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  std::optional<std::string> requestBody;
  std::optional<std::string> responseBody;

  bool operator==(const LocalProxyLogEntry&) const = default;
};

class LocalProxyLogSink {
 public:
  virtual ~LocalProxyLogSink() = default;
  // Not awaited by the server; failures stay inside the store.
  virtual void add(LocalProxyLogEntry entry) = 0;
};

// A body for storage: none when empty; longer than 20000 characters (UTF-16 code units) is cut
// and marked "\n…(truncated)".
std::optional<std::string> clipLogBody(const std::string& text);

// A completed locally forwarded exchange, handed to usage reporting.
struct LocalForwardUsage {
  LocalProxyRoute route;
  std::optional<std::string> modelName;
  std::string httpPath;
  int httpStatus = 0;
  std::int64_t useTimeMs = 0;
  bool isStream = false;
  std::string responseTailBytes;
  std::string requestBodyForLog;
  std::string responseBodyForLog;
};
using LocalForwardUsageCallback = std::function<void(const LocalForwardUsage&)>;

// Crash reporting: domain ("localProxy"), operation label, error text. Not awaited.
using BugReporter = std::function<void(const std::string& domain, const std::string& operation,
                                       const std::string& error)>;

}  // namespace vexmora::local_proxy
