#pragma once
// The tool speaks Anthropic messages, the upstream OpenAI chat completions: the request goes up
// converted, the answer comes back converted. The stream converter is in stream_conversion.h.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/vex_mora/local_proxy/conversion/conversion_error.h"

namespace vexmora::local_proxy {

// Throws ConversionError on a field of an unexpected type. `provider` is the route's provider
// key ("openrouter" receives the reasoning settings).
boost::json::object convertAnthropicRequestToOpenAI(const boost::json::object& request,
                                                    std::string_view provider);

// `nowMillis` names the message when the upstream gave no id. Throws ConversionError.
boost::json::object convertOpenAIResponseToAnthropic(const boost::json::object& upstream,
                                                     std::int64_t nowMillis);
boost::json::object convertOpenAIResponseToAnthropic(const boost::json::object& upstream);

// Nothing when given nothing. Throws ConversionError on a token count that is not a number.
std::optional<boost::json::object> anthropicUsageFromOpenAiUsageMap(const boost::json::object* usage);

// OpenAI "finish_reason" to Anthropic "stop_reason"; nothing gives "end_turn".
std::string_view mapFinishReasonToStopReason(std::optional<std::string_view> finishReason);

// Sizes and counts of a request before and after conversion, for the diagnostics; no message
// text is copied. Throws ConversionError when either "messages" is neither a list nor null.
boost::json::object summarizeAnthropicToOpenAiConversion(const boost::json::object& anthropic,
                                                         const boost::json::object& openai);

}  // namespace vexmora::local_proxy
