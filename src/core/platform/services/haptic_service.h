#pragma once
// Haptic feedback gated by "haptic_feedback" (absent means on). Desktops have no haptic
// engine, so the Linux performer does nothing; callers call it all the same.
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "core/state/state_container.h"

namespace vexmora {

class PreferenceStore;

enum class HapticImpact { light, medium, heavy };

class HapticService {
 public:
  using Performer = std::function<void(HapticImpact)>;
  // The state is read once, here.
  explicit HapticService(std::shared_ptr<PreferenceStore> store, Performer performer = nullptr);

  bool state() const { return enabled_; }
  QCoro::Task<void> lightImpact() { return impact(HapticImpact::light); }
  QCoro::Task<void> mediumImpact() { return impact(HapticImpact::medium); }
  QCoro::Task<void> heavyImpact() { return impact(HapticImpact::heavy); }

 private:
  QCoro::Task<void> impact(HapticImpact strength);
  bool enabled_;
  Performer performer_;
};

extern const ProviderKey<HapticService> hapticServiceProvider;

}  // namespace vexmora
