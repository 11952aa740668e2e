/*
 * Maps the app's locales to stored names, Qt locales, display names and text forms through one
 * fixed table. It also picks the app locale that best fits the device's language tag:
 * DeviceLocale::parse splits a tag into language, script and country, and findDeviceLocale matches
 * these against the table, falling back to English.
 */
#include "core/localization/app_locale.h"

#include <vector>

namespace vexmora {

const std::array<AppLocaleInfo, 11>& appLocaleInfos() {
  static const std::array<AppLocaleInfo, 11> infos{{
      {AppLocale::en, "en", "en", "", "English", "en"},
      {AppLocale::ar, "ar", "ar", "", "العربية", "ar"},
      {AppLocale::es, "es", "es", "", "Spanish", "es"},
      {AppLocale::fa, "fa", "fa", "", "فارسی", "fa"},
      {AppLocale::fr, "fr", "fr", "", "Français", "fr"},
      {AppLocale::id, "id", "id", "", "Indonesian", "id"},
      {AppLocale::ptBr, "ptBr", "pt", "BR", "Portuguese (Brazil)", "pt"},
      {AppLocale::ru, "ru", "ru", "", "Русский", "ru"},
      {AppLocale::tr, "tr", "tr", "", "Türkçe", "tr"},
      {AppLocale::zhCn, "zhCn", "zh", "CN", "中文 (中国)", "zh"},
      {AppLocale::zhTw, "zhTw", "zh", "TW", "中文 (台湾)", "zh"},
  }};
  return infos;
}

// The table is indexed by the enum's value, so its rows must stay in the same order as AppLocale's
// members.
const AppLocaleInfo& appLocaleInfo(AppLocale locale) { return appLocaleInfos()[static_cast<size_t>(locale)]; }

QString storedName(AppLocale locale) { return QString::fromLatin1(appLocaleInfo(locale).storedName); }

QString textForm(AppLocale locale) {
  const auto& info = appLocaleInfo(locale);
  QString form = QString::fromLatin1(info.languageCode);
  // An empty country code adds nothing: ptBr gives "pt_BR", while fa gives "fa".
  if (*info.countryCode) form += u'_' + QString::fromLatin1(info.countryCode);
  return form;
}

QString localeName(AppLocale locale) { return QString::fromUtf8(appLocaleInfo(locale).displayName); }

QString logText(AppLocale locale) { return QStringLiteral("AppLocale.") + storedName(locale); }

std::optional<AppLocale> appLocaleFromStoredName(const QString& name) {
  for (const auto& info : appLocaleInfos())
    if (name == QLatin1String(info.storedName)) return info.locale;
  return std::nullopt;
}

QString fontFamilyFor(AppLocale locale) {
  return locale == AppLocale::fa ? QStringLiteral("Shabnam") : QString();
}

DeviceLocale DeviceLocale::parse(const QString& tag) {
  // Underscores and hyphens both separate parts. "zh_Hant_TW" gives language "zh", script "Hant"
  // and country "TW"; "es-419" gives country "419"; "C" and "POSIX" give no language.
  const QStringList parts = QString(tag).replace(u'_', u'-').split(u'-', Qt::SkipEmptyParts);
  DeviceLocale device;
  device.language = parts.value(0).toLower();
  if (device.language == u"c" || device.language == u"posix") device.language.clear();
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString& p = parts[i];
    // A four-letter part counts as a script only if it comes before the country; each field is set
    // at most once, so later parts of the same kind are ignored.
    if (p.size() == 4 && device.script.isEmpty() && device.country.isEmpty())
      device.script = p;
    else if ((p.size() == 2 || (p.size() == 3 && p[0].isDigit())) && device.country.isEmpty())
      device.country = p.toUpper();
  }
  return device;
}

DeviceLocale DeviceLocale::system() {
  const QStringList preferred = QLocale::system().uiLanguages();
  return parse(preferred.isEmpty() ? QLocale::system().bcp47Name() : preferred.first());
}

QLocale AppLocaleUtils::toQLocale(AppLocale locale) {
  const auto& info = appLocaleInfo(locale);
  const QLocale::Language language = QLocale::codeToLanguage(QString::fromLatin1(info.languageCode));
  if (!*info.countryCode) return QLocale(language);
  return QLocale(language, QLocale::codeToTerritory(QString::fromLatin1(info.countryCode)));
}

QList<QLocale> AppLocaleUtils::supportedLocales() {
  QList<QLocale> list;
  for (const auto& info : appLocaleInfos()) list << toQLocale(info.locale);
  return list;
}

AppLocale AppLocaleUtils::findDeviceLocale(const DeviceLocale& device) {
  QString language = device.language.toLower();
  if (language == u"in") language = QStringLiteral("id");  // legacy code of Indonesian
  const QString country = device.country.toUpper();

  // An exact language and country match is tried only when there is no script; "en-US" finds no
  // exact row and falls through to the single English row.
  if (device.script.isEmpty()) {
    for (const auto& info : appLocaleInfos())
      if (language == QLatin1String(info.languageCode) && country == QLatin1String(info.countryCode))
        return info.locale;
  }
  std::vector<const AppLocaleInfo*> sameLanguage;
  for (const auto& info : appLocaleInfos())
    if (language == QLatin1String(info.languageCode)) sameLanguage.push_back(&info);
  // A language that has one row wins whatever the country is: "pt-PT" gives ptBr.
  if (sameLanguage.size() == 1) return sameLanguage.front()->locale;
  // For an unknown language, the country alone may pick a row ("xx-BR" gives ptBr); otherwise the
  // result is English.
  if (sameLanguage.empty()) {
    if (country.isEmpty()) return AppLocale::en;
    for (const auto& info : appLocaleInfos())
      if (country == QLatin1String(info.countryCode)) return info.locale;
    return AppLocale::en;
  }
  if (!country.isEmpty())
    for (const auto* info : sameLanguage)
      if (country == QLatin1String(info->countryCode)) return info->locale;
  // When several rows share the language (Chinese), the country picks one ("zh-Hant-TW" gives
  // zhTw); otherwise the first row, zhCn, is used.
  return sameLanguage.front()->locale;
}

}  // namespace vexmora
