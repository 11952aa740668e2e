#pragma once
// The screen hook for shake gestures. Desktops do not shake: the hook keeps the screen's
// latest action and the last shake's time, and its effect never fires.
#include <QDateTime>

#include <chrono>
#include <functional>
#include <optional>

namespace vexmora {

class UseShakeDetector {
 public:
  static constexpr std::chrono::seconds interval{2};

  // Called on every build of the screen with the action to run on a shake.
  void use(std::function<void()> action) { action_ = std::move(action); }
  const std::optional<QDateTime>& lastShake() const { return lastShake_; }

 private:
  std::function<void()> action_;
  std::optional<QDateTime> lastShake_;
};

}  // namespace vexmora
