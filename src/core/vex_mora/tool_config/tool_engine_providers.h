#pragma once
// The engine's state-container providers. The neighbour ports (service client, gateway,
// settings) have no creator here: the app overrides them with its real objects, tests with
// fakes. The detector is the built-in one unless overridden. Reading the merged list or the
// results without them fails like any other failure of those steps.
#include <QObject>

#include <memory>
#include <vector>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "core/vex_mora/tool_config/macos_desktop_config_access.h"
#include "core/vex_mora/tool_config/process_runner.h"
#include "core/vex_mora/tool_config/tool_definition.h"
#include "core/vex_mora/tool_config/tool_engine_ports.h"
#include "core/vex_mora/tool_config/tool_script_engine.h"

namespace vexmora::tool_config {

using ToolDefinitionList = std::vector<ToolDefinition>;
using ToolConfigResultList = std::vector<ToolConfigResult>;

extern const ProviderKey<ToolServiceClient> toolServiceClientProvider;
extern const ProviderKey<ToolGatewayInfo> toolGatewayInfoProvider;
extern const ProviderKey<ToolEngineSettings> toolEngineSettingsProvider;
extern const ProviderKey<ToolDetector> toolDetectorProvider;
// Crash reporting; a reporter that drops everything until overridden.
extern const ProviderKey<ToolBugReporter> toolBugReporterProvider;

extern const ProviderKey<ProcessRunner> processRunnerProvider;
extern const ProviderKey<ToolRunLimits> toolRunLimitsProvider;
extern const ProviderKey<ToolConfigDirectoryChannel> toolConfigDirectoryChannelProvider;
extern const ProviderKey<MacOsDesktopConfigAccess> macOsDesktopConfigAccessProvider;
extern const ProviderKey<ToolScriptEngine> toolScriptEngineProvider;

// Auto-dispose: each new instance asks the status endpoint again. Never fails.
extern const ProviderKey<SharedTask<ToolDefinitionList>> mergedToolDefinitionsProvider;
// Bumped by the screens to ask for a new detection; only grows.
extern const ProviderKey<int> toolConfigScanTickProvider;
void bumpToolConfigScanTick(StateContainer& container);

// The detection results of the merged definitions, recomputed whenever one of the watched
// providers (scan tick, resolved base URL, gateway port, merged definitions) is updated.
class ToolConfigResults : public QObject {
  Q_OBJECT
 public:
  explicit ToolConfigResults(StateContainer& container);
  // The current computation (throws its error when detection as a whole failed).
  QCoro::Task<ToolConfigResultList> value() const;
  SharedTask<ToolConfigResultList> current() const { return current_; }
  void recompute();

 Q_SIGNALS:
  void changed();

 private:
  StateContainer& container_;
  SharedTask<ToolConfigResultList> current_;
};

extern const ProviderKey<ToolConfigResults> toolConfigResultsProvider;

}  // namespace vexmora::tool_config
