#pragma once
// The service's price list (/api/pricing) and display settings (/api/status) as immutable
// records. The parsers never fail on odd values: wrong types become 0, 0.0, "" or none and
// elements of the wrong kind are skipped.
//
//   PricingApiResponse list = PricingApiResponse::fromJson(object, baseUrl);
//   for (const PricingModelDto& m : list.models) m.effectiveMinGroupRatio(list.groupRatio);
//   std::optional<QString> icon = m.resolvedIconUrl(list.baseUrl);
#include <QString>
#include <QStringList>

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vexmora {

// A JSON object read into text keys, in the object's order (a later duplicate replaces the
// value in place).
template <typename V>
using PricingTextMap = std::vector<std::pair<QString, V>>;

template <typename V>
const V* pricingLookup(const PricingTextMap<V>& map, const QString& key) {
  for (const auto& [k, v] : map)
    if (k == key) return &v;
  return nullptr;
}

// Lenient readers of the price list: null gives 0; a number its integer part (toward zero)
// or its value; anything else is parsed from its text form, 0 when that fails.
std::int64_t pricingParseInt(const boost::json::value* value);
double pricingParseDouble(const boost::json::value* value);

// The icon rule of models and vendors: none for a blank icon; full http(s) URLs unchanged;
// a bare slug becomes the app's own vendor logo asset; paths and file names are completed
// with the base URL.
std::optional<QString> resolvePricingIconUrl(const std::optional<QString>& icon, const QString& baseUrl);

struct PricingModelDto {
  QString modelName;
  std::optional<QString> description;
  std::optional<QString> icon;
  std::optional<QString> tags;
  std::int64_t vendorId = 0;
  std::int64_t quotaType = 0;  // 1: billed per request; anything else: by volume
  double modelRatio = 0.0;
  double modelPrice = 0.0;  // US dollars per request
  QString ownerBy;
  double completionRatio = 0.0;
  QStringList enableGroups;  // as sent, blanks included
  QStringList supportedEndpointTypes;

  bool operator==(const PricingModelDto&) const = default;

  static PricingModelDto fromJson(const boost::json::object& json);

  std::optional<QString> resolvedIconUrl(const QString& baseUrl) const { return resolvePricingIconUrl(icon, baseUrl); }
  // The smallest ratio among the model's groups; 1.0 when no group has one.
  double effectiveMinGroupRatio(const PricingTextMap<double>& groupRatio) const;
  QStringList tagParts() const;
};

struct PricingVendorDto {
  std::int64_t id = 0;
  QString name;
  std::optional<QString> icon;

  bool operator==(const PricingVendorDto&) const = default;

  static PricingVendorDto fromJson(const boost::json::object& json);
  std::optional<QString> resolvedIconUrl(const QString& baseUrl) const { return resolvePricingIconUrl(icon, baseUrl); }
};

struct EndpointInfoDto {
  QString path;
  QString method = QStringLiteral("POST");

  bool operator==(const EndpointInfoDto&) const = default;

  static EndpointInfoDto fromJson(const boost::json::object& json);
};

struct NewApiStatusDto {
  double usdExchangeRate = 0.0;
  QString quotaDisplayType = QStringLiteral("USD");
  QString customCurrencySymbol = QStringLiteral("\u00A4");
  double customCurrencyExchangeRate = 0.0;

  bool operator==(const NewApiStatusDto&) const = default;

  // None when the root's "success" is false; the settings come from "data" when that is an
  // object, else from the root itself.
  static std::optional<NewApiStatusDto> tryParse(const boost::json::object& root);
};

struct PricingApiResponse {
  std::vector<PricingModelDto> models;
  std::vector<PricingVendorDto> vendors;  // sorted by lower-cased name
  QString baseUrl;
  PricingTextMap<double> groupRatio;
  PricingTextMap<QString> usableGroup;
  PricingTextMap<EndpointInfoDto> supportedEndpoint;
  QStringList autoGroups;
  std::optional<NewApiStatusDto> status;

  bool operator==(const PricingApiResponse&) const = default;

  static PricingApiResponse fromJson(const boost::json::object& json, const QString& baseUrl);
  PricingApiResponse withStatus(std::optional<NewApiStatusDto> newStatus) const {
    PricingApiResponse copy = *this;
    copy.status = std::move(newStatus);
    return copy;
  }
};

}  // namespace vexmora
