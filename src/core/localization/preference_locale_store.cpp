#include "core/localization/locale_preferences.h"
#include "core/preferences/preference_store.h"

namespace vexmora {

namespace {

const QString kLocaleKey = QStringLiteral("locale");

// Reads the process's store on every call, so a replaced store is seen at once.
class PreferenceLocaleStore final : public LocaleStore {
 public:
  explicit PreferenceLocaleStore(StateContainer& container) : container_(container) {}
  std::optional<QString> readLocale() const override {
    return container_.read(sharedPreferencesProvider)->getString(kLocaleKey);
  }
  QCoro::Task<void> writeLocale(QString storedName) override {
    auto store = container_.read(sharedPreferencesProvider);
    co_await store->setString(kLocaleKey, storedName);
  }

 private:
  StateContainer& container_;
};

}  // namespace

const ProviderKey<LocaleStore> localeStoreProvider{
    "localeStoreProvider", [](StateContainer& c) { return std::make_shared<PreferenceLocaleStore>(c); }};

}  // namespace vexmora
