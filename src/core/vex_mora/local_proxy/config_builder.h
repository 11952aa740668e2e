#pragma once
// Turns the service's credential list into the gateway's configuration.
#include <QCoro/QCoroTask>

#include <boost/json/array.hpp>

#include <optional>
#include <string>

#include "core/vex_mora/local_proxy/local_proxy_config.h"
#include "core/vex_mora/local_proxy/local_proxy_services.h"

namespace vexmora::local_proxy {

struct BuildConfigResult {
  LocalProxyConfig config;
  int enabledCredentialCount = 0;
  int missingLocalKeyCount = 0;
};

// Status 1, an id, a provider, a base URL and a non-empty secret on this device make a route.
// Never fails as a whole: a credential that cannot be read is skipped after its diagnostic and
// crash report ("buildConfig.credential").
QCoro::Task<BuildConfigResult> buildConfig(boost::json::array credentials,
                                           std::optional<std::string> platformRelayBaseUrl,
                                           LocalProxyKeyStore& keyStore, BugReporter reportBug = {});

}  // namespace vexmora::local_proxy
