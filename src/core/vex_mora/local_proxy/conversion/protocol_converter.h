#pragma once
// Conversion between the OpenAI chat-completions and the Anthropic messages protocols, for the
// gateway's forwarding step. Entry points, in the order a request uses them:
//   ProtocolConverter::maybeConvert(body, inboundPath, provider, baseUrl)
//       -> nothing (forward body and path unchanged) or the converted body and upstream path;
//          throws ConversionError when a converter meets a field of the wrong type.
//   ProtocolConverter::detectInboundProtocol / upstreamProtocolForProvider, when there was no result.
//   ProviderAdapter::forRoute(...).applyAuthHeaders(...) and buildTargetUrl (provider_adapters.h).
//   convertResponseBody(body, inbound, upstream) for a whole answer: nothing means pass it through.
//   SseStreamConverter(inbound, upstream, newStreamId(inbound)).feed(bytes) / finish() for a stream.
//   summarizeConversion(anthropicBody, openaiBody) for the request-summary diagnostic line.
// The value-level functions over Boost.JSON are in anthropic_to_openai.h and openai_to_anthropic.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/vex_mora/local_proxy/conversion/api_protocol.h"
#include "core/vex_mora/local_proxy/conversion/conversion_error.h"
#include "core/vex_mora/local_proxy/conversion/provider_adapters.h"
#include "core/vex_mora/local_proxy/conversion/stream_conversion.h"

namespace vexmora::local_proxy {

struct ProtocolConversionResult {
  std::string body;          // compact UTF-8 JSON
  std::string upstreamPath;  // "/v1/chat/completions" or "/v1/messages"
  ApiProtocol inboundProtocol = ApiProtocol::openai;
  ApiProtocol upstreamProtocol = ApiProtocol::anthropic;

  bool operator==(const ProtocolConversionResult&) const = default;
};

struct ProtocolConverter {
  // From the request path without its query: a path ending in "/v1/messages" (any case) is
  // Anthropic, every other path OpenAI.
  static ApiProtocol detectInboundProtocol(std::string_view path);
  // Anthropic only for provider "claude" on the Anthropic API domain.
  static ApiProtocol upstreamProtocolForProvider(std::string_view provider, std::string_view baseUrl);

  // Nothing when the protocols agree or the body is not a UTF-8 JSON object.
  static std::optional<ProtocolConversionResult> maybeConvert(std::string_view body, std::string_view inboundPath,
                                                              std::string_view provider,
                                                              std::string_view targetBaseUrl);
  // The same with the protocols already known; `provider` is still needed for its reasoning settings.
  static std::optional<ProtocolConversionResult> maybeConvert(std::string_view body, ApiProtocol inbound,
                                                              ApiProtocol upstream, std::string_view provider);
};

// A whole upstream answer in the tool's protocol, as compact JSON; nothing when the protocols
// agree, the body is not a UTF-8 JSON object or the conversion fails (the caller then passes the
// upstream bytes through). `nowMillis` defaults to the system clock.
std::optional<std::string> convertResponseBody(std::string_view body, ApiProtocol inbound, ApiProtocol upstream,
                                               std::optional<std::int64_t> nowMillis = std::nullopt);

// The request summary of an Anthropic body and its OpenAI conversion, as compact JSON.
// Throws ConversionError when a body does not decode or its "messages" is of the wrong type.
std::string summarizeConversion(std::string_view anthropicBody, std::string_view openaiBody);

}  // namespace vexmora::local_proxy
