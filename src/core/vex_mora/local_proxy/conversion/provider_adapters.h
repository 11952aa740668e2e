#pragma once
// Upstream adapters: the credential and protocol headers of a route, and the upstream URL.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/vex_mora/local_proxy/conversion/api_protocol.h"

namespace vexmora::local_proxy {

// Registrable domain of the Anthropic API host; a base URL holding it marks a native upstream.
inline constexpr std::string_view kAnthropicDomain = "anthropic.com";

// Sets one header on the outgoing request, replacing any value of that name.
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;
// One inbound request header by its lower-case name (matched without regard to case), or nothing.
using HeaderLookup = std::function<std::optional<std::string>(std::string_view name)>;

class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;
  virtual void applyAuthHeaders(const HeaderSetter& set, std::string_view apiKey,
                                const HeaderLookup& inbound) const = 0;
  // Shared instances; the adapters hold no state.
  static const ProviderAdapter& forRoute(std::string_view provider, std::string_view baseUrl,
                                         ApiProtocol upstreamProtocol);
};

// Every OpenAI-style upstream, the service's own relay included: "Authorization: Bearer <key>".
class UnifiedOpenAIAdapter final : public ProviderAdapter {
 public:
  void applyAuthHeaders(const HeaderSetter& set, std::string_view apiKey, const HeaderLookup& inbound) const override;
  static const UnifiedOpenAIAdapter& instance();
};

// A native Anthropic upstream: "x-api-key", "anthropic-version", "anthropic-beta", "content-type".
class ClaudeNativeAdapter final : public ProviderAdapter {
 public:
  void applyAuthHeaders(const HeaderSetter& set, std::string_view apiKey, const HeaderLookup& inbound) const override;
  static const ClaudeNativeAdapter& instance();
};

class InvalidTargetUrl : public std::invalid_argument {
 public:
  explicit InvalidTargetUrl(const std::string& url) : std::invalid_argument("Invalid upstream URL: " + url) {}
};

// The absolute upstream URL for a base URL and a request path (without query): a base path that
// the request path repeats is not doubled, and a base with its own API version (v2, v4, ...)
// drops the request's leading /v1. Throws InvalidTargetUrl when the result is no absolute URL.
std::string buildTargetUrl(std::string_view baseUrl, std::string_view path);

}  // namespace vexmora::local_proxy
