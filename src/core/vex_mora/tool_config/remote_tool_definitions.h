#pragma once
// The service's tool definitions from its status answer ("data.tool_definitions.tools").
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vex_mora/tool_config/tool_definition.h"
#include "core/vex_mora/tool_config/tool_engine_ports.h"

class QNetworkAccessManager;

namespace vexmora::tool_config {

// Nothing when the service gives no usable list (the caller keeps the built-in table);
// malformed entries are dropped one by one. Never throws.
QCoro::Task<std::optional<std::vector<ToolDefinition>>> fetchRemoteToolDefinitions(
    std::shared_ptr<ToolServiceClient> client, std::shared_ptr<ToolBugReporter> reporter);

// The definitions out of a status answer body; throws on a wrong shape of data or
// tool_definitions. Exposed for the fetch and its tests.
std::optional<std::vector<ToolDefinition>> toolDefinitionsFromStatusBody(const std::string& body,
                                                                         ToolBugReporter* reporter);

// A plain client of the service's status endpoint over Qt Network, for use until the shared
// service client takes its place (and in tests against a local fake service).
class HttpToolServiceClient : public ToolServiceClient {
 public:
  explicit HttpToolServiceClient(std::string baseUrl);
  ~HttpToolServiceClient() override;
  QCoro::Task<ServiceAnswer> getStatus() override;
  std::string resolvedBaseUrl() const override { return baseUrl_; }

 private:
  std::string baseUrl_;
  std::unique_ptr<QNetworkAccessManager> network_;
};

}  // namespace vexmora::tool_config
