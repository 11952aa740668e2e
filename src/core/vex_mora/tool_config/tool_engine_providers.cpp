/*
 * Wires the tool engine into the state container: each ProviderKey names a dependency and, where
 * it has one, a factory for its default. The gateway, settings and service client are left for
 * neighbours to supply. ToolConfigResults keeps the current detection run as a shared task and
 * starts a new run whenever one of the watched providers is updated in its container or a parent.
 * Each run waits for the merged definitions and passes them to the detector. Setup and detection
 * errors become a failed task, so waiters on value() get either results or an exception.
 */
#include "core/vex_mora/tool_config/tool_engine_providers.h"
#include "core/vex_mora/tool_config/tool_integration_providers.h"

#include <exception>
#include <set>

#include "core/vex_mora/tool_config/remote_tool_definitions.h"
#include "core/vex_mora/tool_config/tool_detection.h"

namespace vexmora::tool_config {
namespace {

// The default reporter discards every report.
class SilentBugReporter : public ToolBugReporter {
 public:
  void report(std::string_view, std::string_view, std::string_view) override {}
};

QCoro::Task<ToolDefinitionList> loadMergedDefinitions(std::shared_ptr<ToolServiceClient> client,
                                                      std::shared_ptr<ToolBugReporter> reporter) {
  co_return mergeToolDefinitions(co_await fetchRemoteToolDefinitions(std::move(client), std::move(reporter)));
}

// Raising inside the coroutine stores the exception in the task, so it reaches whoever awaits the
// result instead of escaping recompute; the co_return only makes this a coroutine and is never
// reached.
QCoro::Task<ToolConfigResultList> failed(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return ToolConfigResultList{};
}

QCoro::Task<ToolConfigResultList> detect(DetectionRequest request, SharedTask<ToolDefinitionList> merged,
                                         std::shared_ptr<ToolDetector> detector,
                                         std::shared_ptr<ToolBugReporter> reporter) {
  try {
    auto definitions = co_await merged.wait();
    co_return co_await detector->detectAllTools(std::move(request), std::move(definitions));
  } catch (const std::exception& e) {
    // Reports under the "toolDetect" domain and rethrows, so awaiting callers still see the
    // failure; a failed definitions wait is caught here too.
    reporter->report("toolDetect", e.what(), "toolConfigResultsProvider");
    throw;
  }
}

const std::set<QString>& watchedProviders() {
  // Compared as strings against the names carried by providerUpdated; the scan tick and the merged
  // definitions are among them.
  static const std::set<QString> names = {QStringLiteral("toolConfigScanTickProvider"),
                                          QStringLiteral("newApiResolvedBaseUrlProvider"),
                                          QStringLiteral("localProxyPortProvider"),
                                          QStringLiteral("mergedToolDefinitionsProvider")};
  return names;
}

}  // namespace

const ProviderKey<ToolServiceClient> toolServiceClientProvider{"toolServiceClientProvider", nullptr};
const ProviderKey<ToolGatewayInfo> toolGatewayInfoProvider{"toolGatewayInfoProvider", nullptr};
const ProviderKey<ToolEngineSettings> toolEngineSettingsProvider{"toolEngineSettingsProvider", nullptr};
const ProviderKey<ToolDetector> toolDetectorProvider{
    "toolDetectorProvider", [](StateContainer& c) -> std::shared_ptr<ToolDetector> {
      ToolDetectionDeps deps;
      // Reading a key whose default factory is nullptr can throw. For the gateway and settings
      // that throw is swallowed, while failures of the remaining reads leave this factory.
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
      deps.scripts = c.read(toolScriptEngineProvider);
      deps.access = c.read(macOsDesktopConfigAccessProvider);
      deps.reporter = c.read(toolBugReporterProvider);
      auto detector = std::make_shared<BuiltInToolDetector>(std::move(deps));
      // Passes the new detector by raw pointer to the OpenClaw and Hermes integration setup before
      // it is returned to the container.
      installToolIntegrations(c.read(openClawIntegrationProvider), c.read(hermesIntegrationProvider), detector.get(),
                              nullptr);
      return detector;
    }};
const ProviderKey<ToolBugReporter> toolBugReporterProvider{
    "toolBugReporterProvider", [](StateContainer&) { return std::make_shared<SilentBugReporter>(); }};

const ProviderKey<ProcessRunner> processRunnerProvider{"processRunnerProvider",
                                                       [](StateContainer&) { return makeProcessRunner(); }};
const ProviderKey<ToolRunLimits> toolRunLimitsProvider{"toolRunLimitsProvider",
                                                       [](StateContainer&) { return std::make_shared<ToolRunLimits>(); }};
const ProviderKey<ToolConfigDirectoryChannel> toolConfigDirectoryChannelProvider{
    "toolConfigDirectoryChannelProvider",
    [](StateContainer&) { return std::make_shared<LinuxToolConfigDirectoryChannel>(); }};
const ProviderKey<MacOsDesktopConfigAccess> macOsDesktopConfigAccessProvider{
    "macOsDesktopConfigAccessProvider", [](StateContainer& c) {
      return std::make_shared<MacOsDesktopConfigAccess>(c.read(toolConfigDirectoryChannelProvider),
                                                        c.read(processRunnerProvider), *c.read(toolRunLimitsProvider));
    }};
const ProviderKey<ToolScriptEngine> toolScriptEngineProvider{
    "toolScriptEngineProvider", [](StateContainer& c) {
      ToolScriptEngineOptions options;
      // A weak pointer read again on each call means the engine does not keep the settings alive
      // and sees a changed key; once the settings are gone the key is empty.
      std::weak_ptr<ToolEngineSettings> settings;
      try {
        settings = c.read(toolEngineSettingsProvider);
      } catch (const std::exception&) {
        // No settings: no key, so no script ever runs.
      }
      options.verifyKey = [settings] {
        auto s = settings.lock();
        return s ? s->toolScriptVerifyKey() : std::string();
      };
      options.limits = *c.read(toolRunLimitsProvider);
      return std::make_shared<ToolScriptEngine>(c.read(processRunnerProvider), c.read(toolBugReporterProvider),
                                                std::move(options));
    }};

const ProviderKey<SharedTask<ToolDefinitionList>> mergedToolDefinitionsProvider{
    "mergedToolDefinitionsProvider",
    [](StateContainer& c) {
      std::shared_ptr<ToolServiceClient> client;
      try {
        client = c.read(toolServiceClientProvider);
      } catch (const std::exception&) {
        // Without a client the fetch fails and the built-in table stands.
      }
      // The fetch starts when the provider is built; later readers await the same shared task
      // instead of fetching again.
      return std::make_shared<SharedTask<ToolDefinitionList>>(
          SharedTask<ToolDefinitionList>::start(loadMergedDefinitions(client, c.read(toolBugReporterProvider))));
    },
    true};

const ProviderKey<int> toolConfigScanTickProvider{"toolConfigScanTickProvider",
                                                  [](StateContainer&) { return std::make_shared<int>(0); }, false,
                                                  [](const int& tick) { return std::to_string(tick); }};

void bumpToolConfigScanTick(StateContainer& container) {
  // Stores a fresh int rather than changing the shared one, so tick 3 becomes a new value 4; the
  // tick's name is among those ToolConfigResults watches.
  const int tick = *container.read(toolConfigScanTickProvider);
  container.set(toolConfigScanTickProvider, std::make_shared<int>(tick + 1));
}

ToolConfigResults::ToolConfigResults(StateContainer& container) : container_(container) {
  // Subscribes to this container and every parent, so an update made in any enclosing scope also
  // triggers a recompute.
  for (StateContainer* scope = &container; scope; scope = scope->parent()) {
    connect(scope->notifier(), &StateContainerSignals::providerUpdated, this, [this](const QString& name) {
      if (watchedProviders().count(name)) recompute();
    });
  }
  // The first run starts here, so current_ holds a task before value() is first called.
  recompute();
}

void ToolConfigResults::recompute() {
  try {
    container_.read(toolConfigScanTickProvider);
    auto reporter = container_.read(toolBugReporterProvider);
    auto client = container_.read(toolServiceClientProvider);
    auto gateway = container_.read(toolGatewayInfoProvider);
    DetectionRequest request;
    request.serviceBaseUrl = client->resolvedBaseUrl();
    if (auto port = gateway->localProxyPort()) {
      request.localProxyPort = std::to_string(*port);
      request.localProxyUrls.push_back("http://127.0.0.1:" + *request.localProxyPort);
    }
    // Copies the shared task out of the provider, so reruns reuse one definitions fetch.
    auto merged = *container_.read(mergedToolDefinitionsProvider);
    current_ = SharedTask<ToolConfigResultList>::start(
        detect(std::move(request), merged, container_.read(toolDetectorProvider), reporter));
  } catch (const std::exception&) {
    current_ = SharedTask<ToolConfigResultList>::start(failed(std::current_exception()));
  }
  Q_EMIT changed();
}

QCoro::Task<ToolConfigResultList> ToolConfigResults::value() const {
  // Copies current_ before waiting, so a recompute during the wait does not change which run this
  // call returns.
  auto task = current_;
  co_return co_await task.wait();
}

const ProviderKey<ToolConfigResults> toolConfigResultsProvider{
    "toolConfigResultsProvider", [](StateContainer& c) { return std::make_shared<ToolConfigResults>(c); }, true};

}  // namespace vexmora::tool_config
