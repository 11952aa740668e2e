/*
 * Turns the service's price-list and status objects into plain records, reading every field
 * leniently. Numeric fields pass through pricingParseInt and pricingParseDouble, where null, bad
 * text or an odd kind gives 0. Text fields use the shared JSON text helpers. Object-valued maps
 * become ordered key lists through putInOrder, so a repeated key replaces its value in place. Icon
 * strings are resolved against the list's base URL or mapped to bundled assets, and tags and group
 * ratios are worked out on demand by the model record.
 */
#include "features/vex_mora/data/pricing_model_dto.h"

#include <QRegularExpression>

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json/json_writer.h"
#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/new_api_pricing_client.h"

namespace vexmora {
namespace {

// Renders any JSON value as text through VexMoraJsonText, so non-string elements are kept too.
QString textOf(const boost::json::value& value) { return QString::fromStdString(VexMoraJsonText(value)); }

// The text of json[key]; none when the key is missing or null.
std::optional<QString> optionalText(const boost::json::object& json, std::string_view key) {
  const auto* value = json.if_contains(key);
  if (!value || value->is_null()) return std::nullopt;
  return textOf(*value);
}

QString textOrEmpty(const boost::json::object& json, std::string_view key) {
  return QString::fromStdString(VexMoraTextOrEmpty(json, key));
}

// The check ignores case: "Logo.PNG" counts.
bool isImageFileName(const QString& icon) {
  const QString lower = icon.toLower();
  for (const char* suffix : {".png", ".jpg", ".jpeg", ".svg", ".webp", ".ico"})
    if (lower.endsWith(QLatin1String(suffix))) return true;
  return false;
}

// Example: " Open.AI " is trimmed to "Open.AI", its dots become dashes ("Open-AI"), and it is
// lower-cased to "open-ai". "Claude 3" loses the space and becomes "claude3".
QString normalizeLobeIconSlug(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return {};
  // Paths and image file names are returned trimmed but otherwise unchanged.
  if (trimmed.contains(QLatin1Char('/')) || isImageFileName(trimmed)) return trimmed;
  QString slug = trimmed;
  slug.replace(QLatin1Char('.'), QLatin1Char('-'));
  static const QRegularExpression disallowed(QStringLiteral("[^A-Za-z0-9_-]"));
  slug.remove(disallowed);
  return slug.toLower();
}

template <typename V>
void putInOrder(PricingTextMap<V>& map, QString key, V value) {
  // A linear scan: a matching key gets the new value and keeps its first position; otherwise the
  // pair is appended.
  for (auto& entry : map) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  map.emplace_back(std::move(key), std::move(value));
}

}  // namespace

std::int64_t pricingParseInt(const boost::json::value* value) { return VexMoraReadInt(value); }

// Example: " +1.5 " gives 1.5, "2e-3" gives 0.002, and "1.5x" or "" gives 0.0.
double pricingParseDouble(const boost::json::value* value) {
  if (!value || value->is_null()) return 0.0;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  const QByteArray text = QByteArray::fromStdString(VexMoraJsonText(*value)).trimmed();
  const char* begin = text.constData();
  const char* end = begin + text.size();
  // from_chars rejects a leading '+', so one is skipped here; a lone "+" then leaves nothing and
  // gives 0.0.
  if (begin != end && *begin == '+') ++begin;
  if (begin == end) return 0.0;
  double out = 0.0;
  const auto [ptr, ec] = std::from_chars(begin, end, out, std::chars_format::general);
  // Trailing characters make the whole value 0 rather than a partial number.
  if (ec != std::errc() || ptr != end) return 0.0;
  return out;
}

std::optional<QString> resolvePricingIconUrl(const std::optional<QString>& icon, const QString& baseUrl) {
  if (!icon) return std::nullopt;
  const QString trimmed = icon->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  // Only lower-case scheme prefixes match here; any other text goes on to the slug or path rules.
  if (trimmed.startsWith(QLatin1String("http://")) || trimmed.startsWith(QLatin1String("https://"))) return trimmed;
  if (!trimmed.contains(QLatin1Char('/')) && !isImageFileName(trimmed)) {
    const QString slug = normalizeLobeIconSlug(trimmed);
    if (!slug.isEmpty()) return QStringLiteral("asset://assets/images/lobe_icons/") + slug + QStringLiteral(".svg");
  }
  QString url = NewApiPricingClient::normalizeBaseUrl(baseUrl);
  if (!trimmed.startsWith(QLatin1Char('/'))) url += QLatin1Char('/');
  return url + trimmed;
}

// Missing fields keep their defaults: empty text, none, 0 or 0.0.
PricingModelDto PricingModelDto::fromJson(const boost::json::object& json) {
  PricingModelDto dto;
  dto.modelName = textOrEmpty(json, "model_name");
  dto.description = optionalText(json, "description");
  dto.icon = optionalText(json, "icon");
  dto.tags = optionalText(json, "tags");
  dto.vendorId = pricingParseInt(json.if_contains("vendor_id"));
  dto.quotaType = pricingParseInt(json.if_contains("quota_type"));
  dto.modelRatio = pricingParseDouble(json.if_contains("model_ratio"));
  dto.modelPrice = pricingParseDouble(json.if_contains("model_price"));
  dto.ownerBy = textOrEmpty(json, "owner_by");
  dto.completionRatio = pricingParseDouble(json.if_contains("completion_ratio"));
  if (const auto* groups = json.if_contains("enable_groups"); groups && groups->is_array())
    for (const auto& group : groups->get_array()) dto.enableGroups.append(textOf(group));
  if (const auto* types = json.if_contains("supported_endpoint_types"); types && types->is_array()) {
    for (const auto& type : types->get_array()) {
      const QString text = textOf(type).trimmed();
      if (!text.isEmpty()) dto.supportedEndpointTypes.append(text);
    }
  }
  return dto;
}

double PricingModelDto::effectiveMinGroupRatio(const PricingTextMap<double>& groupRatio) const {
  if (enableGroups.isEmpty()) return 1.0;
  double minimum = std::numeric_limits<double>::infinity();
  for (const QString& group : enableGroups) {
    // Groups absent from groupRatio are ignored.
    const double* ratio = pricingLookup(groupRatio, group);
    if (ratio && *ratio < minimum) minimum = *ratio;  // NaN never compares smaller
  }
  // Example: groups "default" (1.0) and "vip" (0.8) give 0.8. When no group has a ratio, infinity
  // remains and 1.0 is returned.
  return std::isinf(minimum) ? 1.0 : minimum;
}

QStringList PricingModelDto::tagParts() const {
  if (!tags) return {};
  const QString trimmed = tags->trimmed();
  if (trimmed.isEmpty()) return {};
  // Text starting with "[" is first tried as a JSON array. A failed parse or a non-array falls
  // through to splitting on separators.
  if (trimmed.startsWith(QLatin1Char('['))) {
    bool ok = false;
    const QByteArray utf8 = trimmed.toUtf8();
    const boost::json::value decoded = json::parse(std::string_view(utf8.constData(), utf8.size()), &ok);
    if (ok && decoded.is_array()) {
      QStringList parts;
      for (const auto& element : decoded.get_array()) {
        const QString text = textOf(element);
        // Empty elements are dropped; the others are not trimmed.
        if (!text.isEmpty()) parts.append(text);
      }
      return parts;
    }
  }
  // Splits on comma, fullwidth comma and '|': "chat, vision|tools" gives "chat", "vision",
  // "tools".
  static const QRegularExpression separators(QStringLiteral("[,\uFF0C|]"));
  QStringList parts;
  for (const QString& part : trimmed.split(separators)) {
    const QString text = part.trimmed();
    if (!text.isEmpty()) parts.append(text);
  }
  return parts;
}

PricingVendorDto PricingVendorDto::fromJson(const boost::json::object& json) {
  PricingVendorDto dto;
  dto.id = pricingParseInt(json.if_contains("id"));
  dto.name = textOrEmpty(json, "name");
  dto.icon = optionalText(json, "icon");
  return dto;
}

EndpointInfoDto EndpointInfoDto::fromJson(const boost::json::object& json) {
  EndpointInfoDto dto;
  dto.path = textOrEmpty(json, "path");
  if (const auto* method = json.if_contains("method"); method && !method->is_null())
    dto.method = textOf(*method).toUpper();
  return dto;
}

std::optional<NewApiStatusDto> NewApiStatusDto::tryParse(const boost::json::object& root) {
  // Only an explicit boolean false refuses; a missing "success" still parses.
  if (const auto* success = root.if_contains("success"); success && success->is_bool() && !success->get_bool())
    return std::nullopt;
  const boost::json::object* settings = &root;
  if (const auto* data = root.if_contains("data"); data && data->is_object()) settings = &data->get_object();
  NewApiStatusDto dto;
  dto.usdExchangeRate = pricingParseDouble(settings->if_contains("usd_exchange_rate"));
  // A missing or null value keeps the default display type and currency symbol.
  if (const auto* type = settings->if_contains("quota_display_type"); type && !type->is_null())
    dto.quotaDisplayType = textOf(*type);
  if (const auto* symbol = settings->if_contains("custom_currency_symbol"); symbol && !symbol->is_null())
    dto.customCurrencySymbol = textOf(*symbol);
  dto.customCurrencyExchangeRate = pricingParseDouble(settings->if_contains("custom_currency_exchange_rate"));
  return dto;
}

PricingApiResponse PricingApiResponse::fromJson(const boost::json::object& json, const QString& baseUrl) {
  PricingApiResponse list;
  list.baseUrl = baseUrl;
  if (const auto* data = json.if_contains("data"); data && data->is_array())
    for (const auto& element : data->get_array())
      if (element.is_object()) list.models.push_back(PricingModelDto::fromJson(element.get_object()));
  if (const auto* vendors = json.if_contains("vendors"); vendors && vendors->is_array())
    for (const auto& element : vendors->get_array())
      if (element.is_object()) list.vendors.push_back(PricingVendorDto::fromJson(element.get_object()));
  // stable_sort keeps the service's order among names equal when lower-cased.
  std::stable_sort(list.vendors.begin(), list.vendors.end(), [](const PricingVendorDto& a, const PricingVendorDto& b) {
    return a.name.toLower() < b.name.toLower();
  });
  // A duplicate group key replaces the earlier ratio in place.
  if (const auto* ratios = json.if_contains("group_ratio"); ratios && ratios->is_object())
    for (const auto& entry : ratios->get_object())
      putInOrder(list.groupRatio, QString::fromUtf8(entry.key().data(), static_cast<qsizetype>(entry.key().size())),
                 pricingParseDouble(&entry.value()));
  if (const auto* groups = json.if_contains("usable_group"); groups && groups->is_object()) {
    for (const auto& entry : groups->get_object()) {
      const QString key =
          QString::fromUtf8(entry.key().data(), static_cast<qsizetype>(entry.key().size())).trimmed();
      if (key.isEmpty()) continue;
      // Keys are trimmed and blanks skipped. A null display name falls back to the key, so "vip":
      // null maps to "vip".
      putInOrder(list.usableGroup, key, entry.value().is_null() ? key : textOf(entry.value()));
    }
  }
  if (const auto* endpoints = json.if_contains("supported_endpoint"); endpoints && endpoints->is_object()) {
    for (const auto& entry : endpoints->get_object()) {
      const QString key =
          QString::fromUtf8(entry.key().data(), static_cast<qsizetype>(entry.key().size())).trimmed();
      if (key.isEmpty()) continue;
      // A non-object entry gets a default record with an empty path and "POST".
      putInOrder(list.supportedEndpoint, key,
                 entry.value().is_object() ? EndpointInfoDto::fromJson(entry.value().get_object()) : EndpointInfoDto{});
    }
  }
  if (const auto* groups = json.if_contains("auto_groups"); groups && groups->is_array()) {
    for (const auto& element : groups->get_array()) {
      const QString text = textOf(element).trimmed();
      // Auto groups are trimmed and blank ones dropped.
      if (!text.isEmpty()) list.autoGroups.append(text);
    }
  }
  return list;
}

}  // namespace vexmora
