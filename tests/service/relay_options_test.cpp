// The switches synced from the service's option list, the derived cloud-relay flag and the
// texts that explain a blocked cloud relay.
#include <QSignalSpy>

#include "console_fixture.h"
#include "features/vex_mora/data/relay_options.h"

namespace vexmora::test {
namespace {

// Helpers that read the two switches, set a flag (failing the test if the update does not
// persist), run one sync with the shared client, and install a successful /api/option/ answer
// wrapping the given items in data.
class RelayOptionsTest : public ConsoleFixture {
 protected:
  bool master() { return container->read(Preferences::modelApiAcceptingCalls)->state(); }
  bool siteWide() { return container->read(Preferences::cloudForwardingGloballyEnabled)->state(); }
  void setFlag(const ProviderKey<Preferences::Flag>& key, bool value) {
    ASSERT_TRUE(sync(container->read(key)->update(value)));
  }
  void syncOptions() { sync(syncGlobalRelayOptionsFromNewApi(dio(), *container)); }
  void options(const std::string& items) {
    service.answer("GET /api/option/", 200, R"({"success":true,"data":[)" + items + "]}");
  }
};

// "false", "", " NO ", "0" and the number 0 turn the switch off; "yes", "1", true and 0.5 turn it
// on. "maybe", null and [] leave it as it was. The new state is also written to the store under
// "model_api_accepting_calls".
TEST_F(RelayOptionsTest, OptionValuesSetTheSwitches) {
  struct Case {
    std::string value;  // JSON
    bool before;
    bool after;
  };
  const std::vector<Case> cases = {
      {R"("false")", true, false}, {R"("yes")", false, true},  {R"("maybe")", true, true},
      {R"("maybe")", false, false}, {R"("")", true, false},    {"0", true, false},
      {"0.5", false, true},         {"true", false, true},     {R"(" NO ")", true, false},
      {R"("1")", false, true},      {"null", true, true},      {"null", false, false},
      {"[]", false, false},
  };
  for (const auto& c : cases) {
    setFlag(Preferences::modelApiAcceptingCalls, c.before);
    options(R"({"key":"global.model_api_accepting_calls","value":)" + c.value + "}");
    syncOptions();
    EXPECT_EQ(master(), c.after) << c.value << " from " << c.before;
    EXPECT_EQ(store->getBool("model_api_accepting_calls").value_or(true), c.after);
  }
  // The request target is exactly "/api/option/", with no query string.
  EXPECT_EQ(service.requestsTo("/api/option/").back().target, "/api/option/");
}

// Entries apply in list order, so the later false for cloud forwarding wins over the earlier true.
// Non-objects, other keys and entries without a key are skipped, and "maybe" leaves the master
// switch on.
TEST_F(RelayOptionsTest, TheListIsWalkedInOrder) {
  options(R"({"key":"global.cloud_forwarding_globally_enabled","value":true},)"
          R"("junk",{"key":"other.option","value":false},{"value":false},)"
          R"({"key":"global.cloud_forwarding_globally_enabled","value":false},)"
          R"({"key":"global.model_api_accepting_calls","value":"maybe"})");
  syncOptions();
  EXPECT_FALSE(siteWide());
  EXPECT_TRUE(master());
  EXPECT_EQ(store->getBool("cloud_forwarding_globally_enabled"), std::optional<bool>(false));
}

// Status 500, success false, a data object instead of a list, invalid JSON and 403 each leave both
// switches at their default on and write nothing to the store.
TEST_F(RelayOptionsTest, UnusableAnswersChangeNothing) {
  const std::vector<std::pair<int, std::string>> answers = {
      {500, R"({"success":true,"data":[{"key":"global.model_api_accepting_calls","value":false}]})"},
      {200, R"({"success":false,"data":[{"key":"global.model_api_accepting_calls","value":false}]})"},
      {200, R"({"success":true,"data":{"key":"global.model_api_accepting_calls","value":false}})"},
      {200, "not json"},
      {403, R"({"success":false})"},
  };
  for (const auto& [status, body] : answers) {
    service.answer("GET /api/option/", status, body);
    syncOptions();
    EXPECT_TRUE(master()) << body;
    EXPECT_TRUE(siteWide()) << body;
  }
  EXPECT_FALSE(store->contains("model_api_accepting_calls"));
}

TEST_F(RelayOptionsTest, NoConnectionChangesNothing) {
  // The base URL points at a loopback port, so the request cannot connect and the sync must leave
  // both switches untouched.
  setPref(Preferences::newApiBaseUrl, QString("http://127.0.0.1:%1").arg(freeLoopbackPort()));
  syncOptions();
  EXPECT_TRUE(master());
  EXPECT_TRUE(siteWide());
}

// A 401 turns the master switch off and persists that, whatever the body says; the body's false
// for site-wide forwarding is not applied.
TEST_F(RelayOptionsTest, AnUnauthorizedAnswerTurnsOnlyTheMasterSwitchOff) {
  service.answer("GET /api/option/", 401,
                 R"({"success":true,"data":[{"key":"global.cloud_forwarding_globally_enabled","value":false}]})");
  syncOptions();
  EXPECT_FALSE(master());
  EXPECT_TRUE(siteWide());
  EXPECT_EQ(store->getBool("model_api_accepting_calls"), std::optional<bool>(false));
}

// The flag is on only while all three switches are on. Each off and on toggle emits changed, so 3
// switches × 2 gives 6, and an option synced to 0 also turns it off.
TEST_F(RelayOptionsTest, TheDerivedFlagFollowsAllThreeSwitches) {
  auto flag = container->read(effectiveVexMoraCloudRelayAllowedProvider);
  QSignalSpy changed(flag.get(), &EffectiveVexMoraCloudRelayAllowed::changed);
  EXPECT_TRUE(flag->value());
  for (const auto* key : {&Preferences::byokAllowCloudForwarding, &Preferences::cloudForwardingGloballyEnabled,
                          &Preferences::modelApiAcceptingCalls}) {
    setFlag(*key, false);
    EXPECT_FALSE(flag->value()) << key->name;
    setFlag(*key, true);
    EXPECT_TRUE(flag->value()) << key->name;
  }
  EXPECT_EQ(changed.count(), 6);

  options(R"({"key":"global.cloud_forwarding_globally_enabled","value":0})");
  syncOptions();
  EXPECT_FALSE(flag->value());
}

// The three flags are, in order, the Home cloud relay, the site-wide relay and the Model API
// master switch. Reasons are always listed as Model API, Home, site-wide and joined with "; ".
// With all three on, the blocked text asks to retry while settings sync. Only the Home switch off
// alone gets its own title and description, and an empty reason list joins to "".
TEST(CloudRelayTextsTest, EnglishTexts) {
  const auto t = ConsoleFixture::english();
  EXPECT_EQ(VexMoraCloudRelayBlockedReasons(*t, true, true, true), "Settings are syncing; please retry shortly");
  EXPECT_EQ(VexMoraCloudRelayKeysWarningTitle(*t, true, true, true), "Cloud relay unavailable");
  EXPECT_EQ(VexMoraCloudRelayUnavailableToast(*t, false, false, false),
            "Cloud relay unavailable (Model API master switch on Home is off; Cloud relay on Home is off; "
            "Site-wide cloud relay is off)");
  EXPECT_EQ(VexMoraCloudRelayDesktopToolBanner(*t, true, false, true),
            "Cloud mode on tool cards is disabled (Site-wide cloud relay is off)");
  // Only the user's own switch off.
  EXPECT_EQ(VexMoraCloudRelayKeysWarningTitle(*t, false, true, true), "Cloud relay on Home is off");
  EXPECT_EQ(VexMoraCloudRelayKeysWarningDescription(*t, false, true, true),
            "Turn on Cloud relay on Home, or keep using the local URL");
  EXPECT_EQ(VexMoraCloudRelayKeysWarningTitle(*t, false, false, true), "Cloud relay unavailable");
  EXPECT_EQ(VexMoraCloudRelayKeysWarningDescription(*t, false, true, false),
            "Current state: Model API master switch on Home is off; Cloud relay on Home is off. Check the matching "
            "switches on Home, or keep using the local URL");
  EXPECT_EQ(JoinCloudRelayReasons(*t, {}), "");
}

// Simplified Chinese uses the table's texts and joins reasons with the full-width comma "，" inside
// the {reasons} template.
TEST(CloudRelayTextsTest, ChineseDisplayLanguages) {
  const std::string zh =
      R"({"pages.vexMoraAccount.byok.cloudRelay.reasonModelApiOff":"首页模型 API 总开关已关闭",)"
      R"("pages.vexMoraAccount.byok.cloudRelay.reasonSiteOff":"全站云端中转已关闭",)"
      R"("pages.vexMoraAccount.byok.cloudRelay.unavailableToast":{"params":["reasons"],"text":"云端中转不可用（{reasons}）"}})";
  const auto simplified = ConsoleFixture::localised(AppLocale::zhCn, zh);
  EXPECT_EQ(VexMoraCloudRelayUnavailableToast(*simplified, true, false, false),
            QStringLiteral("云端中转不可用（首页模型 API 总开关已关闭，全站云端中转已关闭）"));
  // Traditional Chinese shows the English reasons, joined the Chinese way.
  const auto traditional = ConsoleFixture::localised(AppLocale::zhTw, zh);
  EXPECT_EQ(VexMoraCloudRelayBlockedReasons(*traditional, true, false, false),
            QStringLiteral("Model API master switch on Home is off，Site-wide cloud relay is off"));
  EXPECT_EQ(VexMoraCloudRelayUnavailableToast(*traditional, true, true, false),
            "Cloud relay unavailable (Model API master switch on Home is off)");
}

}  // namespace
}  // namespace vexmora::test
