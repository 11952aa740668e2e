#pragma once
// Checks a fresh detection result against what was meant to be written: the endpoint and the
// user's current service key (of which detection only keeps a masked suffix).
#include <optional>
#include <string>
#include <string_view>

#include "core/vex_mora/tool_config/tool_definition.h"

namespace vexmora::tool_config {

struct VexMoraBindingVerification {
  bool endpointMatches = false;
  bool keyMatches = false;

  bool operator==(const VexMoraBindingVerification&) const = default;
};

// Nothing to verify.
inline constexpr VexMoraBindingVerification kVexMoraBindingNothingToVerify{false, false};

VexMoraBindingVerification verifyVexMoraToolBindingOnDisk(std::string_view serviceKey,
                                                          std::string_view expectedEndpoint,
                                                          const ToolConfigResult& result);

// Same scheme, host (localhost is 127.0.0.1; "www." ignored on the service's own domains),
// effective port and path (a trailing "/api/v1" or "/v1" ignored); texts that are no URLs
// are compared without trailing slashes and case.
bool endpointsMatchVexMoraTarget(std::string_view found, std::string_view expected);

// Whether a masked suffix found on disk belongs to the current key.
bool keySuffixMatches(const std::optional<std::string>& expectedSuffix, const std::optional<std::string>& foundSuffix,
                      std::string_view fullKey);

}  // namespace vexmora::tool_config
