#pragma once
// The model identifier forms the gateway understands, and which route a request's model picks.
#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vex_mora/local_proxy/local_proxy_config.h"

namespace vexmora::local_proxy {

struct RouteSelection {
  std::optional<std::string> model;  // the model to send; none keeps the request's own
  LocalProxyRoute route;
};

// The body's "model" when it is a JSON object with a non-empty text there (not trimmed).
std::optional<std::string> parseModelFromBody(const QByteArray& body);
// The body's "stream" when it is a boolean.
std::optional<bool> parseStreamFlagFromBody(const QByteArray& body);
// Sets "model" (in place, or appended) and re-encodes; anything unreadable stays as it is.
QByteArray rewriteModelInBody(const QByteArray& body, const std::optional<std::string>& model);

std::optional<RouteSelection> selectRouteForModel(const std::optional<std::string>& model,
                                                  const std::vector<LocalProxyRoute>& routes);
bool isBareModelName(std::string_view model);

// The platform form's prefix when `model` (trimmed) uses one.
std::optional<std::string_view> platformModelPrefix(std::string_view trimmedModel);
// The service's relay as a route for one request, with the caller's own key.
LocalProxyRoute platformRoute(const std::string& relayBaseUrl, const std::string& clientKey);
// Trimmed, without trailing "/".
std::string normalizeBaseUrl(std::string_view url);

}  // namespace vexmora::local_proxy
