/*
 * Creates the two tool integrations as container-provided objects and hooks them into detection
 * and writing under the ids "openclaw" and "hermes_agent". Both providers first fill their shared
 * dependencies through fillShared; the OpenClaw one also gets desktop config access and the script
 * engine. The container overload of installToolIntegrations reads both providers and hands them to
 * the pointer overload, which skips a null detector or writer. A detector and a writer built for
 * the same id share one integration instance.
 */
#include "core/vex_mora/tool_config/tool_integration_providers.h"

#include "core/vex_mora/tool_config/tool_config_writers.h"
#include "core/vex_mora/tool_config/tool_detection.h"
#include "core/vex_mora/tool_config/tool_engine_providers.h"

namespace vexmora::tool_config {
namespace {

// The runner and the limits are read without a guard, so a failure there propagates out of the
// provider; only the gateway and the settings may be missing.
void fillShared(StateContainer& c, ToolIntegrationDeps& deps) {
  deps.runner = c.read(processRunnerProvider);
  // The limits are copied by value, not shared.
  deps.limits = *c.read(toolRunLimitsProvider);
  try {
    deps.gateway = c.read(toolGatewayInfoProvider);
  } catch (const std::exception&) {
    // No gateway wired: no key counts as registered.
  }
  try {
    deps.productionDomain = c.read(toolEngineSettingsProvider)->productionDomain();
  } catch (const std::exception&) {
    // No settings wired: the built-in domain.
  }
}

}  // namespace

const ProviderKey<OpenClawIntegration> openClawIntegrationProvider{
    "openClawIntegrationProvider", [](StateContainer& c) {
      OpenClawDeps deps;
      fillShared(c, deps);
      deps.access = c.read(macOsDesktopConfigAccessProvider);
      deps.scripts = c.read(toolScriptEngineProvider);
      return std::make_shared<OpenClawIntegration>(std::move(deps));
    }};

const ProviderKey<HermesIntegration> hermesIntegrationProvider{
    "hermesIntegrationProvider", [](StateContainer& c) {
      ToolIntegrationDeps deps;
      fillShared(c, deps);
      return std::make_shared<HermesIntegration>(std::move(deps));
    }};

void installToolIntegrations(std::shared_ptr<OpenClawIntegration> openclaw, std::shared_ptr<HermesIntegration> hermes,
                             BuiltInToolDetector* detector, ToolConfigWriters* writers) {
  if (detector) {
    // The detector wrapper and the writer wrapper for one id hold the same integration object.
    detector->setToolDetector("openclaw", std::make_shared<OpenClawToolDetector>(openclaw));
    detector->setToolDetector("hermes_agent", std::make_shared<HermesToolDetector>(hermes));
  }
  if (writers) {
    writers->setToolWriter("openclaw", std::make_shared<OpenClawToolWriter>(openclaw));
    writers->setToolWriter("hermes_agent", std::make_shared<HermesToolWriter>(hermes));
  }
}

void installToolIntegrations(StateContainer& container, BuiltInToolDetector& detector, ToolConfigWriters& writers) {
  installToolIntegrations(container.read(openClawIntegrationProvider), container.read(hermesIntegrationProvider),
                          &detector, &writers);
}

}  // namespace vexmora::tool_config
