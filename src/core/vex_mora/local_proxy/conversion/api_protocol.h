/*
 * Names the two wire protocols a route can speak and gives each its lowercase text name.
 */
#pragma once
#include <string_view>

namespace vexmora::local_proxy {

enum class ApiProtocol { openai, anthropic };

constexpr std::string_view apiProtocolName(ApiProtocol p) {
  return p == ApiProtocol::openai ? "openai" : "anthropic";
}

}  // namespace vexmora::local_proxy
