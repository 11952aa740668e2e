/*
 * Prints method-codec values in the runtime's text form and answers the Linux push-registration
 * channel. Its only known method gets a fixed "unavailable" state, and any other method name
 * throws MissingPluginException.
 */
#include "core/push/apple_push_channel.h"

#include <boost/json.hpp>

#include "core/json/json_writer.h"

namespace vexmora {

// Recursive, so nested values print the same way. Example: {"a": [1, "x"]} prints as {a: [1, x]},
// because texts are printed without quotes.
std::string methodValueText(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return value.get_bool() ? "true" : "false";
    case boost::json::kind::int64: return std::to_string(value.get_int64());
    case boost::json::kind::uint64: return std::to_string(value.get_uint64());
    // Doubles go through json::formatNumber rather than std::to_string.
    case boost::json::kind::double_: return json::formatNumber(value.get_double());
    case boost::json::kind::string: return std::string(value.get_string());
    case boost::json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        out += methodValueText(item);
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += std::string(member.key()) + ": " + methodValueText(member.value());
      }
      return out + "}";
    }
  }
  // Reached only if kind() returns a value outside the cases above.
  return "null";
}

QCoro::Task<boost::json::value> LinuxApplePushChannel::invokeMethod(std::string method, boost::json::value) {
  if (method == "getPushRegistrationState")
    co_return boost::json::object{{"stage", "unavailable"}, {"detail", "no push notification service on Linux"}};
  // The message names both the method and the channel.
  throw MissingPluginException("No implementation found for method " + method + " on channel " + name());
}

const ProviderKey<MethodChannel> applePushChannelProvider{
    "applePushChannelProvider",
    [](StateContainer&) -> std::shared_ptr<MethodChannel> { return std::make_shared<LinuxApplePushChannel>(); }};

}  // namespace vexmora
