#pragma once
// The tool speaks OpenAI chat completions, the upstream Anthropic messages: the request goes up
// converted, the answer comes back converted. The stream converter is in stream_conversion.h.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/vex_mora/local_proxy/conversion/conversion_error.h"

namespace vexmora::local_proxy {

// Throws ConversionError on a field of an unexpected type.
boost::json::object convertOpenAIRequestToAnthropic(const boost::json::object& request);

// `nowMillis` gives the fallback id and "created". Throws ConversionError.
boost::json::object convertAnthropicResponseToOpenAI(const boost::json::object& upstream,
                                                     std::int64_t nowMillis);
boost::json::object convertAnthropicResponseToOpenAI(const boost::json::object& upstream);

// Anthropic "stop_reason" to OpenAI "finish_reason"; nothing gives "stop".
std::string_view mapStopReasonToFinishReason(std::optional<std::string_view> stopReason);

}  // namespace vexmora::local_proxy
