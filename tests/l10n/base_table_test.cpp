// The English table as packaged: its shape, the texts fixed by the product's design, and the
// keys the code reads.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/localization/table_source.h"
#include "core/localization/translations.h"
#include "gen/translation_keys.h"

namespace vexmora {
namespace {

// The source and the loaded table are function-local statics, so the English table is loaded once
// and the returned reference stays valid for the whole test run.
const TextTable& englishTable() {
  static TextTableSource source;
  static auto table = source.load(AppLocale::en);
  return *table;
}

// Unlike englishTable, each call builds a fresh Translations and asks the shared static source to
// load English again.
std::shared_ptr<const Translations> english() {
  static TextTableSource source;
  return Translations::create(AppLocale::en, source.load(AppLocale::en));
}

// Drops the last dotted segment, so "pages.home.nexus.x" gives "pages.home.nexus". A key with no
// dot makes rfind return npos, and substr then keeps the whole key.
std::string groupOf(const std::string& key) { return key.substr(0, key.rfind('.')); }

TEST(BaseTable, KeyAndKindCounts) {
  const TextTable& table = englishTable();
  // The kind counts below add up to this total: 1344 + 107 + 2 + 8 + 2 = 1463.
  EXPECT_EQ(table.size(), 1463u);
  std::map<LeafKind, int> kinds;
  for (const auto& leaf : table.leaves()) ++kinds[leaf.kind];
  EXPECT_EQ(kinds[LeafKind::plain], 1344);
  EXPECT_EQ(kinds[LeafKind::parameterised], 107);
  EXPECT_EQ(kinds[LeafKind::plural], 2);
  EXPECT_EQ(kinds[LeafKind::linked], 8);
  EXPECT_EQ(kinds[LeafKind::rich], 2);

  // Lookup by key: texts for plain and linked leaves, functions for the rest.
  auto t = english();
  int texts = 0, functions = 0;
  for (const auto& leaf : table.leaves()) {
    // Every leaf must resolve through operator[]. Plain and linked leaves come back as texts (1344
    // + 8 = 1352), and parameterised, plural and rich leaves come back as functions (107 + 2 + 2 =
    // 111).
    auto value = (*t)[leaf.key];
    ASSERT_TRUE(value.has_value()) << leaf.key;
    (std::holds_alternative<QString>(*value) ? texts : functions)++;
  }
  EXPECT_EQ(texts, 1352);
  EXPECT_EQ(functions, 111);
}

TEST(BaseTable, GroupsInTableOrderWithTheirCounts) {
  // The top-level subtrees in the order the table lists them. Their counts sum to the 1463 leaves.
  const std::vector<std::pair<std::string, int>> expected = {
      {"common", 79},
      {"intro", 2},
      {"pages.home", 53},
      {"pages.modelPlaza", 32},
      {"pages.aiChat", 122},
      {"pages.vexMoraConsole", 219},
      {"pages.mine", 1},
      {"pages.vexMoraLogin", 21},
      {"pages.vexMoraAccount", 517},
      {"pages.proxies", 16},
      {"pages.profiles", 21},
      {"pages.profileDetails", 9},
      {"pages.logs", 3},
      {"pages.about", 10},
      {"pages.settings", 243},
      {"components", 22},
      {"dialogs", 62},
      {"connection", 9},
      {"errors", 22},
  };
  // Matches the prefix followed by a dot, so a subtree only claims keys under it, not keys that
  // merely start with the same letters. The result is -1 when no subtree fits.
  auto subtree = [&](const std::string& key) -> int {
    for (size_t i = 0; i < expected.size(); ++i)
      if (key.rfind(expected[i].first + ".", 0) == 0) return static_cast<int>(i);
    return -1;
  };
  std::vector<int> counts(expected.size());
  int last = 0;
  std::set<std::string> groups;
  for (const auto& leaf : englishTable().leaves()) {
    const int s = subtree(leaf.key);
    ASSERT_GE(s, 0) << leaf.key;  // "pages" itself holds no leaves
    // Because the subtree index never goes down, each subtree's leaves form one unbroken run, in
    // the expected order.
    EXPECT_GE(s, last) << leaf.key << " is out of table order";
    last = s;
    ++counts[s];
    std::string g = groupOf(leaf.key);
    // Inserts every dotted prefix of the group as well as the group itself. "pages.home.nexus"
    // adds "pages", "pages.home" and "pages.home.nexus", so intermediate groups with no direct
    // leaves are still counted.
    for (size_t dot = g.find('.'); dot != std::string::npos; dot = g.find('.', dot + 1)) groups.insert(g.substr(0, dot));
    groups.insert(g);
  }
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(counts[i], expected[i].second) << expected[i].first;
  // This counts distinct groups at every depth, intermediate ones included.
  EXPECT_EQ(groups.size(), 121u);

  // Sub-groups whose counts the text sections give separately.
  std::map<std::string, int> within;
  // The prefixes overlap, so a toolSetup leaf is counted both under its own prefix and under the
  // wider byok prefix.
  for (const auto& leaf : englishTable().leaves())
    for (const char* prefix : {"pages.vexMoraAccount.byok.", "pages.vexMoraAccount.byok.toolSetup.",
                               "pages.vexMoraConsole.usageLogs.", "pages.vexMoraConsole.mjLogs.",
                               "pages.vexMoraAccount.topUpSheet.", "pages.home.nexus."})
      if (leaf.key.rfind(prefix, 0) == 0) ++within[prefix];
  EXPECT_EQ(within["pages.vexMoraAccount.byok."], 331);
  EXPECT_EQ(within["pages.vexMoraAccount.byok.toolSetup."], 163);
  EXPECT_EQ(within["pages.vexMoraConsole.usageLogs."], 78);
  EXPECT_EQ(within["pages.vexMoraConsole.mjLogs."], 31);
  EXPECT_EQ(within["pages.vexMoraAccount.topUpSheet."], 94);
  EXPECT_EQ(within["pages.home.nexus."], 50);
}

TEST(BaseTable, QuotedTexts) {
  // The rows include exact whitespace, such as trailing spaces, a leading newline and doubled
  // newlines, and one key whose last segment is empty. Each must match character for character.
  const std::pair<const char*, const char*> rows[] = {
      {"common.appTitle", "VexMora"},
      {"common.ok", "OK"},
      {"common.cancel", "Cancel"},
      {"common.desktopDownload.openAction", "Download now"},
      {"common.mobileDownload.openAction", "Download now"},
      {"common.mobileDownload.title", "Download VexMora for iPhone & iPad"},
      {"common.msg.export.clipboard.contentTooLarge", "Content too large. Use export file instead"},
      {"intro.banner", "Tokens in your pocket—manage them anywhere."},
      {"dialogs.newVersion.currentVersion", "Current version: "},
      {"dialogs.serverUpdate.latestVersion", "Latest version: "},
      {"dialogs.confirmation.perAppProxy.shareOnGithub.msg",
       "By sharing selected apps, you help complete the \"auto selection\" list"},
      {"dialogs.noActiveProfile.msg",
       "Let's get started by adding a connection profile that includes your VPN connection details.\n\nDon’t have a "
       "VPN server yet? No worries—just follow the tutorial below to set one up quickly and for free."},
      {"dialogs.unknownDomainsWarning.youAreAboutToVisit", "You are about to visit :"},
      {"dialogs.proxyInfo.port", "Port:"},
      {"connection.secure", "Secured by WARP"},
      {"errors.unexpected", "Unexpected error"},
      {"errors.profiles.unexpected", "Unexpected error"},
      {"pages.home.nexus.createApiKeyDialogBody",
       "To enable model calls, create an API key for access first.\n\nGo to Keys and create one?"},
      {"pages.home.nexus.networkRestrictedBannerTitle", "Network restricted — cannot reach VexMora"},
      {"pages.settings.general.locale", "Language"},
      {"pages.settings.general.themeModes.dark", "Dark mode"},
      {"pages.settings.routing.regions.ind", "India (in)"},
      {"pages.settings.routing.regions.tr", "Türkiye (tr)"},
      {"pages.settings.routing.routeRule.rule.validProcessPathEx", "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
      {"pages.settings.routing.routeRule.rule.protocol.", "All"},
      {"pages.settings.warp.detourModes.proxyOverWarp", "Detour proxies through WARP "},
      {"pages.vexMoraAccount.headerSubtitle", "Vex Mora"},
      {"pages.vexMoraAccount.proxyKeysEndpointModeHint",
       "Choose which Base URL to show. Same Wi\u2011Fi URL is local LAN access to your proxy, not cloud relay. Toggle "
       "Cloud relay on Home."},
      {"pages.vexMoraAccount.dashboard.loadFailedPrefix", "Load failed: "},
      {"pages.vexMoraAccount.dashboard.subscriptionNoExpiry", "—"},
      {"pages.vexMoraAccount.dashboard.subscriptionDaysLeft", "{n} days left"},
      {"pages.vexMoraAccount.dashboard.charts.totalPrefix", "Total: "},
      {"pages.vexMoraAccount.topUpSheet.stripePollingFooterHint",
       "Do not close this window or leave the app until payment success appears. Leaving early may delay confirmation."},
      {"pages.vexMoraAccount.topUpSheet.checkoutPaymentStayHint",
       "Do not close this window or leave the app until payment success appears. Leaving early may delay confirmation."},
      {"pages.vexMoraAccount.byok.modeLocalForwardingDesc",
       "Requests go directly from this device to upstream; keys stay off VexMora servers. Same Wi\u2011Fi LAN URLs are "
       "still local LAN access to your proxy, not cloud relay."},
      {"pages.vexMoraAccount.byok.editorModelsEmptyHint",
       "Tap \"Auto-discover\" to fetch /v1/models, or add a model id manually"},
      {"pages.vexMoraAccount.byok.toolConfigCard.subtitleOneTapConfigure", "One-tap configure ->"},
      {"pages.vexMoraAccount.byok.toolConfigCard.subtitleAccessDenied", "Cannot read local config — grant access & retry ->"},
      {"pages.vexMoraAccount.byok.toolSetup.configureAllLocalPreferred", "🔄 Local direct routing will be preferred first\n\n"},
      {"pages.vexMoraAccount.byok.toolSetup.switchBenefitsTitle", "💡 Switch to VexMora centralized management"},
      {"pages.vexMoraAccount.byok.toolSetup.hermesEndpointMismatchHint",
       "\nRun hermes config show; check model.base_url first, then OPENROUTER_BASE_URL / OPENAI_BASE_URL."},
      {"pages.vexMoraAccount.byok.toolSetup.openclawStep1Running", "Step 1: Switching model…"},
      {"pages.vexMoraConsole.title", "Vex Mora Console"},
      {"pages.vexMoraConsole.mjLogs.statusModal", "Modal wait"},
      {"pages.vexMoraConsole.usageLogs.localEmptyHint",
       "After making requests through the local proxy (127.0.0.1:18721),\nlogs will appear here automatically"},
      {"pages.vexMoraLogin.title", "Log in to Vex Mora"},
      {"pages.aiChat.title", "Agent"},
      {"pages.aiChat.attachTooltip", "Add attachment"},
      {"pages.aiChat.attachSheetTitle", "Add attachment"},
      {"pages.aiChat.shortcutHints", "↵ send · ⇧↵ newline"},
      {"pages.aiChat.errorPrefix", "Request failed: "},
      {"pages.aiChat.messageLocalPersistFailedPrefix", "Local save failed: "},
      {"pages.aiChat.errorDetailModelApiPaused",
       "Model calls are paused for your account.\nOn the home screen, turn on \"Token calls enabled\" and try again."},
  };
  auto t = english();
  for (const auto& [key, text] : rows) {
    const TextLeaf* leaf = englishTable().find(key);
    ASSERT_NE(leaf, nullptr) << key;
    // Each of these fixed texts is expected on a leaf not marked as authored.
    EXPECT_FALSE(leaf->authored) << key;
    EXPECT_EQ(t->textOf(key), QString::fromUtf8(text)) << key;
  }
}

TEST(BaseTable, ParametersLinksAndRichTexts) {
  auto t = english();
  struct Row {
    const char* key;
    TextArgs args;
    const char* expected;
  };
  const Row rows[] = {
      {"components.subscriptionInfo.remainingTrafficSemanticLabel", {{"consumed", "2 GB"}, {"total", "10 GB"}},
       "2 GB of 10 GB traffic consumed"},
      {"dialogs.confirmation.routeRule.delete.msg", {{"rulename", "Work"}}, "Are you sure you want to delete the \"Work\" rule?"},
      {"pages.profiles.msg.update.successNamed", {{"name", "Work"}}, "\"Work\" updated successfully"},
      {"pages.modelPlaza.priceVolumeRatios", {{"input", "1"}, {"completion", "2"}, {"group", "0.5"}},
       "Ratio 1 · completion 2 · group×0.5"},
      {"pages.home.nexus.localHttpBadgeRunning", {{"portSuffix", ":18721"}}, "Run:18721"},
      {"pages.home.nexus.localHttpBadgeRunning", {{"portSuffix", ""}}, "Run"},
      {"pages.vexMoraAccount.dashboard.uploadQueueFailure", {{"pending", 2}, {"error", "timeout"}}, "Queue 2 · failure: timeout"},
      {"pages.vexMoraAccount.dashboard.uploadQueuePending", {{"pending", 0}}, "Queue 0 · not uploaded"},
      {"pages.vexMoraAccount.dashboard.subscriptionRemainAndUsedPct", {{"remain", "1.20"}, {"pct", 40}},
       "Remaining 1.20 · 40% used"},
      {"pages.vexMoraAccount.topUpSheet.topUpAmountHintWithMethods", {{"names", "WeChat, Stripe"}},
       "Choose a recharge tier, then pay with WeChat, Stripe to add account balance"},
      {"pages.vexMoraAccount.topUpSheet.summaryBulletMethodsWithNames", {{"names", "WeChat, Stripe"}},
       "You can pay with WeChat, Stripe"},
      {"pages.vexMoraAccount.topUpSheet.iapProductMissingFromStore", {{"productId", "com.qorvels.pro"}},
       "The App Store returned no product for “com.qorvels.pro”. On Mac, enable this IAP for macOS in App Store "
       "Connect, sign in with a Sandbox Apple ID, or add a StoreKit Configuration for local Xcode runs."},
      {"pages.vexMoraAccount.byok.toolSetup.localDirectBadge", {{"suffix", ""}}, "🔄 Local direct"},
      {"pages.vexMoraAccount.byok.toolSetup.channelRouteLabel", {{"id", 12}, {"model", "gpt-4o"}}, "Channel#12 · gpt-4o"},
      {"pages.vexMoraAccount.byok.toolSetup.configureAllBatchSuccess", {{"success", 3}, {"bound", 2}, {"total", 3}},
       "Configured 3 tools; verification passed 2 / 3"},
      {"pages.vexMoraAccount.byok.editorSelectedCount", {{"selected", 2}, {"total", 10}}, "Selected 2/10"},
      {"pages.vexMoraAccount.byok.editorDiscoverSuccess", {{"count", 1}}, "Discovered 1 models"},
      {"pages.vexMoraAccount.byok.loadFailed", {{"message", "timeout"}}, "Load failed: timeout"},
      {"pages.vexMoraAccount.byok.myModelsVolumeRatios", {{"input", 1.0}, {"completion", 2.5}},
       "Input ratio 1.0 · completion 2.5"},
      {"pages.vexMoraConsole.paginationShowing", {{"start", 11}, {"end", 20}, {"total", 95}}, "Showing 11 to 20 of 95 records"},
      {"pages.vexMoraConsole.paginationPerPageOption", {{"s", 20}}, "Items per page: 20"},
      {"pages.vexMoraConsole.paginationTotalPages", {{"totalPages", 1}}, "Total pages: 1"},
      {"pages.vexMoraConsole.usageRecordCount", {{"n", 0}}, "0 records"},
      {"pages.vexMoraConsole.usageLogs.localTotalCount", {{"count", 0}}, "0 records"},
      {"pages.vexMoraConsole.usageLogs.groupRatio", {{"ratio", "1.5"}}, "Group ratio 1.5x"},
      {"pages.vexMoraConsole.usageLogs.localLoadMore", {{"shown", 20}, {"total", 57}}, "Load more (20/57)"},
      {"pages.vexMoraConsole.usageLogs.cacheReadWrite", {{"read", 120}, {"write", 0}}, "Cache read 120 · write 0"},
      {"pages.vexMoraConsole.mjLogs.loadFailed", {{"error", "timeout"}}, "Load failed: timeout"},
      {"pages.aiChat.attachPickImagesHint", {{"max", 4}},
       "Multimodal — up to 4 images per message. When you send, selected images are transmitted to VexMora servers "
       "and/or AI providers"},
      {"pages.aiChat.attachImageLimitReached", {{"max", 4}}, "Up to 4 images"},
      {"pages.aiChat.attachTextFileLimitReached", {{"max", 3}}, "Up to 3 text attachments"},
      {"pages.aiChat.attachFileTooLarge", {{"kb", 256}}, "Each text file must be under 256 KB"},
      {"pages.aiChat.errorDetailHttp", {{"code", 429}}, "HTTP 429"},
      {"pages.aiChat.snackbarNoChannelAutoSwitch", {{"fromModel", "a"}, {"toModel", "b"}}, "No channel for a; switched to b."},
      {"pages.aiChat.conversationUpdatedMinutesAgo", {{"n", 5}}, "5 min ago"},
      {"pages.aiChat.conversationUpdatedHoursAgo", {{"n", 5}}, "5 h ago"},
      {"pages.aiChat.conversationUpdatedDaysAgo", {{"n", 5}}, "5 d ago"},
      // An argument stands unchanged, braces and quotes included.
      {"pages.aiChat.errorDetailHttp", {{"code", "{x} \"q\"\n"}}, "HTTP {x} \"q\"\n"},
  };
  // formatOf and the function returned by lookup must give the same text for the same arguments.
  for (const Row& r : rows) {
    EXPECT_EQ(t->formatOf(r.key, r.args), QString::fromUtf8(r.expected)) << r.key;
    auto value = (*t)[r.key];
    ASSERT_TRUE(value && std::holds_alternative<LeafFunction>(*value)) << r.key;
    EXPECT_EQ(std::get<LeafFunction>(*value)(r.args), QString::fromUtf8(r.expected)) << r.key;
  }

  const QString hint = t->textOf("pages.vexMoraAccount.byok.toolSetup.hermesEndpointMismatchHint");
  // The hint is read as plain text and passed in as an argument. Its leading newline appears after
  // the colon in the result.
  EXPECT_EQ(t->formatOf("pages.vexMoraAccount.byok.toolSetup.endpointMismatch", {{"name", "Hermes Agent"}, {"hint", hint}}),
            QStringLiteral("Hermes Agent: endpoint mismatch current app\nRun hermes config show; check model.base_url "
                           "first, then OPENROUTER_BASE_URL / OPENAI_BASE_URL."));

  EXPECT_EQ(t->textOf("dialogs.newVersion.msg"),
            QStringLiteral("A new version of VexMora is available. Would you like to update now?"));
  EXPECT_EQ(t->textOf("pages.settings.routing.routeRule.rule.validPortRange"),
            QStringLiteral("Valid \"Port\" or \"Port Range\" like\n80 or 1-65000"));

  int taps = 0;
  // richOf calls the "tap" builder for the linked words and places the span it returns after the
  // leading plain span.
  const RichText caution = t->richOf("intro.termsAndPolicyCaution", {{"tap", [&](const QString& words) {
                                                                       ++taps;
                                                                       return TextSpan{words, "tap", {}};
                                                                     }}});
  // The builder runs exactly once for the single link in this text.
  EXPECT_EQ(taps, 1);
  ASSERT_EQ(caution.children.size(), 2u);
  EXPECT_EQ(caution.children[0], (TextSpan{"By continuing you agree to ", {}, {}}));
  EXPECT_EQ(caution.children[1], (TextSpan{"Terms and conditions", "tap", {}}));

  std::vector<QString> order;
  // Each builder records its name when called, so the test can check that builders run in the
  // order their links appear in the text.
  auto builder = [&order](const char* name) {
    return [&order, name](const QString& words) {
      order.push_back(QString::fromLatin1(name));
      return TextSpan{words, QString::fromLatin1(name), {}};
    };
  };
  const RichText warp = t->richOf("dialogs.warpLicense.description", {{"tos", builder("tos")}, {"privacy", builder("privacy")}});
  // The five spans alternate plain and built: the text before, terms, the text between, privacy,
  // and a closing ".".
  ASSERT_EQ(warp.children.size(), 5u);
  EXPECT_EQ(order, (std::vector<QString>{"tos", "privacy"}));
  EXPECT_EQ(warp.children[1].text, QStringLiteral("Terms of service"));
  EXPECT_EQ(warp.children[3].text, QStringLiteral("Privacy policy"));
  EXPECT_EQ(warp.children[4].text, QStringLiteral("."));
}

TEST(BaseTable, PluralIntervals) {
  auto t = english();
  struct Row {
    const char* key;
    int n;
    const char* expected;
  };
  // For these keys, zero gives an empty string, one gives the singular, and larger numbers give
  // the plural form.
  const Row rows[] = {
      {"common.interval.day", 0, ""},       {"common.interval.day", 1, "1 day"},   {"common.interval.day", 2, "2 days"},
      {"common.interval.day", 3, "3 days"}, {"common.interval.hour", 0, ""},       {"common.interval.hour", 1, "1 hour"},
      {"common.interval.hour", 24, "24 hours"},
  };
  for (const Row& r : rows) EXPECT_EQ(t->pluralOf(r.key, r.n), QString::fromUtf8(r.expected)) << r.key << " " << r.n;
}

TEST(BaseTable, EveryLinkTargetIsAText) {
  for (const auto& leaf : englishTable().leaves()) {
    // Links can sit in a leaf's own segments or in the content of any of its rich segments, so
    // both sources are gathered before checking.
    std::vector<const TextSegments*> all{&leaf.segments};
    for (const auto& segment : leaf.rich) all.push_back(&segment.content);
    for (const TextSegments* segments : all)
      for (const auto& segment : *segments) {
        if (segment.type != TextSegment::Type::link) continue;
        const TextLeaf* target = englishTable().find(segment.name);
        ASSERT_NE(target, nullptr) << leaf.key << " links to " << segment.name;
        // A link target must be a plain leaf; a link to a parameterised or linked leaf fails.
        EXPECT_EQ(target->kind, LeafKind::plain) << leaf.key;
      }
  }
}

TEST(BaseTable, AuthoredTextsArePlainTextsOrOneLoadFailure) {
  for (const auto& leaf : englishTable().leaves()) {
    if (!leaf.authored) continue;
    // This one authored key is exempt; every other authored leaf must be a non-empty plain text.
    if (leaf.key == "pages.vexMoraConsole.mjLogs.loadFailed") continue;
    EXPECT_EQ(leaf.kind, LeafKind::plain) << leaf.key;
    EXPECT_FALSE(leaf.text.isEmpty()) << leaf.key;
  }
}

TEST(BaseTable, EveryKeyTheCodeUsesExistsWithItsKind) {
  ASSERT_FALSE(tr::registeredKeys().empty());
  for (const auto& registered : tr::registeredKeys()) {
    const TextLeaf* leaf = englishTable().find(registered.path);
    ASSERT_NE(leaf, nullptr) << registered.path;
    // A linked leaf is registered as plain, because lookup hands it back as a text.
    LeafKind kind = leaf->kind == LeafKind::linked ? LeafKind::plain : leaf->kind;
    EXPECT_EQ(kind, registered.kind) << registered.path;
  }
  auto t = english();
  // The generated key constants reach the same texts through the typed text, format and plural
  // calls.
  EXPECT_EQ(t->text(tr::common::kContinue), QStringLiteral("Continue"));
  EXPECT_EQ(t->format(tr::pages::aiChat::errorDetailHttp, {{"code", 502}}), QStringLiteral("HTTP 502"));
  EXPECT_EQ(t->plural(tr::common::interval::day, 2), QStringLiteral("2 days"));
}

// Every packaged locale table loads, and agrees with English on the kind and the parameters of
// each key they share (a table's texts may differ, its leaves' signatures may not).
TEST(BaseTable, PackagedLocaleTablesAgreeWithEnglish) {
  // A single source loads every locale in catalogue order.
  TextTableSource source;
  for (const auto& info : appLocaleInfos()) {
    SCOPED_TRACE(info.storedName);
    std::shared_ptr<const TextTable> table;
    // A table that throws on load fails here, and the scoped trace names its locale.
    ASSERT_NO_THROW(table = source.load(info.locale));
    for (const auto& leaf : table->leaves()) {
      const TextLeaf* base = englishTable().find(leaf.key);
      // Keys that English lacks are skipped. Only shared keys must agree.
      if (!base) continue;
      EXPECT_EQ(leaf.kind, base->kind) << leaf.key;
      // Linked leaves are compared by kind only, and their parameters are not checked.
      if (leaf.kind != LeafKind::linked) {
        EXPECT_EQ(leaf.parameters, base->parameters) << leaf.key;
      }
    }
  }
}

}  // namespace
}  // namespace vexmora
