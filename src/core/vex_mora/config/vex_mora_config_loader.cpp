/*
 * Holds the packaged configuration in one process-wide PackagedState and decides which service
 * origin the app uses. ApplyPackagedDefaultsIfNeeded reads a JSON asset, prepares its origins and
 * writes packaged values into the preference store where the stored ones are empty, stale or
 * different; on any failure it clears the packaged fields, while remote BYOK urls stay. The origin
 * checks sort a stored origin into loopback, bare-domain, plain-http production or non-production
 * forms. ResolveNewApiBaseUrl uses those checks to choose the packaged, stored or default origin,
 * and a provider key keeps a resolved copy in step with the preference.
 */
#include "core/vex_mora/config/vex_mora_config_loader.h"

#include <QFile>
#include <QUrl>

#include <boost/json.hpp>

#include <stdexcept>

#include "core/json/json_writer.h"
#include "core/preferences/preferences.h"

#ifndef VEXMORA_PRODUCTION_DOMAIN
// Each of these three can be set at build time; by default the service origin is the www host of
// the production domain, and the website origin equals the service origin.
#define VEXMORA_PRODUCTION_DOMAIN "qorvels.com"
#endif
#ifndef VEXMORA_DEFAULT_NEW_API_ORIGIN
#define VEXMORA_DEFAULT_NEW_API_ORIGIN "https://www." VEXMORA_PRODUCTION_DOMAIN
#endif
#ifndef VEXMORA_WEBSITE_ORIGIN
#define VEXMORA_WEBSITE_ORIGIN VEXMORA_DEFAULT_NEW_API_ORIGIN
#endif

namespace vexmora {
namespace {

// remoteByok is set only through the remote-config calls and survives resetPackaged; every other
// field comes from the packaged asset.
struct PackagedState {
  std::optional<QString> packagedBaseUrl;
  std::optional<QString> publicBaseUrl;
  ByokBaseUrlMap packagedByok;
  std::optional<QString> docsUrl;
  ByokBaseUrlMap remoteByok;
};

// A function-local static, created on first use and shared by every caller in the process.
PackagedState& state() {
  static PackagedState s;
  return s;
}

// Leaves remoteByok as it is.
void resetPackaged() {
  auto& s = state();
  s.packagedBaseUrl.reset();
  s.publicBaseUrl.reset();
  s.packagedByok.clear();
  s.docsUrl.reset();
}

QString stripTrailingSlashes(QString text) {
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

QString domain() { return VexMoraConfigLoader::ProductionDomain().toLower(); }

// "host" or "host/..." where host is the bare domain or its www host.
bool isProductionHostWithOptionalPath(const QString& rest) {
  for (const QString& host : {domain(), QStringLiteral("www.") + domain()}) {
    if (rest == host || rest.startsWith(host + QLatin1Char('/'))) return true;
  }
  return false;
}

QString fromJson(const boost::json::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The text value under `key`: none when absent or null; any other kind fails the whole step.
std::optional<QString> optionalString(const boost::json::object& root, std::string_view key) {
  const auto* value = root.if_contains(key);
  if (!value || value->is_null()) return std::nullopt;
  // Throwing here aborts applyPackaged, and its caller then clears all packaged fields.
  if (!value->is_string()) throw std::invalid_argument(std::string(key) + " is not a string");
  return fromJson(value->get_string());
}

// Non-string values are written as JSON text, so the number 5 becomes "5" and an object becomes
// its serialized form.
QString textOf(const boost::json::value& value) {
  if (value.is_null()) return {};
  if (const auto* s = value.if_string()) return fromJson(*s);
  return QString::fromStdString(json::write(value));
}

// A non-object gives an empty map. Keys are trimmed and lowered, and urls are trimmed and stripped
// of trailing slashes. Entries with an empty key or url are skipped, and a later key that is equal
// after lowering overwrites an earlier one.
ByokBaseUrlMap byokMapFrom(const boost::json::value& value) {
  ByokBaseUrlMap map;
  const auto* object = value.if_object();
  if (!object) return map;
  for (const auto& member : *object) {
    const QString key =
        QString::fromUtf8(member.key().data(), static_cast<qsizetype>(member.key().size())).trimmed().toLower();
    const QString url = stripTrailingSlashes(textOf(member.value()).trimmed());
    if (key.isEmpty() || url.isEmpty()) continue;
    map[key] = url;
  }
  return map;
}

// Stable form, then the https upgrade; none when empty.
std::optional<QString> preparedOrigin(const std::optional<QString>& raw) {
  if (!raw) return std::nullopt;
  const QString stable = VexMoraConfigLoader::StableNewApiOrigin(*raw);
  if (stable.isEmpty()) return std::nullopt;
  return VexMoraConfigLoader::EnsureHttpsQorvelsPackagedUrl(stable);
}

bool isLegacyOrStale(const QString& origin) {
  return VexMoraConfigLoader::IsLegacyLoopbackNewApiOrigin(origin) ||
         VexMoraConfigLoader::IsLegacyApexQorvelsNewApiOrigin(origin) ||
         VexMoraConfigLoader::IsLegacyHttpQorvelsNewApiOrigin(origin) ||
         VexMoraConfigLoader::IsReleaseStaleNewApiPrefsOrigin(origin);
}

// A missing file, invalid JSON or a non-object root throws; a JSON null root only clears the
// packaged fields.
QCoro::Task<void> applyPackaged(std::shared_ptr<PreferenceStore> store, QString assetPath) {
  auto& s = state();
  QFile file(assetPath);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("packaged configuration missing");
  const QByteArray bytes = file.readAll();
  bool ok = false;
  const boost::json::value root = json::parse(std::string_view(bytes.constData(), bytes.size()), &ok);
  if (!ok) throw std::runtime_error("packaged configuration is not JSON");
  if (root.is_null()) {
    resetPackaged();
    co_return;
  }
  if (!root.is_object()) throw std::runtime_error("packaged configuration is not an object");
  const auto& object = root.as_object();

  s.packagedBaseUrl = preparedOrigin(optionalString(object, "newApiBaseUrl"));
  if (s.packagedBaseUrl) {
    const QString packaged = *s.packagedBaseUrl;
    const QString stored = store->getString(QStringLiteral("new_api_base_url")).value_or(QString());
    const QString normalizedStored = VexMoraConfigLoader::NormalizeNewApiOrigin(stored);
    // The stored origin is replaced when it is empty, or when it differs from the packaged one
    // after normalising and is legacy or stale. An https origin on a subdomain of the production
    // domain is therefore kept.
    const bool replace =
        normalizedStored.isEmpty() ||
        (normalizedStored != VexMoraConfigLoader::NormalizeNewApiOrigin(packaged) && isLegacyOrStale(stored));
    if (replace) co_await store->setString(QStringLiteral("new_api_base_url"), packaged);
  }

  s.publicBaseUrl = preparedOrigin(optionalString(object, "publicNewApiBaseUrl"));
  // A missing key yields a null value, which gives an empty map.
  s.packagedByok = byokMapFrom(object.contains("byokProviderBaseUrls") ? object.at("byokProviderBaseUrls")
                                                                        : boost::json::value());

  // Because the packaged id is non-empty at this point, the store is written exactly when the
  // stored value differs from it.
  for (const auto& [jsonKey, storeKey] : {std::pair{"googleServerClientId", "vex_mora_google_server_client_id"},
                                          std::pair{"googleDesktopClientId", "vex_mora_google_desktop_client_id"}}) {
    const QString packaged = optionalString(object, jsonKey).value_or(QString()).trimmed();
    if (packaged.isEmpty()) continue;
    const QString stored = store->getString(QString::fromLatin1(storeKey)).value_or(QString());
    if (stored.isEmpty() || stored != packaged) co_await store->setString(QString::fromLatin1(storeKey), packaged);
  }

  const QString docs = optionalString(object, "platformDocsUrl").value_or(QString()).trimmed();
  s.docsUrl = docs.isEmpty() ? std::nullopt : std::optional<QString>(docs);
}

}  // namespace

// Every failure is swallowed and the packaged fields are reset; preference writes already made
// before the failure stay in place.
QCoro::Task<void> VexMoraConfigLoader::ApplyPackagedDefaultsIfNeeded(std::shared_ptr<PreferenceStore> store,
                                                                     QString assetPath) {
  try {
    co_await applyPackaged(std::move(store), std::move(assetPath));
  } catch (...) {
    resetPackaged();
  }
}

QString VexMoraConfigLoader::ProductionDomain() { return QStringLiteral(VEXMORA_PRODUCTION_DOMAIN); }
QString VexMoraConfigLoader::DefaultNewApiOrigin() { return QStringLiteral(VEXMORA_DEFAULT_NEW_API_ORIGIN); }
QString VexMoraConfigLoader::MakerWebsiteOrigin() { return stripTrailingSlashes(QStringLiteral(VEXMORA_WEBSITE_ORIGIN)); }

const std::optional<QString>& VexMoraConfigLoader::PackagedNewApiBaseUrl() { return state().packagedBaseUrl; }
const std::optional<QString>& VexMoraConfigLoader::PublicNewApiBaseUrl() { return state().publicBaseUrl; }
const ByokBaseUrlMap& VexMoraConfigLoader::packagedByokProviderBaseUrls() { return state().packagedByok; }
const std::optional<QString>& VexMoraConfigLoader::PlatformDocsUrl() { return state().docsUrl; }
const ByokBaseUrlMap& VexMoraConfigLoader::RemoteByokProviderBaseUrls() { return state().remoteByok; }

QString VexMoraConfigLoader::StableNewApiOrigin(const QString& origin) { return stripTrailingSlashes(origin.trimmed()); }

QString VexMoraConfigLoader::NormalizeNewApiOrigin(const QString& origin) { return StableNewApiOrigin(origin).toLower(); }

std::optional<QString> VexMoraConfigLoader::HostFormOfNewApiOrigin(const QString& origin) {
  QString text = StableNewApiOrigin(origin);
  if (!text.contains(QLatin1String("://"))) text.prepend(QLatin1String("https://"));
  const QUrl url(text, QUrl::TolerantMode);
  if (!url.isValid()) return std::nullopt;
  return url.host().trimmed();
}

bool VexMoraConfigLoader::IsLegacyLoopbackNewApiOrigin(const QString& origin) {
  const QString n = NormalizeNewApiOrigin(origin);
  return !n.isEmpty() && (n == QLatin1String("http://127.0.0.1:3000") || n == QLatin1String("http://localhost:3000"));
}

bool VexMoraConfigLoader::IsLegacyApexQorvelsNewApiOrigin(const QString& origin) {
  // Matches only the https bare domain with no path; the www host is not matched.
  return NormalizeNewApiOrigin(origin) == QLatin1String("https://") + domain();
}

bool VexMoraConfigLoader::IsLegacyHttpQorvelsNewApiOrigin(const QString& origin) {
  const QString n = NormalizeNewApiOrigin(origin);
  if (!n.startsWith(QLatin1String("http://"))) return false;
  return isProductionHostWithOptionalPath(n.mid(7));
}

bool VexMoraConfigLoader::IsQorvelsProductionGatewayHost(const QString& host) {
  const QString h = host.trimmed().toLower();
  // Matches the bare domain or any subdomain; a host that only ends with the domain text but has
  // no dot before it does not match.
  return !h.isEmpty() && (h == domain() || h.endsWith(QLatin1Char('.') + domain()));
}

bool VexMoraConfigLoader::IsPrivateOrLoopbackGatewayHost(const QString& host) {
  const QString h = host.trimmed().toLower();
  if (h.isEmpty()) return false;
  if (h == QLatin1String("localhost") || h == QLatin1String("0.0.0.0") || h == QLatin1String("::1") ||
      h == QLatin1String("10.0.2.2"))
    return true;
  const QStringList parts = h.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  int octets[4];
  for (int i = 0; i < 4; ++i) {
    const QString& part = parts[i];
    if (part.isEmpty() || part.size() > 3) return false;
    for (QChar c : part)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    octets[i] = part.toInt();
    if (octets[i] > 255) return false;
  }
  return octets[0] == 10 || octets[0] == 127 || (octets[0] == 192 && octets[1] == 168) ||
         (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) || (octets[0] == 169 && octets[1] == 254);
}

bool VexMoraConfigLoader::IsReleaseStaleNewApiPrefsOrigin(const QString& origin) {
  // An empty origin is never stale; otherwise stale means a legacy form, no readable host, a
  // private or loopback host, or any host outside the production domain.
  if (StableNewApiOrigin(origin).isEmpty()) return false;
  if (IsLegacyLoopbackNewApiOrigin(origin) || IsLegacyApexQorvelsNewApiOrigin(origin) ||
      IsLegacyHttpQorvelsNewApiOrigin(origin))
    return true;
  const std::optional<QString> host = HostFormOfNewApiOrigin(origin);
  if (!host || host->isEmpty()) return true;
  if (IsPrivateOrLoopbackGatewayHost(*host)) return true;
  return !IsQorvelsProductionGatewayHost(*host);
}

QString VexMoraConfigLoader::EnsureHttpsQorvelsPackagedUrl(const QString& url) {
  const QString n = NormalizeNewApiOrigin(url);
  if (!n.startsWith(QLatin1String("http://")) || !isProductionHostWithOptionalPath(n.mid(7))) return url;
  const qsizetype at = url.indexOf(QLatin1String("http://"), 0, Qt::CaseInsensitive);
  if (at < 0) return url;
  QString upgraded = url;
  upgraded.replace(at, 7, QLatin1String("https://"));
  return upgraded;
}

void VexMoraConfigLoader::ApplyRemoteByokProviderBaseUrls(const boost::json::value& value) {
  state().remoteByok = byokMapFrom(value);
}

void VexMoraConfigLoader::ClearRemoteByokProviderBaseUrls() { state().remoteByok.clear(); }

std::optional<QString> VexMoraConfigLoader::EffectiveByokBaseUrlForProvider(const QString& provider) {
  const QString name = provider.trimmed().toLower();
  if (name.isEmpty()) return std::nullopt;
  // Remote entries win over packaged ones; the provider name is trimmed and lowered the same way
  // the map keys were.
  for (const ByokBaseUrlMap* map : {&state().remoteByok, &state().packagedByok}) {
    auto it = map->find(name);
    if (it != map->end() && !it->second.isEmpty()) return it->second;
  }
  return std::nullopt;
}

// The packaged origin wins when the stored one is empty, legacy or stale. Otherwise a plain-http
// production origin falls back to the default, and any other stored origin is kept in its stable
// form, so without a packaged origin a stored loopback origin is kept.
QString ResolveNewApiBaseUrl(const QString& stored) {
  using L = VexMoraConfigLoader;
  const QString text = L::StableNewApiOrigin(stored);
  const bool replaceable = text.isEmpty() || isLegacyOrStale(stored);
  const auto& packaged = L::PackagedNewApiBaseUrl();
  if (packaged && !packaged->isEmpty() && replaceable) return *packaged;
  if (!text.isEmpty()) return L::IsLegacyHttpQorvelsNewApiOrigin(stored) ? L::DefaultNewApiOrigin() : text;
  return L::DefaultNewApiOrigin();
}

QString ResolveNewApiDashboardRootForDocs(const QString& stored) {
  QString root = stripTrailingSlashes(ResolveNewApiBaseUrl(stored).trimmed());
  if (root.endsWith(QLatin1String("/v1"))) root = stripTrailingSlashes(root.chopped(3));
  return root;
}

// Computes the first value from the preference. On each later change it recomputes and sets a new
// value only when the result differs; the listener holds the preference weakly and does nothing
// once it is gone.
const ProviderKey<QString> newApiResolvedBaseUrlProvider{
    "newApiResolvedBaseUrlProvider",
    [](StateContainer& c) {
      auto preference = c.read(Preferences::newApiBaseUrl);
      StateContainer* container = &c;
      std::weak_ptr<Preferences::Text> weak = preference;
      QObject::connect(preference.get(), &PreferencesNotifierBase::stateChanged, preference.get(), [container, weak] {
        auto current = weak.lock();
        if (!current) return;
        const QString next = ResolveNewApiBaseUrl(current->state());
        if (*container->read(newApiResolvedBaseUrlProvider) == next) return;
        container->set(newApiResolvedBaseUrlProvider, std::make_shared<QString>(next));
      });
      return std::make_shared<QString>(ResolveNewApiBaseUrl(preference->state()));
    },
    false, [](const QString& origin) { return origin.toStdString(); }};

}  // namespace vexmora
