#pragma once
// The gateway's observable state as the screens see it, and the notifier that holds it.
#include <QObject>

#include <optional>
#include <string>

#include "core/vex_mora/local_proxy/local_proxy_server.h"

namespace vexmora::local_proxy {

struct LocalProxyState {
  LocalProxyStatus status = LocalProxyStatus::stopped;
  std::optional<int> port;
  std::optional<std::string> error;
  int routeCount = 0;

  bool operator==(const LocalProxyState&) const = default;
};

// "LocalProxyStatus.running", the form diagnostics print.
std::string localProxyStatusText(LocalProxyStatus status);
// A bound port, or "null".
std::string portText(const std::optional<int>& port);

class LocalProxyStateNotifier : public QObject {
  Q_OBJECT
 public:
  const LocalProxyState& state() const { return state_; }
  void update(LocalProxyStatus status, std::optional<int> port, std::optional<std::string> error, int routeCount);

 Q_SIGNALS:
  void stateChanged();

 private:
  LocalProxyState state_;
};

}  // namespace vexmora::local_proxy
