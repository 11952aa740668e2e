/*
 * Adapts the local proxy's storage and state notifier to the tool engine's ToolGatewayInfo
 * interface and installs that adapter in the container. Reads of registered keys turn any failure
 * into an empty list or false, while registering a key lets failures propagate.
 */
#include "app/tool_gateway_info.h"

#include "core/vex_mora/local_proxy/local_proxy_providers.h"
#include "core/vex_mora/local_proxy/local_proxy_storage.h"
#include "core/vex_mora/tool_config/tool_engine_ports.h"
#include "core/vex_mora/tool_config/tool_engine_providers.h"

namespace vexmora::app {
namespace {

class GatewayToolInfo : public tool_config::ToolGatewayInfo {
 public:
  GatewayToolInfo(std::shared_ptr<local_proxy::LocalProxyStorage> storage,
                  std::shared_ptr<local_proxy::LocalProxyStateNotifier> state)
      : storage_(std::move(storage)), state_(std::move(state)) {}

  // Read from the notifier's current state on each call, so it follows port changes; empty when
  // the state holds no port.
  std::optional<int> localProxyPort() const override { return state_->state().port; }

  QCoro::Task<std::vector<std::string>> registeredServiceKeys() override {
    try {
      auto keys = co_await storage_->readRegisteredVexMoraKeys();
      co_return keys;
    } catch (...) {
      co_return std::vector<std::string>{};
    }
  }

  QCoro::Task<bool> isVexMoraKeyRegistered(std::string key) override {
    try {
      const bool registered = co_await storage_->isVexMoraKeyRegistered(std::move(key));
      co_return registered;
    } catch (...) {
      co_return false;
    }
  }

  QCoro::Task<void> registerVexMoraKey(std::string key) override { co_await storage_->registerVexMoraKey(std::move(key)); }

 private:
  std::shared_ptr<local_proxy::LocalProxyStorage> storage_;
  std::shared_ptr<local_proxy::LocalProxyStateNotifier> state_;
};

}  // namespace

// Both local proxy providers are read once here and shared with the adapter, so they must be
// readable when this runs.
void installToolGatewayInfo(StateContainer& container) {
  container.set(tool_config::toolGatewayInfoProvider,
                std::static_pointer_cast<tool_config::ToolGatewayInfo>(std::make_shared<GatewayToolInfo>(
                    container.read(local_proxy::localProxyStorageProvider),
                    container.read(local_proxy::localProxyStateProvider))));
}

}  // namespace vexmora::app
