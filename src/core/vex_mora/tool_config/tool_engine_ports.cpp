/*
 * Default bodies for two port methods, which implementers may override.
 */
#include "core/vex_mora/tool_config/tool_engine_ports.h"

#include <algorithm>

namespace vexmora::tool_config {

// Exact, case-sensitive match against the full registered list.
QCoro::Task<bool> ToolGatewayInfo::isVexMoraKeyRegistered(std::string key) {
  const auto keys = co_await registeredServiceKeys();
  co_return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string ToolEngineSettings::productionDomain() const { return kDefaultProductionDomain; }

}  // namespace vexmora::tool_config
