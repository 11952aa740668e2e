/*
 * Serializes the gateway's route and config values to JSON and to diagnostic text, and hashes them
 * field by field so they can key unordered containers. The JSON forms carry every field, including
 * the route's raw apiKey, while toString masks it through maskGatewaySecret. Absent optionals
 * become JSON null or the bare text null. Hashing folds each field's std::hash into a running seed
 * with combine(), and the config hash folds in each route's hash, so configs equal under the
 * defaulted operator== give equal hashes.
 */
#include "core/vex_mora/local_proxy/local_proxy_config.h"

#include <boost/json.hpp>

#include "core/diagnostics/diagnostics.h"

namespace vexmora::local_proxy {
namespace {

// Renders items as "[a, b]"; an empty list gives "[]". Items are placed as they stand, without
// quoting.
std::string joinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

// Absent values print as the bare word null, matching how the JSON forms write them.
std::string optionalText(const std::optional<std::string>& v) { return v ? *v : "null"; }

// Folds h into seed. Because the shifted seed feeds each step, order matters: combining a then b
// differs from b then a.
void combine(size_t& seed, size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

// Every toString form masks secrets through this one call, so changing these arguments changes all
// diagnostics at once.
std::string maskGatewaySecret(std::string_view secret) { return maskSecret(secret, 8, 4); }

boost::json::value LocalProxyRoute::toJson() const {
  boost::json::array models;
  for (const auto& m : allowedModels) models.emplace_back(m);
  boost::json::object o;
  o["id"] = id;
  o["provider"] = provider;
  o["targetBaseUrl"] = targetBaseUrl;
  // The JSON form keeps the secret unmasked; only toString masks it.
  o["apiKey"] = apiKey;
  o["allowedModels"] = std::move(models);
  // An absent mode is written as an explicit null rather than left out, so the key is present in
  // every object.
  o["byokMode"] = byokMode ? boost::json::value(*byokMode) : boost::json::value(nullptr);
  return o;
}

std::string LocalProxyRoute::toString() const {
  return "LocalProxyRoute(id: " + id + ", provider: " + provider + ", targetBaseUrl: " + targetBaseUrl +
         ", apiKey: " + maskGatewaySecret(apiKey) + ", allowedModels: " + joinList(allowedModels) +
         ", byokMode: " + optionalText(byokMode) + ")";
}

boost::json::value LocalProxyConfig::toJson() const {
  boost::json::array list;
  for (const auto& r : routes) list.push_back(r.toJson());
  boost::json::object o;
  o["port"] = port;
  o["enabled"] = enabled;
  o["routes"] = std::move(list);
  o["platformRelayBaseUrl"] =
      platformRelayBaseUrl ? boost::json::value(*platformRelayBaseUrl) : boost::json::value(nullptr);
  return o;
}

std::string LocalProxyConfig::toString() const {
  std::vector<std::string> texts;
  // Each route's own toString is used, so keys stay masked inside the config text too.
  for (const auto& r : routes) texts.push_back(r.toString());
  return "LocalProxyConfig(port: " + std::to_string(port) + ", enabled: " + (enabled ? "true" : "false") +
         ", routes: " + joinList(texts) + ", platformRelayBaseUrl: " + optionalText(platformRelayBaseUrl) + ")";
}

}  // namespace vexmora::local_proxy

size_t std::hash<vexmora::local_proxy::LocalProxyRoute>::operator()(
    const vexmora::local_proxy::LocalProxyRoute& r) const noexcept {
  using vexmora::local_proxy::combine;
  std::hash<std::string> hs;
  size_t seed = hs(r.id);
  combine(seed, hs(r.provider));
  combine(seed, hs(r.targetBaseUrl));
  combine(seed, hs(r.apiKey));
  // Models are hashed in order and then their count is folded in, so ["a","b"] and ["b","a"]
  // differ, and an empty list still changes the seed.
  for (const auto& m : r.allowedModels) combine(seed, hs(m));
  combine(seed, r.allowedModels.size());
  // An absent byokMode folds in a fixed constant instead of a string hash, keeping absent and
  // present modes apart.
  combine(seed, r.byokMode ? hs(*r.byokMode) : 0x5bd1e995);
  return seed;
}

size_t std::hash<vexmora::local_proxy::LocalProxyConfig>::operator()(
    const vexmora::local_proxy::LocalProxyConfig& c) const noexcept {
  using vexmora::local_proxy::combine;
  size_t seed = std::hash<int>()(c.port);
  combine(seed, c.enabled ? 1 : 2);
  std::hash<vexmora::local_proxy::LocalProxyRoute> hr;
  // Routes are folded in list order, so the same routes in another order hash differently, as
  // operator== also tells them apart.
  for (const auto& r : c.routes) combine(seed, hr(r));
  combine(seed, c.routes.size());
  combine(seed, c.platformRelayBaseUrl ? std::hash<std::string>()(*c.platformRelayBaseUrl) : 0x5bd1e995);
  return seed;
}
