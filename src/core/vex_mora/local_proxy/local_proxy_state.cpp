/*
 * Formats the gateway status and port for diagnostics, and replaces the notifier's whole state on
 * each update, signalling listeners even when nothing changed.
 */
#include "core/vex_mora/local_proxy/local_proxy_state.h"

namespace vexmora::local_proxy {

std::string localProxyStatusText(LocalProxyStatus status) {
  return "LocalProxyStatus." + std::string(localProxyStatusName(status));
}

std::string portText(const std::optional<int>& port) { return port ? std::to_string(*port) : "null"; }

void LocalProxyStateNotifier::update(LocalProxyStatus status, std::optional<int> port,
                                     std::optional<std::string> error, int routeCount) {
  state_ = LocalProxyState{status, port, std::move(error), routeCount};
  Q_EMIT stateChanged();
}

}  // namespace vexmora::local_proxy
