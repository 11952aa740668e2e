#pragma once
// The current locale and the text table built for it.
//
//   auto prefs = container.read(localePreferencesProvider);
//   prefs->locale();                          // AppLocale, decided at first read
//   co_await prefs->changeLocale(AppLocale::fa);   // takes effect at once, then persists "locale"
//   auto t = container.read(translationsProvider)->current();   // Translations of the locale
//   co_await loadTranslations(container);     // start-up step "translations"
#include <QObject>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/shared_task.h"
#include "core/localization/app_locale.h"
#include "core/localization/table_source.h"
#include "core/localization/translations.h"
#include "core/logger/logger.h"
#include "core/state/state_container.h"

namespace vexmora {

// Persistence of the chosen locale: the text entry "locale" of the preference store.
class LocaleStore {
 public:
  virtual ~LocaleStore() = default;
  // Absent until the user first picks a language. Throws when the store is not loaded.
  virtual std::optional<QString> readLocale() const = 0;
  virtual QCoro::Task<void> writeLocale(QString storedName) = 0;
};

// The app's LocaleStore: the entry "locale" of the store in sharedPreferencesProvider.
extern const ProviderKey<LocaleStore> localeStoreProvider;

class LocalePreferences : public QObject, public logging::AppLogger {
  Q_OBJECT
 public:
  explicit LocalePreferences(std::shared_ptr<LocaleStore> store,
                             std::function<DeviceLocale()> deviceLocale = &DeviceLocale::system);

  AppLocale locale() const { return locale_; }
  // Sets the locale before its first suspension, then writes "locale"; a failed write reaches
  // the caller while the new locale stays in effect for this run.
  QCoro::Task<void> changeLocale(AppLocale locale);
  // Decides the locale again from a replaced store.
  void reload(std::shared_ptr<LocaleStore> store);

 Q_SIGNALS:
  void localeChanged(vexmora::AppLocale locale);

 private:
  AppLocale initialLocale() const;
  void setLocale(AppLocale locale);

  std::shared_ptr<LocaleStore> store_;
  std::function<DeviceLocale()> deviceLocale_;
  AppLocale locale_ = AppLocale::en;
};

extern const ProviderKey<LocalePreferences> localePreferencesProvider;

// Holds the table of the current locale and builds a new one whenever the locale changes.
class TranslationsNotifier : public QObject {
  Q_OBJECT
 public:
  TranslationsNotifier(std::shared_ptr<LocalePreferences> preferences, std::shared_ptr<TextTableSource> source);

  // Null until the first table is built (start-up awaits it, so screens always see one).
  std::shared_ptr<const Translations> current() const { return current_; }
  // The table being built for the latest locale; throws what the build threw.
  QCoro::Task<std::shared_ptr<const Translations>> ready() const;

 Q_SIGNALS:
  void translationsChanged();
  void buildFailed(const QString& message);

 private:
  void rebuild(AppLocale locale);
  static QCoro::Task<void> finish(QPointer<TranslationsNotifier> self, quint64 generation,
                                  SharedTask<std::shared_ptr<const Translations>> task);

  std::shared_ptr<LocalePreferences> preferences_;
  std::shared_ptr<TextTableSource> source_;
  std::shared_ptr<const Translations> current_;
  SharedTask<std::shared_ptr<const Translations>> pending_;
  quint64 generation_ = 0;
};

extern const ProviderKey<TranslationsNotifier> translationsProvider;

// The start-up step "translations": decides the locale and awaits its table.
QCoro::Task<void> loadTranslations(StateContainer& container);

}  // namespace vexmora
