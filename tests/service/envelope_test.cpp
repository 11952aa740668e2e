// Reading the service's answers: the envelope's success rule, its message, lenient integers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/vex_mora/new_api_envelope.h"

namespace vexmora {
namespace {

// Each case pairs one raw response body with what the envelope should read from it; dataIsObject
// says whether DataObject() returns a non-null object for that body.
struct EnvelopeCase {
  const char* body;
  bool success;
  std::optional<std::string> message;
  bool dataIsObject;
};

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, Reads) {
  // The body is streamed after each expectation so a failing row can be told apart from the others
  // in the parameterised run.
  const NewApiEnvelope envelope = NewApiEnvelope::FromBody(GetParam().body);
  EXPECT_EQ(envelope.success, GetParam().success) << GetParam().body;
  EXPECT_EQ(envelope.message, GetParam().message) << GetParam().body;
  EXPECT_EQ(envelope.DataObject() != nullptr, GetParam().dataIsObject) << GetParam().body;
}

// Empty text, HTML and a top-level array all read as a failed envelope with no message and no
// data. Only the JSON boolean true counts as success, so "true" as a string and 1 both give false.
// Surrounding whitespace is tolerated. Data is read whether or not success holds ("true" string
// still has an object). A numeric message becomes its text "42", a null message reads as absent,
// and array data gives no DataObject.
INSTANTIATE_TEST_SUITE_P(
    Bodies, EnvelopeTest,
    ::testing::Values(EnvelopeCase{"", false, std::nullopt, false},
                      EnvelopeCase{"<html>down</html>", false, std::nullopt, false},
                      EnvelopeCase{"[1]", false, std::nullopt, false},
                      EnvelopeCase{R"( {"success": true, "data": {"id": 1}} )", true, std::nullopt, true},
                      EnvelopeCase{R"({"success": "true", "data": {}})", false, std::nullopt, true},
                      EnvelopeCase{R"({"success": 1})", false, std::nullopt, false},
                      EnvelopeCase{R"({"success": false, "message": 42})", false, "42", false},
                      EnvelopeCase{R"({"success": false, "message": null})", false, std::nullopt, false},
                      EnvelopeCase{R"({"success": true, "message": "ok", "data": [1]})", true, "ok", false}));

// MessageOr uses the fallback only when the message is absent: an empty-string message is returned
// as is, not replaced. DisplayText prefixes the error text with "Exception: ".
TEST(EnvelopeTest, FallbackOnlyWithoutMessage) {
  EXPECT_EQ(NewApiEnvelope::FromBody(R"({"success": false})").MessageOr("Delete failed"), "Delete failed");
  EXPECT_EQ(NewApiEnvelope::FromBody(R"({"success": false, "message": ""})").MessageOr("Delete failed"), "");
  EXPECT_EQ(NewApiServiceError("boom").DisplayText(), "Exception: boom");
}

// One JSON text for VexMoraReadInt and the integer it must yield.
struct IntCase {
  const char* json;  // nullptr: absent
  std::int64_t expected;
};

class ReadIntTest : public ::testing::TestWithParam<IntCase> {};

// A null json field stands for an absent value, passed as nullptr instead of a parsed value.
TEST_P(ReadIntTest, Lenient) {
  if (!GetParam().json) {
    EXPECT_EQ(VexMoraReadInt(nullptr), GetParam().expected);
    return;
  }
  const boost::json::value value = boost::json::parse(GetParam().json);
  EXPECT_EQ(VexMoraReadInt(value), GetParam().expected) << GetParam().json;
}

// Numbers truncate toward zero (7.9 to 7, -7.9 to -7) and clamp at INT64_MAX when too large, both
// for 1e300 and for the unsigned maximum. Strings parse only as whole integers, with surrounding
// spaces allowed, so "4.5", "x1" and "" give 0. Booleans, arrays, null and absent values give 0.
INSTANTIATE_TEST_SUITE_P(Values, ReadIntTest,
                         ::testing::Values(IntCase{nullptr, 0}, IntCase{"null", 0}, IntCase{"7", 7},
                                           IntCase{"-7", -7}, IntCase{"7.9", 7}, IntCase{"-7.9", -7},
                                           IntCase{"1e300", INT64_MAX}, IntCase{R"("42")", 42},
                                           IntCase{R"(" 42 ")", 42}, IntCase{R"("-3")", -3},
                                           IntCase{R"("4.5")", 0}, IntCase{R"("x1")", 0}, IntCase{R"("")", 0},
                                           IntCase{"true", 0}, IntCase{"[1]", 0},
                                           IntCase{"18446744073709551615", INT64_MAX}));

// VexMoraJsonText renders strings without quotes and numbers and booleans in their JSON form;
// VexMoraTextOrEmpty gives an empty string both for a null member and for a missing key.
TEST(JsonTextTest, TextForms) {
  EXPECT_EQ(VexMoraJsonText(boost::json::value(7)), "7");
  EXPECT_EQ(VexMoraJsonText(boost::json::value(7.5)), "7.5");
  EXPECT_EQ(VexMoraJsonText(boost::json::value("a b")), "a b");
  EXPECT_EQ(VexMoraJsonText(boost::json::value(true)), "true");
  const boost::json::object object{{"n", nullptr}, {"s", "x"}};
  EXPECT_EQ(VexMoraTextOrEmpty(object, "n"), "");
  EXPECT_EQ(VexMoraTextOrEmpty(object, "missing"), "");
  EXPECT_EQ(VexMoraTextOrEmpty(object, "s"), "x");
}

}  // namespace
}  // namespace vexmora
