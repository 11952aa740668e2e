/*
 * Plays haptic impacts through a performer unless the preference has turned them off.
 */
#include "core/platform/services/haptic_service.h"

#include "core/preferences/preferences.h"

namespace vexmora {

// An absent key, or one holding another kind, counts as on; a null performer becomes a no-op so
// impact can always call it.
HapticService::HapticService(std::shared_ptr<PreferenceStore> store, Performer performer)
    : enabled_(store->getBool(QString::fromLatin1(preference_keys::hapticFeedback)).value_or(true)),
      performer_(performer ? std::move(performer) : Performer([](HapticImpact) {})) {}

QCoro::Task<void> HapticService::impact(HapticImpact strength) {
  if (enabled_) performer_(strength);
  co_return;
}

const ProviderKey<HapticService> hapticServiceProvider{
    "hapticServiceProvider",
    [](StateContainer& c) { return std::make_shared<HapticService>(c.read(sharedPreferencesProvider)); }, false,
    [](const HapticService& h) { return std::string(h.state() ? "true" : "false"); }};

}  // namespace vexmora
