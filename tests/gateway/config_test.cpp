#include <boost/json.hpp>

#include "core/vex_mora/local_proxy/config_builder.h"
#include "gateway_fixture.h"

namespace vexmora::test {
namespace {

boost::json::array credentials(const std::string& text) {
  bool ok = false;
  auto v = json::parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return v.as_array();
}

struct BuildCase {
  const char* name;
  std::string credentials;
  std::map<std::string, std::string> secrets;
  std::vector<std::string> routeIds;
  int enabled;
  int missing;
};

TEST(BuildConfig, TurnsCredentialsWithDeviceSecretsIntoRoutes) {
  const std::string fields = R"("provider":"openai","base_url":"https://api.openai.com/v1")";
  const BuildCase cases[] = {
      {"empty list", "[]", {}, {}, 0, 0},
      {"status other than 1", R"([{"id":1,"status":0,)" + fields + R"(},{"id":2,"status":2,)" + fields +
                                   R"(},{"id":3,"status":"0",)" + fields + R"(},{"id":4,)" + fields + "}]",
       {{"openai_1", "s1"}, {"openai_2", "s2"}, {"openai_3", "s3"}, {"openai_4", "s4"}}, {}, 0, 0},
      {"status as text and real", R"([{"id":1,"status":"1",)" + fields + R"(},{"id":2,"status":1.0,)" + fields + "}]",
       {{"openai_1", "secret-one"}, {"openai_2", "secret-two"}}, {"1", "2"}, 2, 0},
      {"id as text, id as letters", R"([{"id":"12","status":1,)" + fields + R"(},{"id":"abc","status":1,)" + fields + "}]",
       {{"openai_12", "secret"}}, {"12"}, 1, 0},
      {"no device secret", R"([{"id":5,"status":1,)" + fields + "}]", {}, {}, 1, 1},
      {"empty device secret", R"([{"id":5,"status":1,)" + fields + "}]", {{"openai_5", ""}}, {}, 1, 1},
      {"missing base url", R"([{"id":5,"status":1,"provider":"openai"}])", {{"openai_5", "secret"}}, {}, 0, 0},
      {"provider of the wrong type fails alone", R"([{"id":5,"status":1,"provider":7,"base_url":"u"},{"id":6,"status":1,)" +
                                                       fields + "}]",
       {{"openai_6", "secret"}}, {"6"}, 1, 0},
      {"allow-list of the wrong type after counting", R"([{"id":5,"status":1,"model_allowlist":"x",)" + fields + "}]",
       {{"openai_5", "secret"}}, {}, 0, 0},
      {"duplicates are kept", R"([{"id":5,"status":1,)" + fields + R"(},{"id":5,"status":1,)" + fields + "}]",
       {{"openai_5", "secret"}}, {"5", "5"}, 2, 0},
  };
  for (const auto& c : cases) {
    FakeKeyStore store;
    store.secrets = c.secrets;
    auto result = run(buildConfig(credentials(c.credentials), std::string("https://relay"), store));
    std::vector<std::string> ids;
    for (const auto& r : result.config.routes) ids.push_back(r.id);
    EXPECT_EQ(ids, c.routeIds) << c.name;
    EXPECT_EQ(result.enabledCredentialCount, c.enabled) << c.name;
    EXPECT_EQ(result.missingLocalKeyCount, c.missing) << c.name;
    EXPECT_EQ(result.config.platformRelayBaseUrl, "https://relay") << c.name;
    EXPECT_EQ(result.config.port, 18721);
    EXPECT_TRUE(result.config.enabled);
  }
}

TEST(BuildConfig, CopiesFieldsAndPrintsMaskedDiagnostics) {
  DiagCapture diags;
  FakeKeyStore store;
  store.secrets = {{"Anthropic_3", "abc"}, {"openai_4", "sk-upstream-1234WXYZ"}};
  std::vector<std::string> reports;
  auto result = run(buildConfig(
      credentials(R"([{"id":3,"status":1,"provider":"Anthropic","base_url":"https://api.anthropic.com","mode":"local_hosting"},
                      {"id":4.9,"status":1,"provider":"openai","base_url":"https://x/v1/","model_allowlist":[1,"gpt-4o",2.5]},
                      {"id":9,"status":1,"provider":"openai","base_url":[]}])"),
      std::nullopt, store, [&](const std::string& d, const std::string& op, const std::string&) { reports.push_back(d + "/" + op); }));
  ASSERT_EQ(result.config.routes.size(), 2u);
  const auto& a = result.config.routes[0];
  EXPECT_EQ(a, (LocalProxyRoute{"3", "Anthropic", "https://api.anthropic.com", "abc", {}, "local_hosting"}));
  const auto& b = result.config.routes[1];
  EXPECT_EQ(b, (LocalProxyRoute{"4", "openai", "https://x/v1/", "sk-upstream-1234WXYZ", {"1", "gpt-4o", "2.5"}, std::nullopt}));
  EXPECT_TRUE(diags.has("[LocalProxyManager] Looking up key: \"byok_local_secret_anthropic_3\" for credential 3 (Anthropic)"));
  EXPECT_TRUE(diags.has("[LocalProxyManager] Found key for credential 3 (Anthropic): ****"));
  EXPECT_TRUE(diags.has("[LocalProxyManager] Found key for credential 4 (openai): ****WXYZ"));
  EXPECT_TRUE(diags.has("[LocalProxyManager] Route added: openai (credential 4)"));
  EXPECT_TRUE(diags.contains("[LocalProxyManager] Failed to process credential: "));
  EXPECT_EQ(reports, (std::vector<std::string>{"localProxy/buildConfig.credential"}));
  for (const auto& line : diags.lines()) EXPECT_EQ(line.find("sk-upstream-1234WXYZ"), std::string::npos) << line;

  store.secrets.clear();
  FakeKeyStore empty;
  auto none = run(buildConfig(credentials(R"([{"id":3,"status":1,"provider":"openai","base_url":"u"}])"), std::nullopt, empty));
  EXPECT_TRUE(diags.has("[LocalProxyManager] Skipping credential 3 (openai) — no upstream API key on THIS device (keys "
                        "do not sync across devices; re-enter in VexMora BYOK editor on this device)"));
}

TEST(LocalProxyConfigRecord, ComparesHashesAndPrintsByValue) {
  auto one = makeConfig({makeRoute("1", {"a", "b"}, "sk-upstream-abcd1234")}, "https://relay");
  auto same = makeConfig({makeRoute("1", {"a", "b"}, "sk-upstream-abcd1234")}, "https://relay");
  auto reordered = makeConfig({makeRoute("1", {"b", "a"}, "sk-upstream-abcd1234")}, "https://relay");
  EXPECT_EQ(one, same);
  EXPECT_EQ(std::hash<LocalProxyConfig>()(one), std::hash<LocalProxyConfig>()(same));
  EXPECT_NE(one, reordered);
  EXPECT_NE(std::hash<LocalProxyConfig>()(one), std::hash<LocalProxyConfig>()(reordered));

  EXPECT_EQ(one.toString(),
            "LocalProxyConfig(port: 18721, enabled: true, routes: [LocalProxyRoute(id: 1, provider: openai, targetBaseUrl: "
            "https://api.example.com/v1, apiKey: ****1234, allowedModels: [a, b], byokMode: null)], "
            "platformRelayBaseUrl: https://relay)");
  EXPECT_EQ(makeRoute("2", {}, "12345678").toString().find("apiKey: ****,") != std::string::npos, true);
  EXPECT_EQ(json::write(one.toJson()),
            R"({"port":18721,"enabled":true,"routes":[{"id":"1","provider":"openai","targetBaseUrl":"https://api.example.com/v1",)"
            R"("apiKey":"sk-upstream-abcd1234","allowedModels":["a","b"],"byokMode":null}],"platformRelayBaseUrl":"https://relay"})");
}

}  // namespace
}  // namespace vexmora::test
