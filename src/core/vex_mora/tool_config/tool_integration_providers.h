#pragma once
// The OpenClaw and Hermes Agent integrations as process-wide objects, and their hook-up into
// the detection and write dispatch (which know them only through their small interfaces).
#include "core/state/state_container.h"
#include "core/vex_mora/tool_config/hermes_integration.h"
#include "core/vex_mora/tool_config/openclaw_integration.h"

namespace vexmora::tool_config {

class BuiltInToolDetector;
class ToolConfigWriters;

extern const ProviderKey<OpenClawIntegration> openClawIntegrationProvider;
extern const ProviderKey<HermesIntegration> hermesIntegrationProvider;

// Registers the two integrations as the detector and the writer of "openclaw" and "hermes_agent".
void installToolIntegrations(StateContainer& container, BuiltInToolDetector& detector, ToolConfigWriters& writers);
void installToolIntegrations(std::shared_ptr<OpenClawIntegration> openclaw, std::shared_ptr<HermesIntegration> hermes,
                             BuiltInToolDetector* detector, ToolConfigWriters* writers);

}  // namespace vexmora::tool_config
