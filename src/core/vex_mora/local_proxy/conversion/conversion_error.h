#pragma once
#include <stdexcept>
#include <string>

namespace vexmora::local_proxy {

// A field of a body had another JSON type than the converter reads it with. The forwarding step
// answers the tool with its generic upstream error; the relay passes the upstream body through.
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vexmora::local_proxy
