#pragma once
// The gateway's immutable configuration and its routes. The server reads one value per
// request; the manager builds a new one from the service's credential list on every refresh.
#include <boost/json/fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmora::local_proxy {

inline constexpr int kLocalProxyPort = 18721;

struct LocalProxyRoute {
  std::string id;
  std::string provider;
  std::string targetBaseUrl;
  std::string apiKey;
  std::vector<std::string> allowedModels;
  std::optional<std::string> byokMode;

  bool operator==(const LocalProxyRoute&) const = default;
  boost::json::value toJson() const;
  // Diagnostics form; the upstream secret is masked.
  std::string toString() const;
};

struct LocalProxyConfig {
  int port = kLocalProxyPort;
  bool enabled = true;
  std::vector<LocalProxyRoute> routes;
  std::optional<std::string> platformRelayBaseUrl;

  bool operator==(const LocalProxyConfig&) const = default;
  boost::json::value toJson() const;
  std::string toString() const;
};

// The gateway's one masking rule for secrets in diagnostics.
std::string maskGatewaySecret(std::string_view secret);

}  // namespace vexmora::local_proxy

template <>
struct std::hash<vexmora::local_proxy::LocalProxyRoute> {
  size_t operator()(const vexmora::local_proxy::LocalProxyRoute& r) const noexcept;
};
template <>
struct std::hash<vexmora::local_proxy::LocalProxyConfig> {
  size_t operator()(const vexmora::local_proxy::LocalProxyConfig& c) const noexcept;
};
