#pragma once
// The eleven display languages, in the order of every list of locales (supported locales,
// language picker, device match). `en` is the base: its table is complete and every other
// table falls back to it key by key.
#include <QList>
#include <QLocale>
#include <QString>

#include <array>
#include <optional>

namespace vexmora {

enum class AppLocale { en, ar, es, fa, fr, id, ptBr, ru, tr, zhCn, zhTw };

struct AppLocaleInfo {
  AppLocale locale;
  const char* storedName;      // enumeration name, the form kept in the "locale" preference
  const char* languageCode;
  const char* countryCode;     // empty when none
  const char* displayName;     // UTF-8
  const char* pluralLanguage;  // language whose plural rule the locale's table uses
};

const std::array<AppLocaleInfo, 11>& appLocaleInfos();
const AppLocaleInfo& appLocaleInfo(AppLocale locale);

QString storedName(AppLocale locale);
// Language code, then "_" and the country code when there is one ("pt_BR").
QString textForm(AppLocale locale);
// The name shown in the language picker (three of them in English: es, id, ptBr).
QString localeName(AppLocale locale);
// How log lines show a locale: "AppLocale.ptBr".
QString logText(AppLocale locale);
// Exact, case-sensitive match of the stored form.
std::optional<AppLocale> appLocaleFromStoredName(const QString& name);
// While the locale is fa the theme uses "Shabnam"; an empty family keeps the platform font.
QString fontFamilyFor(AppLocale locale);

// A device locale in its parts; codes as the platform reports them.
struct DeviceLocale {
  QString language;
  QString script;   // empty when none
  QString country;  // empty when none
  // A language tag such as "zh-Hant-TW", "pt_BR" or "ru".
  static DeviceLocale parse(const QString& tag);
  // The platform's first preferred locale.
  static DeviceLocale system();
};

struct AppLocaleUtils {
  static constexpr AppLocale baseLocale = AppLocale::en;
  // The eleven locales as platform locales, in enumeration order.
  static QList<QLocale> supportedLocales();
  static QLocale toQLocale(AppLocale locale);
  static AppLocale findDeviceLocale(const DeviceLocale& device);
  static AppLocale findDeviceLocale() { return findDeviceLocale(DeviceLocale::system()); }
};

}  // namespace vexmora
