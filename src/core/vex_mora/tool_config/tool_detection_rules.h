#pragma once
// The classification rules that every detector shares: which endpoints count as the
// service or this machine, the masked key suffix, the picker form of model ids and the value
// of a TOML assignment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vex_mora/tool_config/tool_engine_ports.h"

namespace vexmora::tool_config {

// "****" and the last four characters; nothing for a missing key or one shorter than 8.
std::optional<std::string> keySuffix(const std::optional<std::string>& key);

// Substring tests: the production domain or "vexmora", the service base URL, a gateway URL.
bool isVexMoraEndpoint(const std::optional<std::string>& url, std::string_view serviceBaseUrl,
                       const std::vector<std::string>& gatewayUrls,
                       std::string_view productionDomain = kDefaultProductionDomain);
// Host 127.0.0.1, localhost or ::1 (for text that is no URL: contains one of them).
bool isLoopbackEndpoint(const std::optional<std::string>& url);
// A URL whose host is an IPv4 address in 10/8, 172.16/12 or 192.168/16.
bool isPrivateLanEndpoint(const std::optional<std::string>& url);
// Any of the three above, without looking at a key.
bool urlLooksLikeVexMoraRelay(const std::optional<std::string>& url, std::string_view serviceBaseUrl,
                              const std::vector<std::string>& gatewayUrls,
                              std::string_view productionDomain = kDefaultProductionDomain);

// Route and platform model ids as the writers put them, in the form the model picker uses.
std::string normalizeVexMoraRouteModelForPicker(const std::optional<std::string>& model);

// The value after the first "=", trimmed and without one pair of enclosing quotes; nothing
// when empty or without "=".
std::optional<std::string> extractTomlValue(std::string_view line);

}  // namespace vexmora::tool_config
