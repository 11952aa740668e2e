/*
 * Builds the local gateway's route list from the service's credential array. buildConfig walks the
 * credentials in order, reads their loosely typed fields through coerceInt and optionalTextField,
 * awaits the device's key store for each secret, and appends a LocalProxyRoute when every part is
 * present. Errors are caught per credential inside the loop, so a malformed entry drops only
 * itself. The result also carries two counts: credentials that passed the field checks, and those
 * among them with no key on this device.
 */
#include "core/vex_mora/local_proxy/config_builder.h"

#include <QString>

#include <boost/json.hpp>

#include <cmath>
#include <stdexcept>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"

namespace vexmora::local_proxy {
namespace {

constexpr std::string_view kTag = "LocalProxyManager";

// Trims ASCII whitespace, accepts one optional sign and then only digits; e.g. " -42 " gives -42,
// while "1e3", "4.0" or "" give none.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Capping the digits at 18 keeps the value below 10^18, so the accumulation below cannot
  // overflow a 64-bit integer.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// The service sends numbers as integers, reals or texts; all mean the same integer.
std::optional<std::int64_t> coerceInt(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) {
    double d = v->as_double();
    if (!std::isfinite(d)) return std::nullopt;
    // Reals are truncated toward zero (3.9 gives 3, -1.5 gives -1); NaN and infinities give none.
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v->is_string()) return parseDecimal(std::string_view(v->as_string()));
  // Booleans, null, arrays and objects are written as JSON and parsed, and their text (e.g. "true"
  // or "[1]") is not all digits, so they give none.
  return parseDecimal(json::write(*v));
}

// Absent or null gives none; any other non-text value throws, which the loop in buildConfig
// catches and reports for that credential alone.
std::optional<std::string> optionalTextField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error("field \"" + std::string(key) + "\" is not a text");
  return std::string(v->as_string());
}

// Text elements are copied as they are; any other value becomes its JSON text, e.g. 5 becomes "5".
std::string elementText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return json::write(v);
}

}  // namespace

QCoro::Task<BuildConfigResult> buildConfig(boost::json::array credentials,
                                           std::optional<std::string> platformRelayBaseUrl,
                                           LocalProxyKeyStore& keyStore, BugReporter reportBug) {
  BuildConfigResult result;
  std::vector<LocalProxyRoute> routes;
  for (const auto& item : credentials) {
    std::string failure;
    try {
      if (!item.is_object()) throw std::runtime_error("credential is not an object");
      const auto& c = item.as_object();
      // Coercion lets 1, 1.0 and "1" all enable a credential; a missing or different status skips
      // it without counting it.
      if (coerceInt(c, "status") != std::optional<std::int64_t>(1)) continue;
      const auto id = coerceInt(c, "id");
      const auto provider = optionalTextField(c, "provider");
      const auto baseUrl = optionalTextField(c, "base_url");
      // The pointer refers into `credentials`, which the coroutine holds by value, so it stays
      // usable across the co_await below.
      const boost::json::array* allowlist = nullptr;
      if (const auto* v = c.if_contains("model_allowlist"); v && !v->is_null()) {
        if (!v->is_array()) throw std::runtime_error("field \"model_allowlist\" is not a list");
        allowlist = &v->as_array();
      }
      const auto mode = optionalTextField(c, "mode");
      if (!id || !provider || !baseUrl) {
        diag(kTag, "Skipping credential: missing id/provider/baseUrl");
        continue;
      }
      // Counted before the key lookup, so this total includes credentials later skipped for a
      // missing local key.
      ++result.enabledCredentialCount;
      const std::string idText = std::to_string(*id);
      // This lower-cased key appears only in the diagnostic; the store itself is queried with the
      // id and provider.
      const std::string storageKey =
          QString::fromStdString("byok_local_secret_" + *provider + "_" + idText).toLower().toStdString();
      diag(kTag, "Looking up key: \"" + storageKey + "\" for credential " + idText + " (" + *provider + ")");
      const auto secret = co_await keyStore.getLocalKey(*id, *provider);
      if (!secret || secret->empty()) {
        ++result.missingLocalKeyCount;
        diag(kTag, "Skipping credential " + idText + " (" + *provider +
                       ") — no upstream API key on THIS device (keys do not sync across devices; re-enter in "
                       "VexMora BYOK editor on this device)");
        continue;
      }
      diag(kTag, "Found key for credential " + idText + " (" + *provider + "): " + maskGatewaySecret(*secret));
      LocalProxyRoute route;
      route.id = idText;
      route.provider = *provider;
      route.targetBaseUrl = *baseUrl;
      route.apiKey = *secret;
      if (allowlist)
        for (const auto& m : *allowlist) route.allowedModels.push_back(elementText(m));
      route.byokMode = mode;
      routes.push_back(std::move(route));
      diag(kTag, "Route added: " + *provider + " (credential " + idText + ")");
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    // A credential that finished or hit `continue` leaves `failure` empty; an exception whose
    // message is empty is also not reported.
    if (!failure.empty()) {
      diag(kTag, "Failed to process credential: " + failure);
      // reportBug defaults to an empty function, so crash reports are optional.
      if (reportBug) reportBug("localProxy", "buildConfig.credential", failure);
    }
  }
  result.config.routes = std::move(routes);
  result.config.platformRelayBaseUrl = std::move(platformRelayBaseUrl);
  co_return result;
}

}  // namespace vexmora::local_proxy
