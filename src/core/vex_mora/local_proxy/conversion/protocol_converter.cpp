/*
 * Decides whether a request and its answer must be translated between the OpenAI chat-completions
 * and Anthropic messages protocols, and performs the whole-body translation. A request enters
 * through maybeConvert, which derives both protocols from the path, provider and base URL. It then
 * hands the parsed object to the value-level converter for that direction and picks the upstream
 * path. The answer returns through convertResponseBody with the same protocol pair. Every entry
 * point decodes through decodeObject, so a body that is not a UTF-8 JSON object is never
 * converted.
 */
#include "core/vex_mora/local_proxy/conversion/protocol_converter.h"

#include <boost/json/parse.hpp>

#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/conversion/anthropic_to_openai.h"
#include "core/vex_mora/local_proxy/conversion/json_support.h"
#include "core/vex_mora/local_proxy/conversion/openai_to_anthropic.h"

namespace vexmora::local_proxy {

using namespace detail;

namespace {

// A strict UTF-8 JSON object, or nothing. Tool schemas can nest deeper than the parser's
// default limit of 32 levels.
std::optional<bj::value> decodeObject(std::string_view body) {
  // UTF-8 is checked before parsing, so invalid bytes give nothing instead of reaching the parser.
  if (!isValidUtf8(body)) return std::nullopt;
  bj::parse_options options;
  // Input nested deeper than 256 levels makes the parse fail with an error code, and the result is
  // nothing.
  options.max_depth = 256;
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec, {}, options);
  // Arrays, strings and numbers are rejected, because every caller goes on to call get_object.
  if (ec || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

ApiProtocol ProtocolConverter::detectInboundProtocol(std::string_view path) {
  // Lower-casing lets "/V1/Messages" match. "/proxy/v1/messages" is Anthropic, but
  // "/v1/messages/count" is OpenAI because the suffix must end the path.
  std::string lower = toLowerAscii(path);
  constexpr std::string_view suffix = "/v1/messages";
  // The size test runs first, so compare is never given a start position past the end of a shorter
  // path.
  return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0
             ? ApiProtocol::anthropic
             : ApiProtocol::openai;
}

ApiProtocol ProtocolConverter::upstreamProtocolForProvider(std::string_view provider, std::string_view baseUrl) {
  // Both tests are required: provider "claude" behind a base URL without the Anthropic domain
  // stays OpenAI.
  return toLowerAscii(provider) == "claude" && toLowerAscii(baseUrl).find(kAnthropicDomain) != std::string::npos
             ? ApiProtocol::anthropic
             : ApiProtocol::openai;
}

std::optional<ProtocolConversionResult> ProtocolConverter::maybeConvert(std::string_view body,
                                                                        std::string_view inboundPath,
                                                                        std::string_view provider,
                                                                        std::string_view targetBaseUrl) {
  return maybeConvert(body, detectInboundProtocol(inboundPath), upstreamProtocolForProvider(provider, targetBaseUrl),
                      provider);
}

std::optional<ProtocolConversionResult> ProtocolConverter::maybeConvert(std::string_view body, ApiProtocol inbound,
                                                                        ApiProtocol upstream,
                                                                        std::string_view provider) {
  // Equal protocols return before any parsing, and the caller forwards body and path unchanged.
  if (inbound == upstream) return std::nullopt;
  auto request = decodeObject(body);
  // An undecodable body is also forwarded unchanged, even when the protocols differ.
  if (!request) return std::nullopt;
  ProtocolConversionResult result;
  result.inboundProtocol = inbound;
  result.upstreamProtocol = upstream;
  // An Anthropic client means an OpenAI upstream. A ConversionError from either converter
  // propagates to the caller here, unlike in convertResponseBody.
  if (inbound == ApiProtocol::anthropic) {
    result.body = json::write(convertAnthropicRequestToOpenAI(request->get_object(), provider));
    result.upstreamPath = "/v1/chat/completions";
  } else {
    result.body = json::write(convertOpenAIRequestToAnthropic(request->get_object()));
    result.upstreamPath = "/v1/messages";
  }
  return result;
}

std::optional<std::string> convertResponseBody(std::string_view body, ApiProtocol inbound, ApiProtocol upstream,
                                               std::optional<std::int64_t> now) {
  if (inbound == upstream) return std::nullopt;
  auto answer = decodeObject(body);
  if (!answer) return std::nullopt;
  // One timestamp serves both the fallback id and "created". Passing `now` makes the output
  // repeatable.
  const std::int64_t ms = now ? *now : nowMillis();
  // Only ConversionError is turned into nothing, which makes the caller pass the upstream bytes
  // through; other exceptions propagate.
  try {
    // An Anthropic client means the upstream answered in OpenAI form, so that answer is converted
    // back to Anthropic.
    return json::write(inbound == ApiProtocol::anthropic
                           ? convertOpenAIResponseToAnthropic(answer->get_object(), ms)
                           : convertAnthropicResponseToOpenAI(answer->get_object(), ms));
  } catch (const ConversionError&) {
    return std::nullopt;
  }
}

std::string summarizeConversion(std::string_view anthropicBody, std::string_view openaiBody) {
  auto anthropic = decodeObject(anthropicBody);
  auto openai = decodeObject(openaiBody);
  // Unlike the other entry points, an undecodable body throws here instead of giving nothing.
  if (!anthropic || !openai) throw ConversionError("request body is not a JSON object");
  return json::write(summarizeAnthropicToOpenAiConversion(anthropic->get_object(), openai->get_object()));
}

}  // namespace vexmora::local_proxy
