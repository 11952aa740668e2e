#pragma once
// The user's remaining and used quota, as the insufficient-quota hint shows it.
#include <cstdint>

namespace vexmora::ai_chat {

struct AiChatWalletQuotaSnapshot {
  std::int64_t quota = 0;      // remaining balance in quota units
  std::int64_t usedQuota = 0;

  bool operator==(const AiChatWalletQuotaSnapshot&) const = default;

  // Share of the quota used, 0 to 1; 1 when nothing is left to share (a sum below 1).
  double usedFraction() const;
};

}  // namespace vexmora::ai_chat
