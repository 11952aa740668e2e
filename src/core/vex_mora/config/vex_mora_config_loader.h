#pragma once
// Where the service lives, and the other deployment values packaged with the build.
//
//   Start-up step:  co_await VexMoraConfigLoader::ApplyPackagedDefaultsIfNeeded(store);
//   Origin:         QString origin = *container.read(newApiResolvedBaseUrlProvider);
//                   (recomputed whenever "new_api_base_url" changes; watch it through the
//                   container's providerUpdated signal)
//   Credentials:    VexMoraConfigLoader::EffectiveByokBaseUrlForProvider("openai");
//
// The production domain and the default origin are build settings (see the README); the
// packaged asset is generated from build settings too. All statics belong to the main loop.
#include <QString>
#include <QCoro/QCoroTask>

#include <boost/json/fwd.hpp>

#include <map>
#include <memory>
#include <optional>

#include "core/state/state_container.h"

namespace vexmora {

class PreferenceStore;

// Lower-case provider name -> base URL without trailing slashes.
using ByokBaseUrlMap = std::map<QString, QString>;

class VexMoraConfigLoader {
 public:
  VexMoraConfigLoader() = delete;

  static constexpr const char* kPackagedAssetPath = ":/assets/config/vex_mora_config.json";

  // Never fails: a missing or malformed asset leaves every packaged value at its initial state
  // (writes already made to the store stay). Tests pass their own asset file.
  static QCoro::Task<void> ApplyPackagedDefaultsIfNeeded(std::shared_ptr<PreferenceStore> store,
                                                         QString assetPath = kPackagedAssetPath);

  // Build constants.
  static QString ProductionDomain();     // bare registrable domain, e.g. "example.com"
  static QString DefaultNewApiOrigin();  // "https://www." + domain unless configured otherwise
  static QString MakerWebsiteOrigin();   // the web site whose legal pages are the defaults

  // Values the start-up step set.
  static const std::optional<QString>& PackagedNewApiBaseUrl();
  static const std::optional<QString>& PublicNewApiBaseUrl();
  static const ByokBaseUrlMap& packagedByokProviderBaseUrls();
  static const std::optional<QString>& PlatformDocsUrl();
  // Sent by the service with the user record; emptied when the login goes.
  static const ByokBaseUrlMap& RemoteByokProviderBaseUrls();

  // Origin tests; each normalises its argument itself.
  static bool IsLegacyLoopbackNewApiOrigin(const QString& origin);
  static bool IsLegacyApexQorvelsNewApiOrigin(const QString& origin);
  static bool IsLegacyHttpQorvelsNewApiOrigin(const QString& origin);
  static bool IsReleaseStaleNewApiPrefsOrigin(const QString& origin);
  static bool IsQorvelsProductionGatewayHost(const QString& host);
  static bool IsPrivateOrLoopbackGatewayHost(const QString& host);

  // Normal forms: trimmed without trailing "/"; that lower-cased; the host of it parsed as a
  // URL ("https://" assumed without a scheme), none when it does not parse.
  static QString StableNewApiOrigin(const QString& origin);
  static QString NormalizeNewApiOrigin(const QString& origin);
  static std::optional<QString> HostFormOfNewApiOrigin(const QString& origin);
  // http on the production domain or its www host becomes https; anything else unchanged.
  static QString EnsureHttpsQorvelsPackagedUrl(const QString& url);

  // `value` is the user record's "byok_provider_base_urls"; anything but an object empties the map.
  static void ApplyRemoteByokProviderBaseUrls(const boost::json::value& value);
  static void ClearRemoteByokProviderBaseUrls();
  static std::optional<QString> EffectiveByokBaseUrlForProvider(const QString& provider);
};

// The service origin for a stored "new_api_base_url"; never empty.
QString ResolveNewApiBaseUrl(const QString& stored);
// The service's web root for documentation links ("/v1" cut off).
QString ResolveNewApiDashboardRootForDocs(const QString& stored);

// ResolveNewApiBaseUrl of the preference "new_api_base_url"; replaced (and announced through
// the container's providerUpdated) whenever that preference changes.
extern const ProviderKey<QString> newApiResolvedBaseUrlProvider;

}  // namespace vexmora
