/*
 * Tests the locale catalogue of eleven locales. It checks each locale's stored name, text form,
 * display name and log text, and that stored names round-trip exactly. It checks the QLocale list,
 * in which only the Brazilian Portuguese and two Chinese entries carry a territory, and that a
 * font is chosen only for Persian. It also checks how device language tags are matched to the
 * closest supported locale, falling back to English.
 */
#include <gtest/gtest.h>

#include "core/localization/app_locale.h"

namespace vexmora {
namespace {

TEST(AppLocale, NamesAndForms) {
  struct Row {
    AppLocale locale;
    const char* stored;
    const char* form;
    const char* display;
  };
  // Rows follow the enumeration order. Stored names are the identifiers, such as ptBr, while text
  // forms use the underscore form, such as pt_BR.
  const Row rows[] = {
      {AppLocale::en, "en", "en", "English"},         {AppLocale::ar, "ar", "ar", "العربية"},
      {AppLocale::es, "es", "es", "Spanish"},         {AppLocale::fa, "fa", "fa", "فارسی"},
      {AppLocale::fr, "fr", "fr", "Français"},        {AppLocale::id, "id", "id", "Indonesian"},
      {AppLocale::ptBr, "ptBr", "pt_BR", "Portuguese (Brazil)"},
      {AppLocale::ru, "ru", "ru", "Русский"},         {AppLocale::tr, "tr", "tr", "Türkçe"},
      {AppLocale::zhCn, "zhCn", "zh_CN", "中文 (中国)"}, {AppLocale::zhTw, "zhTw", "zh_TW", "中文 (台湾)"},
  };
  // The size is asserted first, so indexing appLocaleInfos by the row index stays in range.
  ASSERT_EQ(appLocaleInfos().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.stored);
    EXPECT_EQ(appLocaleInfos()[i].locale, r.locale);  // enumeration order
    EXPECT_EQ(storedName(r.locale), QString::fromUtf8(r.stored));
    EXPECT_EQ(textForm(r.locale), QString::fromUtf8(r.form));
    EXPECT_EQ(localeName(r.locale), QString::fromUtf8(r.display));
    EXPECT_EQ(logText(r.locale), QStringLiteral("AppLocale.") + QString::fromUtf8(r.stored));
    // Every stored name maps back to its own locale.
    EXPECT_EQ(appLocaleFromStoredName(QString::fromUtf8(r.stored)), r.locale);
  }
}

TEST(AppLocale, StoredNameMatchIsExact) {
  // Only an exact stored name matches. Text forms, a case change, an empty string, a bare language
  // and a lower-cased identifier all give no value.
  for (const char* text : {"zh_CN", "pt_BR", "EN", "", "zh", "ptbr"})
    EXPECT_FALSE(appLocaleFromStoredName(QString::fromUtf8(text)).has_value()) << text;
}

TEST(AppLocale, SupportedLocalesCarryCountriesOnlyWhereTheLocaleHasOne) {
  const QList<QLocale> supported = AppLocaleUtils::supportedLocales();
  ASSERT_EQ(supported.size(), 11);
  const char* expected[] = {"en", "ar", "es", "fa", "fr", "id", "pt_BR", "ru", "tr", "zh_CN", "zh_TW"};
  for (int i = 0; i < supported.size(); ++i) {
    const QLocale& l = supported[i];
    QString name = QLocale::languageToCode(l.language());
    // Indices 6, 9 and 10 are pt_BR, zh_CN and zh_TW in the expected list, the only entries built
    // with a territory code.
    const bool withCountry = i == 6 || i == 9 || i == 10;
    if (withCountry) name += u'_' + QLocale::territoryToCode(l.territory());
    EXPECT_EQ(name, QString::fromLatin1(expected[i]));
  }
}

TEST(AppLocale, PersianFontOnlyForPersian) {
  EXPECT_EQ(fontFamilyFor(AppLocale::fa), QStringLiteral("Shabnam"));
  EXPECT_TRUE(fontFamilyFor(AppLocale::es).isEmpty());
  EXPECT_TRUE(fontFamilyFor(AppLocale::ar).isEmpty());
}

TEST(AppLocale, DeviceLocaleMatch) {
  struct Row {
    const char* tag;
    AppLocale expected;
  };
  // The rows show the matching: Chinese gives zhTw only for the TW territory and zhCn otherwise,
  // even for zh-Hant-HK. Portuguese with any territory gives ptBr. An unsupported language falls
  // back by territory, BR to ptBr, TW to zhTw and anything else to en. The tag "in" maps to id,
  // "C" maps to en, and an underscore separator is accepted.
  const Row rows[] = {
      {"zh-Hant-TW", AppLocale::zhTw}, {"zh-Hans-CN", AppLocale::zhCn}, {"zh-HK", AppLocale::zhCn},
      {"zh-TW", AppLocale::zhTw},      {"zh-Hant-HK", AppLocale::zhCn}, {"zh-Hans", AppLocale::zhCn},
      {"zh", AppLocale::zhCn},         {"pt-PT", AppLocale::ptBr},      {"pt-BR", AppLocale::ptBr},
      {"de-DE", AppLocale::en},        {"de-BR", AppLocale::ptBr},      {"ja-TW", AppLocale::zhTw},
      {"ru", AppLocale::ru},           {"in-ID", AppLocale::id},        {"en-GB", AppLocale::en},
      {"fr-CA", AppLocale::fr},        {"es", AppLocale::es},           {"de", AppLocale::en},
      {"fa-IR", AppLocale::fa},        {"ar-Arab-EG", AppLocale::ar},   {"C", AppLocale::en},
      {"pt_BR", AppLocale::ptBr},
  };
  for (const Row& r : rows)
    EXPECT_EQ(AppLocaleUtils::findDeviceLocale(DeviceLocale::parse(QString::fromLatin1(r.tag))), r.expected)
        << r.tag;
}

TEST(AppLocale, DeviceTagParts) {
  // A full tag splits into language, script and country in that order.
  const DeviceLocale d = DeviceLocale::parse(QStringLiteral("zh-Hant-TW"));
  EXPECT_EQ(d.language, QStringLiteral("zh"));
  EXPECT_EQ(d.script, QStringLiteral("Hant"));
  EXPECT_EQ(d.country, QStringLiteral("TW"));
  // A bare language leaves the script and country empty.
  const DeviceLocale bare = DeviceLocale::parse(QStringLiteral("ru"));
  EXPECT_TRUE(bare.script.isEmpty());
  EXPECT_TRUE(bare.country.isEmpty());
}

}  // namespace
}  // namespace vexmora
