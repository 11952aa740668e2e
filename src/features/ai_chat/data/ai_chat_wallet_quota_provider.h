#pragma once
// The wallet quota snapshot of the signed-in user: none whenever the status or the user read
// fails or answers in another shape.
//
//   auto quota = container.read(AiChatWalletQuotaSnapshotProvider);
//   std::optional<AiChatWalletQuotaSnapshot> s = co_await quota->value();
#include <QObject>

#include <cstdint>
#include <optional>

#include <boost/json/fwd.hpp>

#include <QCoro/QCoroTask>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "features/ai_chat/model/wallet_quota.h"

namespace vexmora::ai_chat {

// An integer unchanged; another number rounded (halves away from zero); anything else parsed
// from its text, 0 when that fails. Throws std::range_error for a non-finite number.
std::int64_t parseQuotaInt(const boost::json::value* value);

// Computes on first read and again after invalidate().
class AiChatWalletQuotaSource : public QObject {
  Q_OBJECT
 public:
  explicit AiChatWalletQuotaSource(StateContainer& container) : container_(container) {}

  QCoro::Task<std::optional<AiChatWalletQuotaSnapshot>> value();
  void invalidate();

 Q_SIGNALS:
  void changed();

 private:
  StateContainer& container_;
  SharedTask<std::optional<AiChatWalletQuotaSnapshot>> current_;
};

// Auto-dispose: a screen that watches it anew reads a new snapshot.
extern const ProviderKey<AiChatWalletQuotaSource> AiChatWalletQuotaSnapshotProvider;

}  // namespace vexmora::ai_chat
