#pragma once
// The push-registration channel. Linux has no push service, so its native side answers as a
// shell that has no token: the registration state holds no "pendingToken" and never will.
#include "core/push/method_channel.h"
#include "core/state/state_container.h"

namespace vexmora {

inline constexpr char kApplePushChannelName[] = "com.qorvels.hub/apple_push";

class LinuxApplePushChannel : public MethodChannel {
 public:
  std::string name() const override { return kApplePushChannelName; }
  QCoro::Task<boost::json::value> invokeMethod(std::string method, boost::json::value arguments) override;
  void setMethodCallHandler(Handler handler) override { handler_ = std::move(handler); }

 private:
  Handler handler_;  // kept: nothing on this platform calls it
};

extern const ProviderKey<MethodChannel> applePushChannelProvider;

}  // namespace vexmora
