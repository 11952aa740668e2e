/*
 * Reads a locale's text table from its data files once and caches it under a mutex, so concurrent
 * first loads of one locale parse only once. Translations for any other locale are built with the
 * English base table as fallback.
 */
#include "core/localization/table_source.h"

#include <QFile>

namespace vexmora {

namespace {

std::optional<QByteArray> readFile(const QString& path) {
  QFile file(path);
  // An unopenable file gives no value. An empty file gives an empty byte array instead.
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

}  // namespace

std::shared_ptr<const TextTable> TextTableSource::load(AppLocale locale) {
  std::lock_guard lock(mutex_);
  // Only successful loads are cached, so a missing file throws again on each attempt.
  if (auto it = loaded_.find(locale); it != loaded_.end()) return it->second;
  // For ptBr with the default folder this is ":/l10n/pt_BR".
  const QString stem = folder_ + u'/' + textForm(locale);
  const std::optional<QByteArray> main = readFile(stem + QStringLiteral(".json"));
  if (!main) throw TextTableError("no text table for " + logText(locale).toStdString() + " at " + stem.toStdString());
  // A missing authored file becomes empty data, which TextTable::parse treats as having no
  // authored entries.
  const QByteArray authored = readFile(stem + QStringLiteral(".authored.json")).value_or(QByteArray());
  // Only the base table requires every authored key to be placed by a null in the main file.
  auto table = TextTable::parse(std::string_view(main->constData(), static_cast<size_t>(main->size())),
                                std::string_view(authored.constData(), static_cast<size_t>(authored.size())),
                                QString::fromLatin1(appLocaleInfo(locale).pluralLanguage),
                                locale == AppLocaleUtils::baseLocale);
  loaded_.emplace(locale, table);
  return table;
}

QCoro::Task<std::shared_ptr<const Translations>> buildTranslations(AppLocale locale, TextTableSource& source) {
  // The base table is loaded for every locale, so a broken en table makes every build fail.
  auto base = source.load(AppLocaleUtils::baseLocale);
  if (locale == AppLocaleUtils::baseLocale) co_return Translations::create(locale, base);
  co_return Translations::create(locale, source.load(locale), base);
}

const ProviderKey<TextTableSource> textTableSourceProvider{
    "textTableSourceProvider", [](StateContainer&) { return std::make_shared<TextTableSource>(); }};

}  // namespace vexmora
