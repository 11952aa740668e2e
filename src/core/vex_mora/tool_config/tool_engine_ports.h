#pragma once
// What the tool engine needs of its neighbours, as small interfaces of its own, so that the
// engine builds and is tested without them. Each is provided through the state container
// (tool_engine_providers.h); the neighbouring subsystems override the providers with their
// real objects.
#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmora::tool_config {

struct ToolConfigResult;
struct ToolDefinition;

// A service answer below 500: the status and the body text.
struct ServiceAnswer {
  int status = 0;
  std::string body;
};

// The shared service client, as far as the engine uses it.
class ToolServiceClient {
 public:
  virtual ~ToolServiceClient() = default;
  // GET "/api/status" against the resolved origin. Transport errors and statuses of 500 or
  // more are raised as exceptions.
  virtual QCoro::Task<ServiceAnswer> getStatus() = 0;
  // The resolved service origin.
  virtual std::string resolvedBaseUrl() const = 0;
};

// The local gateway, as far as the engine uses it.
class ToolGatewayInfo {
 public:
  virtual ~ToolGatewayInfo() = default;
  // The bound port, or nothing when the gateway has none.
  virtual std::optional<int> localProxyPort() const = 0;
  // The service keys registered on this device, in stored order; never throws.
  virtual QCoro::Task<std::vector<std::string>> registeredServiceKeys() = 0;
  // Whether the gateway accepts this (trimmed) key; never throws. By default: in the list.
  virtual QCoro::Task<bool> isVexMoraKeyRegistered(std::string key);
  // Stores the key so that the gateway accepts it; throws when it cannot be stored.
  virtual QCoro::Task<void> registerVexMoraKey(std::string key) = 0;
};

// The settings the engine reads.
class ToolEngineSettings {
 public:
  virtual ~ToolEngineSettings() = default;
  // Ed25519 public key that service scripts must be signed with: base64 of the raw 32 bytes,
  // or a PEM public key. Its default comes from the packaged configuration member
  // kToolScriptVerifyKeyConfigMember. Empty means no script can run.
  virtual std::string toolScriptVerifyKey() const = 0;
  // The maker's production domain: an endpoint containing it points at the service.
  virtual std::string productionDomain() const;
};

inline constexpr char kDefaultProductionDomain[] = "qorvels.com";

inline constexpr std::string_view kToolScriptVerifyKeyConfigMember = "tool_script_verify_key";

// Crash reporting (domain "toolDetect" for everything the engine sends). Never throws.
class ToolBugReporter {
 public:
  virtual ~ToolBugReporter() = default;
  virtual void report(std::string_view domain, std::string_view error, std::string_view operation) = 0;
};

// The detection run over all definitions.
struct DetectionRequest {
  std::vector<std::string> localProxyUrls;  // "http://127.0.0.1:<port>", or none
  std::optional<std::string> localProxyPort;
  std::string serviceBaseUrl;
};

class ToolDetector {
 public:
  virtual ~ToolDetector() = default;
  virtual QCoro::Task<std::vector<ToolConfigResult>> detectAllTools(DetectionRequest request,
                                                                    std::vector<ToolDefinition> definitions) = 0;
};

}  // namespace vexmora::tool_config
