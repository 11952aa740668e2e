#pragma once
// Where the locale tables come from: one data file per locale in a folder (the compiled-in
// resources ":/l10n" in the app), read the first time a locale is built and kept afterwards.
#include <QCoro/QCoroTask>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

#include "core/localization/app_locale.h"
#include "core/localization/text_table.h"
#include "core/localization/translations.h"
#include "core/state/state_container.h"

namespace vexmora {

class TextTableSource {
 public:
  explicit TextTableSource(QString folder = QStringLiteral(":/l10n")) : folder_(std::move(folder)) {}

  // "<folder>/<text form>.json" merged with "<text form>.authored.json" when present. Throws
  // TextTableError when the file is missing or malformed.
  std::shared_ptr<const TextTable> load(AppLocale locale);
  const QString& folder() const { return folder_; }

 private:
  QString folder_;
  std::mutex mutex_;
  std::map<AppLocale, std::shared_ptr<const TextTable>> loaded_;
};

// A new table for the locale: English at once, any other locale after its data is loaded.
QCoro::Task<std::shared_ptr<const Translations>> buildTranslations(AppLocale locale, TextTableSource& source);

// The compiled-in tables.
extern const ProviderKey<TextTableSource> textTableSourceProvider;

}  // namespace vexmora
