#pragma once
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/conversion/conversion_error.h"

namespace vexmora::local_proxy::test {

// A JSON object from its text; fails the test when the text is not one.
inline boost::json::object obj(std::string_view text) {
  bool ok = false;
  auto v = vexmora::json::parse(text, &ok);
  EXPECT_TRUE(ok && v.is_object()) << text;
  return ok && v.is_object() ? v.get_object() : boost::json::object();
}

inline std::string compact(const boost::json::object& o) { return vexmora::json::write(o); }

// One Anthropic event as the tool receives it.
inline std::string ev(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

}  // namespace vexmora::local_proxy::test
