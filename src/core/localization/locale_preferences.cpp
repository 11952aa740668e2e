/*
 * Keeps the app's current locale and the text table built for it. LocalePreferences decides the
 * locale from the stored "locale" entry or from the device, and emits localeChanged only when the
 * value really changes. TranslationsNotifier listens to that signal, starts one shared build per
 * change, and publishes a result only while no later change has started. The providers wire both
 * objects into the state container. loadTranslations is the start-up step that awaits the first
 * table.
 */
#include "core/localization/locale_preferences.h"

#include <QPointer>

namespace vexmora {

LocalePreferences::LocalePreferences(std::shared_ptr<LocaleStore> store, std::function<DeviceLocale()> deviceLocale)
    : AppLogger("LocalePreferences"), store_(std::move(store)), deviceLocale_(std::move(deviceLocale)) {
  locale_ = initialLocale();
}

AppLocale LocalePreferences::initialLocale() const {
  const std::optional<QString> stored = store_->readLocale();
  // No stored value means the user never picked a language, so the device locale is matched
  // through the injected deviceLocale_ callback.
  if (!stored) return AppLocaleUtils::findDeviceLocale(deviceLocale_());
  // The stored text "zh" is accepted as zhCn, because the exact-name lookup below would not match
  // it.
  if (*stored == u"zh") return AppLocale::zhCn;
  if (auto locale = appLocaleFromStoredName(*stored)) return *locale;
  // Any other unknown stored text is logged and falls back to en. The stored entry itself is left
  // unchanged.
  loggy().error("error setting locale: [" + stored->toStdString() + "]",
                "no AppLocale is named \"" + stored->toStdString() + "\"");
  return AppLocale::en;
}

void LocalePreferences::setLocale(AppLocale locale) {
  // An unchanged locale emits nothing, so TranslationsNotifier rebuilds only on a real change.
  if (locale == locale_) return;
  locale_ = locale;
  Q_EMIT localeChanged(locale);
}

void LocalePreferences::reload(std::shared_ptr<LocaleStore> store) {
  store_ = std::move(store);
  // Going through setLocale means a replaced store that holds the same locale causes no signal and
  // no rebuild.
  setLocale(initialLocale());
}

QCoro::Task<void> LocalePreferences::changeLocale(AppLocale locale) {
  setLocale(locale);
  // A local copy of the shared pointer keeps this store alive for the whole write, even if reload
  // replaces store_ meanwhile.
  auto store = store_;
  co_await store->writeLocale(storedName(locale));
}

const ProviderKey<LocalePreferences> localePreferencesProvider{
    "localePreferencesProvider",
    [](StateContainer& c) {
      auto preferences = std::make_shared<LocalePreferences>(c.read(localeStoreProvider));
      // Replacing either the locale store or the preference store decides the locale again. Using
      // preferences as the context object ends the connection when the preferences object is
      // destroyed.
      QObject::connect(c.notifier(), &StateContainerSignals::providerUpdated, preferences.get(),
                       [&c, p = preferences.get()](const QString& name) {
                         if (name == u"localeStoreProvider" || name == u"sharedPreferencesProvider")
                           p->reload(c.read(localeStoreProvider));
                       });
      return preferences;
    },
    false, [](const LocalePreferences& p) { return logText(p.locale()).toStdString(); }};

// ---- translations ----

TranslationsNotifier::TranslationsNotifier(std::shared_ptr<LocalePreferences> preferences,
                                           std::shared_ptr<TextTableSource> source)
    : preferences_(std::move(preferences)), source_(std::move(source)) {
  connect(preferences_.get(), &LocalePreferences::localeChanged, this, &TranslationsNotifier::rebuild);
  rebuild(preferences_->locale());
}

void TranslationsNotifier::rebuild(AppLocale locale) {
  // Each rebuild gets a new number, which finish compares. For en→fa→ru in quick succession, fa's
  // build (generation 2) finishing after ru's began (3) is dropped.
  const quint64 generation = ++generation_;
  // Replacing pending_ makes ready() wait on the build for the latest locale.
  pending_ = SharedTask<std::shared_ptr<const Translations>>::start(buildTranslations(locale, *source_));
  // A QPointer lets finish detect that the notifier was destroyed while the build was awaited.
  finish(QPointer<TranslationsNotifier>(this), generation, pending_);
}

QCoro::Task<void> TranslationsNotifier::finish(QPointer<TranslationsNotifier> self, quint64 generation,
                                               SharedTask<std::shared_ptr<const Translations>> task) {
  try {
    auto table = co_await task.wait();
    if (!self || generation != self->generation_) co_return;  // a newer locale won
    self->current_ = std::move(table);
    Q_EMIT self->translationsChanged();
  } catch (const std::exception& e) {
    // Only the latest build's failure is reported. current_ keeps the previous table in that case.
    if (self && generation == self->generation_) Q_EMIT self->buildFailed(QString::fromUtf8(e.what()));
  }
}

QCoro::Task<std::shared_ptr<const Translations>> TranslationsNotifier::ready() const {
  // Copying pending_ pins the build that was latest at call time, so a later rebuild does not
  // change what this call awaits.
  auto task = pending_;
  co_return co_await task.wait();
}

const ProviderKey<TranslationsNotifier> translationsProvider{
    "translationsProvider", [](StateContainer& c) {
      return std::make_shared<TranslationsNotifier>(c.read(localePreferencesProvider), c.read(textTableSourceProvider));
    }};

QCoro::Task<void> loadTranslations(StateContainer& container) {
  // Reading the provider constructs the notifier, whose constructor starts the first build.
  // Awaiting it passes any build error on to start-up.
  auto notifier = container.read(translationsProvider);
  co_await notifier->ready();
}

}  // namespace vexmora
