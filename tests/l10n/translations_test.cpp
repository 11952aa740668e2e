// Lookup, fallback and leaf kinds on small tables of our own.
#include <gtest/gtest.h>

#include "core/localization/plural_rules.h"
#include "core/localization/table_source.h"
#include "core/localization/translations.h"
#include "support/async_test.h"

namespace vexmora {
namespace {

// Base English table: plain texts, a plural, a rich text whose tap segment links another key,
// parameterised texts, a key ending in a point, a linked text, and a null leaf whose text comes
// from kEnglishAuthored.
constexpr std::string_view kEnglish = R"({
  "common.appTitle": "VexMora",
  "common.ok": "OK",
  "common.cancel": "Cancel",
  "common.interval.day": {"plural": {"zero": "", "one": "{n} day", "other": "{n} days"}},
  "intro.termsAndPolicyCaution": {"rich": ["By continuing you agree to ", {"tap": "{pages.about.termsAndConditions}"}]},
  "pages.about.termsAndConditions": "Terms and conditions",
  "pages.byok.loadFailed": {"params": ["message"], "text": "Load failed: {message}"},
  "pages.byok.pair": {"params": ["a", "b"], "text": "{b} then {a} then {a}"},
  "pages.byok.toolSetup.copied": "Copied",
  "pages.rule.protocol.": "All",
  "pages.rule.daysLeft": "{n} days left",
  "dialogs.newVersion.msg": {"linked": "A new version of {common.appTitle} is available."},
  "dialogs.authored": null
})";
// Authored text for the key kEnglish lists as null; RejectsMalformedData shows that parse requires
// the two files to match this way.
constexpr std::string_view kEnglishAuthored = R"({"dialogs.authored": "Written by us"})";

// An Arabic table that holds a few keys, a plural of its own and one key English lacks.
constexpr std::string_view kArabic = R"({
  "common.appTitle": "فيكس",
  "common.ok": "حسنًا",
  "pages.about.termsAndConditions": "الشروط",
  "common.interval.day": {"plural": {"zero": "", "one": "يوم", "two": "يومان", "few": "{n} أيام", "other": "{n} يوم"}},
  "intro.dataConsentTitle": "بياناتك"
})";

// Parses both tables for each test with the plural sink captured; en() builds translations over
// English alone, and ar() over Arabic with English as the fallback.
class TranslationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ = setPluralNoticeSink([this](const std::string& line) { notices_.push_back(line); });
    // The last argument marks English as the base table; Arabic is parsed without authored texts.
    english_ = TextTable::parse(kEnglish, kEnglishAuthored, "en", true);
    arabic_ = TextTable::parse(kArabic, {}, "ar", false);
  }
  void TearDown() override { setPluralNoticeSink(previousSink_); }

  std::shared_ptr<const Translations> en() const { return Translations::create(AppLocale::en, english_); }
  std::shared_ptr<const Translations> ar() const { return Translations::create(AppLocale::ar, arabic_, english_); }

  std::shared_ptr<const TextTable> english_, arabic_;
  std::vector<std::string> notices_;
  PluralNoticeSink previousSink_;
};

// Returns the plain string of a lookup, or a marker when the key is missing or the leaf is a
// function, so a comparison fails visibly instead of throwing.
QString textValue(const std::optional<TextValue>& v) {
  if (!v || !std::holds_alternative<QString>(*v)) return QStringLiteral("<not a text>");
  return std::get<QString>(*v);
}

// operator[] and textOf must agree on every row. The absent keys show that lookup needs the whole
// key exactly: a group prefix, an extra trailing point or another letter case finds nothing, and a
// key only Arabic has is not visible through English.
TEST_F(TranslationsTest, LookupByKeyWithFallbackToEnglish) {
  auto t = ar();
  struct Row {
    const char* key;
    const char* expected;
  };
  const Row rows[] = {
      {"common.ok", "حسنًا"},                      // the locale's own text
      {"common.cancel", "Cancel"},                  // missing in the locale: English
      {"pages.byok.toolSetup.copied", "Copied"},    // a whole group the locale lacks
      {"intro.dataConsentTitle", "بياناتك"},        // a key only the locale has
      {"pages.rule.protocol.", "All"},              // a key ending in a point
      {"pages.rule.daysLeft", "{n} days left"},     // braces in a plain text stay
      {"dialogs.authored", "Written by us"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(textValue((*t)[r.key]), QString::fromUtf8(r.expected)) << r.key;
    EXPECT_EQ(t->textOf(r.key), QString::fromUtf8(r.expected)) << r.key;
  }
  for (const char* absent : {"", "pages", "pages.byok", "pages.rule.protocol", "COMMON.OK", "common.ok.", "common"})
    EXPECT_FALSE((*t)[absent].has_value()) << absent;
  EXPECT_FALSE((*en())["intro.dataConsentTitle"].has_value());
  EXPECT_EQ(t->locale(), AppLocale::ar);
}

// A linked text in an English leaf resolves against the Arabic table, so the title inside it is
// the Arabic one; over English alone it stays English.
TEST_F(TranslationsTest, LinksAndRichTextsReadTheLocalesOwnTexts) {
  // Both leaves come from English, their linked texts from the Arabic table.
  EXPECT_EQ(ar()->textOf("dialogs.newVersion.msg"), QStringLiteral("A new version of فيكس is available."));
  EXPECT_EQ(textValue((*ar())["dialogs.newVersion.msg"]), QStringLiteral("A new version of فيكس is available."));
  EXPECT_EQ(en()->textOf("dialogs.newVersion.msg"), QStringLiteral("A new version of VexMora is available."));

  // The builder turns the tap segment's words into a span with a tag and payload 42; plainText
  // joins the words of all children.
  auto tap = [](const QString& words) { return TextSpan{words, QStringLiteral("tap"), QVariant(42)}; };
  const RichText rich = ar()->richOf("intro.termsAndPolicyCaution", {{"tap", tap}});
  ASSERT_EQ(rich.children.size(), 2u);
  EXPECT_EQ(rich.children[1], (TextSpan{QStringLiteral("الشروط"), QStringLiteral("tap"), QVariant(42)}));
  EXPECT_EQ(rich.plainText(), QStringLiteral("By continuing you agree to الشروط"));
}

// Arabic has no rule, so each of the four calls uses the default rule and adds one notice; 2 and 3
// both land on other because the default never picks two or few. English, and Spanish falling back
// to the English leaf, use the English rule and add none.
TEST_F(TranslationsTest, PluralsUseTheRuleOfTheTableThatHoldsTheLeaf) {
  auto t = ar();
  // Arabic's own leaf: no rule of its own, so the default one; two and few are never chosen.
  EXPECT_EQ(t->pluralOf("common.interval.day", 0), QString());
  EXPECT_EQ(t->pluralOf("common.interval.day", 1), QStringLiteral("يوم"));
  EXPECT_EQ(t->pluralOf("common.interval.day", 2), QStringLiteral("2 يوم"));
  EXPECT_EQ(t->pluralOf("common.interval.day", 3), QStringLiteral("3 يوم"));
  EXPECT_EQ(notices_.size(), 4u);

  notices_.clear();
  auto english = en();
  EXPECT_EQ(english->pluralOf("common.interval.day", 1), QStringLiteral("1 day"));
  EXPECT_EQ(english->pluralOf("common.interval.day", 2), QStringLiteral("2 days"));
  EXPECT_TRUE(notices_.empty());

  // A locale without the leaf falls back to the English leaf and rule.
  auto spanish = Translations::create(AppLocale::es, TextTable::parse("{}", {}, "es", false), english_);
  EXPECT_EQ(spanish->pluralOf("common.interval.day", 7), QStringLiteral("7 days"));
  auto fn = (*spanish)["common.interval.day"];
  ASSERT_TRUE(fn && std::holds_alternative<LeafFunction>(*fn));
  // Calling the leaf function with n = 1 gives the same text as pluralOf would.
  EXPECT_EQ(std::get<LeafFunction>(*fn)({{"n", 1}}), QStringLiteral("1 day"));
  EXPECT_TRUE(notices_.empty());
}

// A parameterised leaf needs exactly its declared names, none missing and none extra. Doubles keep
// a decimal point (3.0 prints "3.0"), integers have none, and true prints as "true". A plural
// needs a number, and a rich text needs a non-empty builder for each segment name, not plain
// arguments.
TEST_F(TranslationsTest, FunctionLeavesCheckTheirArguments) {
  auto t = en();
  // Parameters may repeat and come in any order, so "{b} then {a} then {a}" fills a twice.
  EXPECT_EQ(t->formatOf("pages.byok.pair", {{"a", 1}, {"b", "x"}}), QStringLiteral("x then 1 then 1"));
  auto fn = std::get<LeafFunction>(*(*t)["pages.byok.loadFailed"]);
  EXPECT_EQ(fn.kind(), LeafKind::parameterised);
  EXPECT_EQ(fn.parameters(), QStringList{QStringLiteral("message")});
  EXPECT_EQ(fn({{"message", 2.5}}), QStringLiteral("Load failed: 2.5"));
  EXPECT_EQ(fn({{"message", 3.0}}), QStringLiteral("Load failed: 3.0"));
  EXPECT_EQ(fn({{"message", -7}}), QStringLiteral("Load failed: -7"));
  EXPECT_EQ(fn({{"message", true}}), QStringLiteral("Load failed: true"));

  EXPECT_THROW(fn(TextArgs{}), std::invalid_argument);
  EXPECT_THROW(fn({{"message", 1}, {"extra", 2}}), std::invalid_argument);
  EXPECT_THROW(t->formatOf("pages.byok.pair", {{"a", 1}}), std::invalid_argument);
  EXPECT_THROW(t->pluralOf("common.interval.day", "three"), std::invalid_argument);
  EXPECT_THROW(t->richOf("intro.termsAndPolicyCaution", {}), std::invalid_argument);
  EXPECT_THROW(t->richOf("intro.termsAndPolicyCaution", {{"tap", SpanBuilder()}}), std::invalid_argument);
  auto rich = std::get<LeafFunction>(*(*t)["intro.termsAndPolicyCaution"]);
  EXPECT_THROW(rich(TextArgs{}), std::invalid_argument);  // a rich text takes span builders
}

// A group comes back by reference, and each call returns the same object, so addresses compare
// equal. Group helpers join the path and the name, so text("") under protocol reads
// "pages.rule.protocol.", and its results match lookup by full key.
TEST_F(TranslationsTest, GroupsAreCreatedOnceAndAgreeWithLookup) {
  auto t = ar();
  const TranslationGroup& pages = t->pages();
  EXPECT_EQ(&pages, &t->pages());
  const TranslationGroup& toolSetup = pages.group("byok").group("toolSetup");
  EXPECT_EQ(&toolSetup, &t->pages().group("byok").group("toolSetup"));
  EXPECT_EQ(toolSetup.path(), "pages.byok.toolSetup");
  EXPECT_EQ(toolSetup.text("copied"), QStringLiteral("Copied"));
  EXPECT_EQ(t->common().text("ok"), textValue((*t)["common.ok"]));
  EXPECT_EQ(t->pages().group("byok").format("loadFailed", {{"message", "x"}}), QStringLiteral("Load failed: x"));
  EXPECT_EQ(t->common().group("interval").plural("day", 3), QStringLiteral("3 يوم"));
  EXPECT_EQ(t->pages().group("rule").group("protocol").text(""), QStringLiteral("All"));
  // A typed read of a key the table lacks shows the key, so the gap is visible on screen.
  EXPECT_EQ(t->text(TextKey{"common.nothing"}), QStringLiteral("common.nothing"));
}

// Only leaves taken from the authored file are marked authored. In a non-base table the authored
// key follows its main keys, so size is 2 and index 1 holds the extra key.
TEST_F(TranslationsTest, AuthoredTextsAreMarked) {
  EXPECT_TRUE(english_->find("dialogs.authored")->authored);
  EXPECT_FALSE(english_->find("common.ok")->authored);
  // A non-base table may carry authored keys of its own; they follow its main keys.
  auto table = TextTable::parse(R"({"common.ok": "D'accord"})", R"({"common.extra": "En plus"})", "fr", false);
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->leaves()[1].key, "common.extra");
  EXPECT_TRUE(table->leaves()[1].authored);
}

// Every row must make parse throw TextTableError: broken or non-object JSON, a null without
// authored text or authored text without a null, a text in both files, a number as a leaf, an
// unknown plural form, bad params, a rich segment with two builders, or an unknown leaf object.
TEST(TextTable, RejectsMalformedData) {
  struct Row {
    const char* name;
    const char* main;
    const char* authored;
  };
  const Row rows[] = {
      {"not json", "{", ""},
      {"not an object", "[]", ""},
      {"null without authored text", R"({"a.b": null})", ""},
      {"authored key not listed", R"({"a.b": "x"})", R"({"a.c": "y"})"},
      {"text in both files", R"({"a.b": "x"})", R"({"a.b": "y"})"},
      {"number as text", R"({"a.b": 3})", ""},
      {"unknown plural form", R"({"a.b": {"plural": {"several": "x"}}})", ""},
      {"params without text", R"({"a.b": {"params": ["n"]}})", ""},
      {"empty params", R"({"a.b": {"params": [], "text": "x"}})", ""},
      {"rich segment with two builders", R"({"a.b": {"rich": [{"x": "1", "y": "2"}]}})", ""},
      {"unknown leaf object", R"({"a.b": {"weird": "x"}})", ""},
  };
  for (const Row& r : rows) EXPECT_THROW(TextTable::parse(r.main, r.authored, "en", true), TextTableError) << r.name;
}

// A resource folder that does not exist makes buildTranslations throw TextTableError.
TEST(TextTableSource, MissingTableFailsTheBuild) {
  TextTableSource source(QStringLiteral(":/no-such-folder"));
  EXPECT_THROW(test::run(buildTranslations(AppLocale::en, source)), TextTableError);
}

// The default source reads the packaged tables; for each locale listed, these keys must yield the
// English texts.
TEST(TextTableSource, PackagedLocaleWithoutOwnTextsShowsEnglish) {
  TextTableSource source;
  for (AppLocale locale : {AppLocale::ar, AppLocale::es, AppLocale::zhTw}) {
    auto t = test::run(buildTranslations(locale, source));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->locale(), locale);
    EXPECT_EQ(t->textOf("pages.vexMoraAccount.byok.toolSetup.writeFailed"), QStringLiteral("Failed to write config"));
    EXPECT_EQ(t->pages().group("vexMoraAccount").group("byok").text("saved"), QStringLiteral("Saved"));
  }
  // Each build makes a new table over the same loaded data.
  auto a = test::run(buildTranslations(AppLocale::fr, source));
  auto b = test::run(buildTranslations(AppLocale::fr, source));
  EXPECT_NE(a, b);
  EXPECT_EQ(a->ownTable(), b->ownTable());
}

}  // namespace
}  // namespace vexmora
