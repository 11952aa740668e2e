// The service origin: origin tests, resolution, the packaged configuration and its rewrites of
// the stored origin, the provider base URLs.
#include <QSignalSpy>

#include <boost/json.hpp>

#include "core/json/json_writer.h"
#include "service_fixture.h"

namespace vexmora::test {
namespace {

using L = VexMoraConfigLoader;

// The production domain comes from the loader, so every domain-dependent expectation holds
// whatever that domain is.
QString d() { return L::ProductionDomain(); }
QString withDomain(const char* pattern) { return QString::fromUtf8(pattern).replace("{D}", d()); }

// One row of the private-or-loopback table: the host text as given and the classification it must
// get.
struct HostCase {
  const char* host;
  bool privateOrLoopback;
};

class PrivateHostTest : public ::testing::TestWithParam<HostCase> {};

// The host is streamed on failure, so a failing row names itself.
TEST_P(PrivateHostTest, Classifies) {
  EXPECT_EQ(L::IsPrivateOrLoopbackGatewayHost(GetParam().host), GetParam().privateOrLoopback) << GetParam().host;
}

// The rows expect surrounding spaces and letter case to be ignored. The 172.16–172.31 block is
// bounded on both sides, so 172.15 and 172.32 count as public. Malformed dotted quads (an octet
// above 255, three or five parts, letters or a minus sign) must count as not private rather than
// raise.
INSTANTIATE_TEST_SUITE_P(Hosts, PrivateHostTest,
                         ::testing::Values(HostCase{"", false}, HostCase{" LOCALHOST ", true}, HostCase{"0.0.0.0", true},
                                           HostCase{"::1", true}, HostCase{"10.0.2.2", true},
                                           HostCase{"10.200.3.4", true}, HostCase{"127.0.0.1", true},
                                           HostCase{"192.168.0.1", true}, HostCase{"192.169.0.1", false},
                                           HostCase{"172.16.0.1", true}, HostCase{"172.31.255.255", true},
                                           HostCase{"172.15.0.1", false}, HostCase{"172.32.0.1", false},
                                           HostCase{"169.254.10.1", true}, HostCase{"8.8.8.8", false},
                                           HostCase{"192.168.1.300", false}, HostCase{"10.0.1", false},
                                           HostCase{"10.0.0.1.5", false}, HostCase{"10.a.0.1", false},
                                           HostCase{"10.-1.0.1", false}));

// A subdomain matches only across a dot boundary: "x" glued in front of the domain is refused, and
// so is the domain used as a prefix of another host; spaces and case are ignored.
TEST(ProductionHostTest, DomainAndSubdomainsOnly) {
  EXPECT_TRUE(L::IsQorvelsProductionGatewayHost(d()));
  EXPECT_TRUE(L::IsQorvelsProductionGatewayHost(" API." + d().toUpper() + " "));
  EXPECT_FALSE(L::IsQorvelsProductionGatewayHost("x" + d()));
  EXPECT_FALSE(L::IsQorvelsProductionGatewayHost(d() + ".example.org"));
  EXPECT_FALSE(L::IsQorvelsProductionGatewayHost(""));
}

struct OriginCase {
  const char* origin;  // {D} is the production domain
  bool loopback;
  bool apex;
  bool legacyHttp;
  // The rows make stale false only for blank text and for production subdomains given with https
  // or with no scheme; loopback, the bare domain, http, foreign hosts and unparsable text are all
  // stale.
  bool stale;
};

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

// All four predicates see the same expanded origin, and that origin is printed when one fails.
TEST_P(OriginTest, Classifies) {
  const QString origin = withDomain(GetParam().origin);
  EXPECT_EQ(L::IsLegacyLoopbackNewApiOrigin(origin), GetParam().loopback) << origin.toStdString();
  EXPECT_EQ(L::IsLegacyApexQorvelsNewApiOrigin(origin), GetParam().apex) << origin.toStdString();
  EXPECT_EQ(L::IsLegacyHttpQorvelsNewApiOrigin(origin), GetParam().legacyHttp) << origin.toStdString();
  EXPECT_EQ(L::IsReleaseStaleNewApiPrefsOrigin(origin), GetParam().stale) << origin.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginTest,
    ::testing::Values(OriginCase{"", false, false, false, false}, OriginCase{"  / ", false, false, false, false},
                      OriginCase{"http://localhost:3000/", true, false, false, true},
                      OriginCase{"HTTP://127.0.0.1:3000", true, false, false, true},
                      OriginCase{"http://127.0.0.1:3001", false, false, false, true},
                      OriginCase{"HTTPS://{D}/", false, true, false, true},
                      OriginCase{"http://{D}", false, false, true, true},
                      OriginCase{"http://www.{D}/console/", false, false, true, true},
                      OriginCase{"http://www.{D}x", false, false, false, true},
                      OriginCase{"https://www.{D}", false, false, false, false},
                      OriginCase{"https://api.{D}/v1", false, false, false, false},
                      OriginCase{"api.{D}", false, false, false, false},
                      OriginCase{"https://x{D}", false, false, false, true},
                      OriginCase{"https://relay.example.org", false, false, false, true},
                      OriginCase{"192.168.1.20:3000", false, false, false, true},
                      OriginCase{"https://192.168.1.300", false, false, false, true},
                      OriginCase{"https://10.0.1", false, false, false, true},
                      OriginCase{"https://host:notaport", false, false, false, true}));

// With and without a packaged origin; "<default>" is the built-in origin, "<packaged>" the
// packaged one.
struct ResolveCase {
  // Stored origin before "{D}" is expanded; an empty string means nothing is stored.
  const char* stored;
  // Expected result when the packaged configuration is an empty object.
  const char* withoutPackaged;
  const char* withPackaged;
};

class ResolveTest : public ServiceFixture, public ::testing::WithParamInterface<ResolveCase> {
 protected:
  // Packaged values are read through static calls on L, so they outlive a test. They are replaced
  // with "null" before the base teardown so they cannot carry into later tests.
  void TearDown() override {
    applyPackagedConfig(dir, store, "null");
    ServiceFixture::TearDown();
  }
  // "<default>" maps to the loader's default origin and "<packaged>" to the packaged origin after
  // trimming and slash removal; any other pattern is only expanded.
  QString expected(const char* pattern) {
    QString text = withDomain(pattern);
    if (text == "<default>") return L::DefaultNewApiOrigin();
    if (text == "<packaged>") return withDomain("https://api.{D}");
    return text;
  }
};

// The same stored origin is resolved twice, first with no packaged origin and then with one, so
// each row checks both modes.
TEST_P(ResolveTest, Resolves) {
  const QString stored = withDomain(GetParam().stored);
  applyPackagedConfig(dir, store, "{}");
  EXPECT_EQ(ResolveNewApiBaseUrl(stored), expected(GetParam().withoutPackaged));
  applyPackagedConfig(dir, store, withDomain(R"({"newApiBaseUrl": " https://api.{D}/ "})").toStdString());
  EXPECT_EQ(ResolveNewApiBaseUrl(stored), expected(GetParam().withPackaged));
}

INSTANTIATE_TEST_SUITE_P(
    Stored, ResolveTest,
    ::testing::Values(ResolveCase{"", "<default>", "<packaged>"},
                      ResolveCase{"http://localhost:3000/", "http://localhost:3000", "<packaged>"},
                      ResolveCase{"HTTPS://{D}/", "HTTPS://{D}", "<packaged>"},
                      ResolveCase{"http://www.{D}/x", "<default>", "<packaged>"},
                      ResolveCase{"https://sub.{D}//", "https://sub.{D}", "https://sub.{D}"},
                      ResolveCase{"https://relay.example.org", "https://relay.example.org", "<packaged>"},
                      ResolveCase{"192.168.1.20:3000", "192.168.1.20:3000", "<packaged>"},
                      ResolveCase{"https://10.0.1", "https://10.0.1", "<packaged>"}));

// Adds the packaged-configuration reset and reads the stored origin from the "new_api_base_url"
// key.
class PackagedConfigTest : public ServiceFixture {
 protected:
  void TearDown() override {
    applyPackagedConfig(dir, store, "null");
    ServiceFixture::TearDown();
  }
  // A missing key reads as "<absent>", which keeps it apart from a stored empty string.
  QString stored() { return store->getString("new_api_base_url").value_or("<absent>"); }
};

struct RewriteCase {
  const char* stored;    // nullptr: absent
  const char* packaged;  // the packaged newApiBaseUrl
  const char* after;     // the stored value after the step
};

class StoredOriginRewriteTest : public PackagedConfigTest, public ::testing::WithParamInterface<RewriteCase> {};

// A null stored pattern removes the key, so the rewrite is also checked on a missing preference.
TEST_P(StoredOriginRewriteTest, RewritesOnlyLegacyOrStaleOrigins) {
  if (GetParam().stored)
    sync(store->setString("new_api_base_url", withDomain(GetParam().stored)));
  else
    sync(store->remove("new_api_base_url"));
  // json::quote escapes the expanded origin into a JSON string literal for the asset text.
  const std::string asset = "{\"newApiBaseUrl\": " + json::quote(withDomain(GetParam().packaged).toStdString()) + "}";
  applyPackagedConfig(dir, store, asset);
  EXPECT_EQ(stored(), withDomain(GetParam().after));
  // Ties storage to resolution: resolving the rewritten value must equal the stable form of the
  // expected value.
  EXPECT_EQ(ResolveNewApiBaseUrl(stored()), L::StableNewApiOrigin(withDomain(GetParam().after)));
}

// A stored origin is replaced by the packaged one only when it is stale: loopback, apex, a foreign
// relay, a private address, or a missing or blank value. An https production subdomain and a
// differently written copy of the packaged origin stay verbatim. The last two rows show the
// packaged origin is normalised before it is stored, trailing slashes dropped and http raised to
// https only on the production domain.
INSTANTIATE_TEST_SUITE_P(
    Origins, StoredOriginRewriteTest,
    ::testing::Values(RewriteCase{"http://localhost:3000/", "https://api.{D}", "https://api.{D}"},
                      RewriteCase{"HTTPS://{D}/", "https://api.{D}", "https://api.{D}"},
                      RewriteCase{"https://sub.{D}", "https://api.{D}", "https://sub.{D}"},
                      RewriteCase{"https://relay.example.org", "https://api.{D}", "https://api.{D}"},
                      RewriteCase{"192.168.1.20:3000", "https://api.{D}", "https://api.{D}"},
                      RewriteCase{nullptr, "https://api.{D}", "https://api.{D}"},
                      RewriteCase{"  ", "https://api.{D}", "https://api.{D}"},
                      // The packaged origin itself, written differently, is not rewritten.
                      RewriteCase{"HTTPS://API.{D}/", "https://api.{D}", "HTTPS://API.{D}/"},
                      // http on the production domain is packaged as https, the path kept.
                      RewriteCase{"", "http://www.{D}/base/path//", "https://www.{D}/base/path"},
                      RewriteCase{"", "http://relay.example.org/", "http://relay.example.org"}));

// One asset sets every field, so a single apply shows how each one is trimmed, filtered or
// converted.
TEST_F(PackagedConfigTest, ReadsEveryPackagedValue) {
  sync(store->setString("vex_mora_google_server_client_id", "old-id"));
  applyPackagedConfig(dir, store, withDomain(R"({
    "newApiBaseUrl": "",
    "publicNewApiBaseUrl": "http://{D}/",
    "byokProviderBaseUrls": {" OpenAI ": "https://api.openai.com///", "Empty": "  ", "": "https://x", "num": 5},
    "googleServerClientId": " new-id ",
    "googleDesktopClientId": "desk-id",
    "platformDocsUrl": " https://docs.example.org/ ",
    "jpush": {"appKey": "x"}
  })").toStdString());
  // An empty packaged newApiBaseUrl reads as no packaged origin at all.
  EXPECT_EQ(L::PackagedNewApiBaseUrl(), std::nullopt);
  EXPECT_EQ(stored(), QString::fromStdString(service.origin()));  // no packaged origin: nothing written
  // The public origin gets the same treatment as a packaged one: http on the production domain
  // becomes https, and the trailing slash goes.
  EXPECT_EQ(L::PublicNewApiBaseUrl(), std::optional<QString>("https://" + d()));
  // " OpenAI " is trimmed and lowercased and loses its three trailing slashes. The blank value and
  // the empty key are dropped, and the number 5 is kept as the text "5".
  EXPECT_EQ(L::packagedByokProviderBaseUrls(), (ByokBaseUrlMap{{"openai", "https://api.openai.com"}, {"num", "5"}}));
  // The packaged client id is trimmed and overwrites "old-id" in the store.
  EXPECT_EQ(store->getString("vex_mora_google_server_client_id"), std::optional<QString>("new-id"));
  EXPECT_EQ(store->getString("vex_mora_google_desktop_client_id"), std::optional<QString>("desk-id"));
  // Unlike the origins, the docs URL keeps its trailing slash; only the spaces are trimmed.
  EXPECT_EQ(L::PlatformDocsUrl(), std::optional<QString>("https://docs.example.org/"));
}

// A blank packaged client id counts as absent, so the stored id survives.
TEST_F(PackagedConfigTest, EmptyPackagedClientIdLeavesTheStoredOne) {
  sync(store->setString("vex_mora_google_server_client_id", "kept"));
  applyPackagedConfig(dir, store, R"({"googleServerClientId": "  "})");
  EXPECT_EQ(store->getString("vex_mora_google_server_client_id"), std::optional<QString>("kept"));
}

// Each broken asset is applied right after a good one, so every reset is seen starting from a
// fully populated state.
TEST_F(PackagedConfigTest, FailuresResetEverythingButKeepEarlierWrites) {
  const std::string good = withDomain(R"({"newApiBaseUrl": "https://api.{D}", "publicNewApiBaseUrl": "https://pub.{D}",
      "byokProviderBaseUrls": {"a": "https://a"}, "platformDocsUrl": "https://docs"})").toStdString();
  // The broken assets cover text that is not JSON, a non-object, and wrongly typed fields, both
  // alone and after a valid origin.
  const std::vector<std::string> broken = {
      "<missing>", "not json", "[1, 2]", R"({"newApiBaseUrl": 5})",
      withDomain(R"({"newApiBaseUrl": "https://api.{D}", "platformDocsUrl": ["x"]})").toStdString(),
      R"({"googleDesktopClientId": true})"};
  for (const std::string& asset : broken) {
    // A blank stored origin is one the packaged origin replaces (see the rewrite rows), so both
    // applies start from the same preference.
    sync(store->setString("new_api_base_url", ""));
    applyPackagedConfig(dir, store, good);
    ASSERT_TRUE(L::PackagedNewApiBaseUrl().has_value());
    sync(store->setString("new_api_base_url", ""));
    applyPackagedConfig(dir, store, asset);
    // Any failure clears all four packaged values, not only the field that was wrong.
    EXPECT_EQ(L::PackagedNewApiBaseUrl(), std::nullopt) << asset;
    EXPECT_EQ(L::PublicNewApiBaseUrl(), std::nullopt) << asset;
    EXPECT_TRUE(L::packagedByokProviderBaseUrls().empty()) << asset;
    EXPECT_EQ(L::PlatformDocsUrl(), std::nullopt) << asset;
  }
  // The last-but-one asset failed after its origin had been written.
  applyPackagedConfig(dir, store,
                      withDomain(R"({"newApiBaseUrl": "https://api.{D}", "platformDocsUrl": 1})").toStdString());
  // The origin was written before platformDocsUrl failed to read, and the reset leaves that write
  // in the store.
  EXPECT_EQ(stored(), withDomain("https://api.{D}"));
}

// Reads the asset compiled into the build, whose origin may be empty or set, so the checks branch
// on it.
TEST_F(PackagedConfigTest, CompiledInAssetIsRead) {
  applyPackagedConfig(dir, store, withDomain(R"({"newApiBaseUrl": "https://api.{D}"})").toStdString());
  // The loopback origin is stored after a test asset has been applied and before the real asset
  // is, so the branch below shows whether the real asset overrides it.
  sync(store->setString("new_api_base_url", "http://127.0.0.1:9"));
  QFile asset(L::kPackagedAssetPath);
  ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
  // boost::json::parse throws on invalid text, so a malformed compiled asset fails the test here.
  const boost::json::value packaged = boost::json::parse(asset.readAll().toStdString());
  ASSERT_TRUE(packaged.at("newApiBaseUrl").is_string());
  EXPECT_TRUE(packaged.at("byokProviderBaseUrls").is_object());
  const QString origin = QString::fromStdString(std::string(packaged.at("newApiBaseUrl").as_string()));
  // Applies the compiled asset itself through the loader's own entry point rather than through an
  // asset text.
  sync(L::ApplyPackagedDefaultsIfNeeded(store));
  if (origin.isEmpty()) {
    // The default build: a stored origin, even a local one, is used as given.
    EXPECT_EQ(L::PackagedNewApiBaseUrl(), std::nullopt);
    EXPECT_EQ(stored(), "http://127.0.0.1:9");
    EXPECT_EQ(ResolveNewApiBaseUrl(stored()), "http://127.0.0.1:9");
  } else {
    // A non-empty packaged origin is made stable and forced to https, and then replaces the stored
    // loopback origin.
    EXPECT_EQ(L::PackagedNewApiBaseUrl(), L::EnsureHttpsQorvelsPackagedUrl(L::StableNewApiOrigin(origin)));
    EXPECT_EQ(stored(), *L::PackagedNewApiBaseUrl());
  }
}

// Remote maps are read like packaged ones: keys trimmed and lowercased, trailing slashes dropped,
// null values skipped.
TEST_F(PackagedConfigTest, ProviderBaseUrlsPreferTheService) {
  applyPackagedConfig(dir, store, R"({"byokProviderBaseUrls": {"openai": "https://packaged", "gemini": "https://g"}})");
  L::ApplyRemoteByokProviderBaseUrls(boost::json::parse(R"({" OPENAI ": "https://remote//", "x": null})"));
  EXPECT_EQ(L::RemoteByokProviderBaseUrls(), (ByokBaseUrlMap{{"openai", "https://remote"}}));
  // For the same provider the remote URL wins over the packaged one, and the lookup trims and
  // lowercases the name. A provider in neither map, or a blank name, gives nullopt.
  EXPECT_EQ(L::EffectiveByokBaseUrlForProvider(" OpenAI "), std::optional<QString>("https://remote"));
  EXPECT_EQ(L::EffectiveByokBaseUrlForProvider("GEMINI"), std::optional<QString>("https://g"));
  EXPECT_EQ(L::EffectiveByokBaseUrlForProvider("mistral"), std::nullopt);
  EXPECT_EQ(L::EffectiveByokBaseUrlForProvider("  "), std::nullopt);
  // Replaced, never merged; anything but an object empties the map.
  L::ApplyRemoteByokProviderBaseUrls(boost::json::parse(R"(["openai"])"));
  // A non-object payload empties the remote map, so lookups fall back to the packaged map.
  EXPECT_TRUE(L::RemoteByokProviderBaseUrls().empty());
  EXPECT_EQ(L::EffectiveByokBaseUrlForProvider("openai"), std::optional<QString>("https://packaged"));
}

// A trailing "/v1" is removed whether or not a slash follows it or a doubled slash precedes it;
// other paths such as "/api" are kept.
TEST_F(PackagedConfigTest, DocumentationRootDropsV1) {
  EXPECT_EQ(ResolveNewApiDashboardRootForDocs("https://relay.example.org/v1/"), "https://relay.example.org");
  EXPECT_EQ(ResolveNewApiDashboardRootForDocs("https://relay.example.org//v1"), "https://relay.example.org");
  EXPECT_EQ(ResolveNewApiDashboardRootForDocs("https://relay.example.org/api"), "https://relay.example.org/api");
}

// Before any change, the provider gives the fixture service's origin.
TEST_F(PackagedConfigTest, ResolvedOriginFollowsThePreference) {
  EXPECT_EQ(*container->read(newApiResolvedBaseUrlProvider), QString::fromStdString(service.origin()));
  // The spy is attached after the first read, so only updates caused by the two preference changes
  // are counted.
  QSignalSpy updates(container->notifier(), &StateContainerSignals::providerUpdated);
  setPref(Preferences::newApiBaseUrl, "https://relay.example.org/");
  EXPECT_EQ(*container->read(newApiResolvedBaseUrlProvider), "https://relay.example.org");
  setPref(Preferences::newApiBaseUrl, "");
  EXPECT_EQ(*container->read(newApiResolvedBaseUrlProvider), L::DefaultNewApiOrigin());
  int originUpdates = 0;
  // Only updates naming newApiResolvedBaseUrlProvider are counted, since other providers may also
  // report updates.
  for (const auto& args : updates)
    if (args.at(0).toString() == "newApiResolvedBaseUrlProvider") ++originUpdates;
  // One update per change: the trimmed relay origin first, then the default after clearing.
  EXPECT_EQ(originUpdates, 2);
}

}  // namespace
}  // namespace vexmora::test
