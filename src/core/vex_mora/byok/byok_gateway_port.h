#pragma once
// What the service client needs of the local gateway: its key storage (device secrets of the
// provider credentials, registered service keys) and the rebuild of its routes. The gateway
// library sits above this one, so it implements this port and installs it:
//
//   container.set(byokGatewayPortProvider, std::make_shared<GatewayByokPort>(...));
//
// Tests install a recording fake.
#include <QCoro/QCoroTask>

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/state/state_container.h"

namespace vexmora {

class ByokGatewayPort {
 public:
  virtual ~ByokGatewayPort() = default;

  // The device secret of a credential (LocalProxyStorage.getLocalKey).
  virtual QCoro::Task<std::optional<std::string>> getLocalKey(std::int64_t credentialId, std::string provider) = 0;
  // LocalProxyStorage.storeLocalKey.
  virtual QCoro::Task<void> storeLocalKey(std::string secret, std::int64_t credentialId, std::string provider) = 0;
  // LocalProxyStorage.deleteLocalKey.
  virtual QCoro::Task<void> removeLocalKey(std::int64_t credentialId, std::string provider) = 0;
  // LocalProxyStorage.registerVexMoraKey: the gateway accepts this service key from local tools.
  virtual QCoro::Task<void> registerServiceKey(std::string key) = 0;
  // LocalProxyManager.startWithCredentials: binds the gateway if needed and rebuilds its routes
  // from the service's credential list; answers the number of routes configured afterwards.
  virtual QCoro::Task<int> refreshRoutes(std::vector<boost::json::object> credentials) = 0;
};

// No default: reading it before the gateway installed it throws std::logic_error.
extern const ProviderKey<ByokGatewayPort> byokGatewayPortProvider;

}  // namespace vexmora
