#pragma once
// The push-token bridge: installs the channel handler, polls the native side for an APNs token
// (8 attempts, 2 s apart), keeps a received token in the keychain and triggers the push sync.
// Its "[PushSync]" lines are console diagnostics only.
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "core/push/method_channel.h"
#include "core/state/state_container.h"

namespace vexmora {

// The service client's push-information sync (SyncMobilePushInfoToCloud); set by its owner
// with container.set(...). Until then a sync fails with "override pushInfoSyncProvider".
struct PushInfoSync {
  std::function<QCoro::Task<void>(std::string trigger)> sync;
};
extern const ProviderKey<PushInfoSync> pushInfoSyncProvider;

class VexMoraJpushIosBootstrap {
 public:
  using Wait = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;
  static constexpr int maxPolls = 8;
  static constexpr std::chrono::milliseconds pollInterval{2000};

  explicit VexMoraJpushIosBootstrap(Wait wait = nullptr);

  // Returns once the handler is installed; the poll goes on in the background. Runs once.
  QCoro::Task<void> ensureStarted(StateContainer& container);
  bool started() const { return started_; }
  // Resolves when the background poll has ended (tests).
  QCoro::Task<void> pollFinished() const;

 private:
  QCoro::Task<void> ensureMacOsStarted(StateContainer& container);
  QCoro::Task<void> macOsPollForApnsToken(StateContainer& container);
  QCoro::Task<void> handleMacOsToken(StateContainer& container, boost::json::value arguments, std::string source);
  QCoro::Task<void> safeSync(StateContainer& container, std::string trigger);
  QCoro::Task<boost::json::value> onNativeCall(StateContainer& container, std::string method,
                                               boost::json::value arguments);

  Wait wait_;
  bool started_ = false;
  std::shared_ptr<struct PollState> poll_;
};

extern const ProviderKey<VexMoraJpushIosBootstrap> pushBridgeProvider;

// What the root view awaits after the first frame.
QCoro::Task<void> ensurePushBridgeStarted(StateContainer& container);

}  // namespace vexmora
