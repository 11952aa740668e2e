/*
 * Checks the summary that compares an Anthropic request body with its OpenAI conversion:
 * per-message shapes, character and image counts, and a size_bytes block. The first test converts
 * a body covering most part kinds with convertAnthropicRequestToOpenAI and checks the summary's
 * fixed prefix. It rebuilds the size block from the compact texts and requires the string-taking
 * summarizeConversion to give the same result. The other tests cover odd system and message shapes
 * and the inputs that raise ConversionError.
 */
#include "conversion_test_support.h"
#include "core/vex_mora/local_proxy/conversion/anthropic_to_openai.h"
#include "core/vex_mora/local_proxy/conversion/protocol_converter.h"

namespace vexmora::local_proxy {
namespace {

using test::compact;
using test::obj;

TEST(ConversionSummary, CountsBothSides) {
  // A 100000-character payload. The Anthropic side reports it as base64_chars plus a preview. The
  // OpenAI side reports url_chars 100022, which is the 22 characters of "data:image/png;base64,"
  // plus the payload, along with a prefix of that URL.
  const std::string image(100000, 'A');
  const std::string anthropicBody =
      R"({"model":"m","system":"Twelve chars","messages":[{"role":"user","content":"Hello"},)"
      R"({"role":"user","content":[{"type":"text","text":"h\u00e9\ud83d\ude00"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
      image + R"("}},{"type":"image"},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"r"}]},)"
      R"({"type":"tool_result","tool_use_id":"t2"},"skipped",{"text":5}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t3","name":"grep","input":{}}]},7,{"role":"user","content":{"a":1}}]})";
  auto anthropic = obj(anthropicBody);
  auto openai = convertAnthropicRequestToOpenAI(anthropic, "openai");

  const std::string imagePart = R"({"index":1,"type":"image_url","url_chars":100022,"url_prefix":"data:image/png;base64,AAAAAAAAAA"})";
  // On the Anthropic side, the second message has 7 parts, but the bare string at part 5 gets no
  // entry. The sourceless image still counts toward image_count 2, a tool_result without content
  // shows as Null, and the number 7 among the messages is marked invalid. The OpenAI side has 7
  // messages: the system text first, then the two tool results as their own tool messages ahead of
  // the remaining user text and image, with the invalid entry dropped.
  const std::string expected =
      R"({"anthropic":{"message_count":5,"system":{"type":"string","chars":12},"messages":[)"
      R"({"index":0,"role":"user","content_type":"string","chars":5},)"
      R"({"index":1,"role":"user","content_type":"blocks","part_count":7,"text_chars":4,"image_count":2,"image_base64_chars":100000,)"
      R"("tool_use_count":0,"tool_result_count":2,"parts":[{"index":0,"type":"text","chars":4},)"
      R"({"index":1,"type":"image","media_type":"image/png","base64_chars":100000,"base64_preview":"AAAAAAAAAAAAAAAAAAAAAAAA"},)"
      R"({"index":2,"type":"image"},{"index":3,"type":"tool_result","tool_use_id":"t1","content_kind":"blocks"},)"
      R"({"index":4,"type":"tool_result","tool_use_id":"t2","content_kind":"Null"},{"index":6,"type":"unknown"}]},)"
      R"({"index":2,"role":"assistant","content_type":"blocks","part_count":1,"text_chars":0,"image_count":0,"image_base64_chars":0,)"
      R"("tool_use_count":1,"tool_result_count":0,"parts":[{"index":0,"type":"tool_use","name":"grep"}]},)"
      R"({"index":3,"invalid":true},{"index":4,"role":"user","content_type":"Map"}]},)"
      R"("openai":{"message_count":7,"messages":[{"index":0,"role":"system","content_type":"string","chars":12},)"
      R"({"index":1,"role":"user","content_type":"string","chars":5},)"
      R"({"index":2,"role":"tool","content_type":"string","chars":1},{"index":3,"role":"tool","content_type":"string","chars":0},)"
      R"({"index":4,"role":"user","content_type":"blocks","part_count":2,"text_chars":4,"image_count":1,"image_url_chars":100022,)"
      R"("parts":[{"index":0,"type":"text","chars":4},)" + imagePart + R"(]},)"
      R"({"index":5,"role":"assistant","content_type":"Null","tool_call_count":1},)"
      R"({"index":6,"role":"user","content_type":"string","chars":0}]},)";
  const std::string summary = compact(summarizeAnthropicToOpenAiConversion(anthropic, openai));
  // Only the prefix is fixed text; the size block depends on the converter's exact output, so it
  // is rebuilt below.
  ASSERT_EQ(summary.substr(0, expected.size()), expected);

  const auto anthropicBytes = static_cast<std::int64_t>(compact(anthropic).size());
  const auto openaiBytes = static_cast<std::int64_t>(compact(openai).size());
  // The delta is openai bytes minus anthropic bytes, both measured on the compact serialisations.
  EXPECT_EQ(summary.substr(expected.size()),
            R"("size_bytes":{"anthropic":)" + std::to_string(anthropicBytes) + R"(,"openai":)" +
                std::to_string(openaiBytes) + R"(,"delta":)" + std::to_string(openaiBytes - anthropicBytes) + "}}");
  // The string form parses both texts and must yield the identical summary.
  EXPECT_EQ(summarizeConversion(compact(anthropic), compact(openai)), summary);
}

TEST(ConversionSummary, SystemShapesAndSizes) {
  struct Case {
    const char* anthropic;
    const char* openai;
    const char* expected;
  } cases[] = {
      {R"({"system":[{"type":"text","text":"abc"},{"type":"image"},{"text":7},3]})", R"({"messages":null})",
       R"({"anthropic":{"message_count":0,"system":{"type":"blocks","blocks":3,"text_chars":3},"messages":[]},)"
       R"("openai":{"message_count":0,"messages":[]},"size_bytes":{"anthropic":71,"openai":17,"delta":-54}})"},
      {R"({"system":5,"messages":[]})", R"({})",
       R"({"anthropic":{"message_count":0,"system":{"type":"int"},"messages":[]},"openai":{"message_count":0,"messages":[]},)"
       R"("size_bytes":{"anthropic":26,"openai":2,"delta":-24}})"},
      {R"({})", R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"x"},{"type":5},1]},{"content":true,"tool_calls":[]}]})",
       R"({"anthropic":{"message_count":0,"system":{"type":"Null"},"messages":[]},"openai":{"message_count":2,"messages":[)"
       R"({"index":0,"role":"user","content_type":"blocks","part_count":3,"text_chars":0,"image_count":1,"image_url_chars":0,)"
       R"("parts":[{"index":0,"type":"image_url","url_chars":0,"url_prefix":""},{"index":1,"type":"5"}]},)"
       R"({"index":1,"role":null,"content_type":"bool","tool_call_count":0}]},"size_bytes":{"anthropic":2,"openai":125,"delta":123}})"},
  };
  // In these cases, four system entries report 3 blocks, a number system is typed "int" and a
  // missing one "Null". A null or missing OpenAI messages list counts as 0, and a non-object part
  // is counted in part_count but not listed. A string image_url gives url_chars 0 and an empty
  // prefix, and a missing role shows as null. Sizes are compact lengths, for example 17 - 71 =
  // -54.
  for (const auto& c : cases)
    EXPECT_EQ(compact(summarizeAnthropicToOpenAiConversion(obj(c.anthropic), obj(c.openai))), c.expected) << c.anthropic;
}

TEST(ConversionSummary, RaisesOnMessagesOfTheWrongType) {
  // A string or object messages value raises ConversionError on either side, and so does text that
  // is not JSON.
  EXPECT_THROW(summarizeAnthropicToOpenAiConversion(obj(R"({"messages":"x"})"), obj("{}")), ConversionError);
  EXPECT_THROW(summarizeAnthropicToOpenAiConversion(obj("{}"), obj(R"({"messages":{}})")), ConversionError);
  EXPECT_THROW(summarizeConversion("not json", "{}"), ConversionError);
}

}  // namespace
}  // namespace vexmora::local_proxy
