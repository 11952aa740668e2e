#pragma once
// Token usage of one forwarded exchange, read from the last bytes of the upstream's answer, in
// the upstream's own protocol (event streams and whole bodies of both protocols).
#include <cstdint>
#include <string_view>

namespace vexmora::local_proxy {

struct LocalProxyUsage {
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  bool operator==(const LocalProxyUsage&) const = default;
};

// The usage with the largest total wins (the last of equal totals); (0, 0) when none is found.
LocalProxyUsage parseLocalProxyUsageFromTail(std::string_view text);

}  // namespace vexmora::local_proxy
