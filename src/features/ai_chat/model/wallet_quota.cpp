#include "features/ai_chat/model/wallet_quota.h"

#include <algorithm>

namespace vexmora::ai_chat {

double AiChatWalletQuotaSnapshot::usedFraction() const {
  // In doubles: two large balances must not overflow into a negative sum.
  const double total = static_cast<double>(quota) + static_cast<double>(usedQuota);
  if (total < 1) return 1.0;
  return std::clamp(static_cast<double>(usedQuota) / total, 0.0, 1.0);
}

}  // namespace vexmora::ai_chat
