/*
 * Checks the JSON writer and readers against exact expected text. It covers number formatting,
 * compact output that keeps member order and integer types, two-space indented output with empty
 * containers kept inline, and a tolerant parser that accepts comments and trailing commas where
 * the strict parser fails.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json/json_writer.h"

using vexmora::json::formatNumber;

TEST(JsonWriter, FormatsNumbersAsTheOutputsShowThem) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {50.0, "50.0"}, {0.7, "0.7"}, {1.5, "1.5"}, {-2.0, "-2.0"}, {1e-7, "1e-7"}, {1e21, "1e+21"},
      {1e20, "100000000000000000000.0"}, {0.000001, "0.000001"}, {123.456, "123.456"}, {0.0, "0.0"},
      {2.5e-8, "2.5e-8"}, {1.25e22, "1.25e+22"},
  };
  // Whole doubles keep a trailing .0, 1e20 is written out in full while 1e21 switches to a signed
  // exponent, and 1e-7 uses an exponent while 0.000001 stays decimal.
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.value), c.text) << c.value;
}

TEST(JsonWriter, KeepsMemberOrderAndIntegers) {
  boost::json::object o;
  o["z"] = 1;
  o["a"] = 50.0;
  o["m"] = boost::json::array{true, nullptr, "x\"\n"};
  EXPECT_EQ(vexmora::json::write(o), R"({"z":1,"a":50.0,"m":[true,null,"x\"\n"]})");
}

TEST(JsonWriter, IndentsLikeTheToolsFiles) {
  boost::json::object o;
  o["env"] = boost::json::object{{"A", "b"}};
  o["list"] = boost::json::array{};
  o["empty"] = boost::json::object{};
  EXPECT_EQ(vexmora::json::writeIndented(o), "{\n  \"env\": {\n    \"A\": \"b\"\n  },\n  \"list\": [],\n  \"empty\": {}\n}");
}

TEST(JsonWriter, TolerantReaderAcceptsCommentsAndTrailingCommas) {
  bool ok = false;
  auto v = vexmora::json::parseTolerant("{ // note\n \"a\": [1,2,],\n}", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.at("a").as_array().size(), 2u);
  // The strict parser reports a trailing comma through the same out flag.
  vexmora::json::parse("{\"a\":1,}", &ok);
  EXPECT_FALSE(ok);
}
