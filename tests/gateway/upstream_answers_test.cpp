/*
 * Checks the helpers the local proxy uses on upstream answers, each driven by a table of cases or
 * by chunked input. Error bodies of any shape become one OpenAI-style error object. A retry delay
 * comes from a status, an optional Retry-After value and the attempt number. A bounded prefix of a
 * request body is scanned for image markers, and token counts are pulled from the tail of a
 * response. The test also checks how ResponseCapture bounds what it keeps, and that
 * SseRelayConverter turns one stream protocol into the other whatever chunks the bytes arrive in.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include "core/vex_mora/local_proxy/response_relay.h"
#include "core/vex_mora/local_proxy/upstream_errors.h"
#include "core/vex_mora/local_proxy/usage_extraction.h"
#include "gateway_fixture.h"

namespace vexmora::test {
namespace {

// The message is trimmed and any request_id, top-level or inside the error, is appended in
// brackets. A blank, missing or non-object message falls back to a text chosen by status. The type
// comes from the body, or is server_error for 5xx and invalid_request_error otherwise. A non-null
// code is kept as given, even the number 7; else it becomes "upstream_http_<status>". param is
// always null.
TEST(UpstreamErrorBody, NormalisesEveryShapeToOneObject) {
  struct Case {
    const char* name;
    int status;
    std::string body, expected;
  } cases[] = {
      {"openai error with request id", 429,
       R"({"error":{"message":" Rate limit reached ","type":"requests","code":"rate_limit_exceeded"},"request_id":"req_1"})",
       R"J({"error":{"message":"Rate limit reached (request_id: req_1)","type":"requests","param":null,"code":"rate_limit_exceeded"}})J"},
      {"request id inside the error", 400, R"({"error":{"message":"bad","request_id":"r2"}})",
       R"J({"error":{"message":"bad (request_id: r2)","type":"invalid_request_error","param":null,"code":"upstream_http_400"}})J"},
      {"empty body", 401, "",
       R"({"error":{"message":"Upstream authentication failed.","type":"invalid_request_error","param":null,"code":"upstream_http_401"}})"},
      {"html page", 503, "<html>busy</html>",
       R"({"error":{"message":"Upstream service unavailable.","type":"server_error","param":null,"code":"upstream_http_503"}})"},
      {"top-level fields", 418, R"({"message":"teapot","code":7})",
       R"({"error":{"message":"teapot","type":"invalid_request_error","param":null,"code":7}})"},
      {"error as text", 400, R"({"error":"nope"})",
       R"({"error":{"message":"Upstream rejected the request.","type":"invalid_request_error","param":null,"code":"upstream_http_400"}})"},
      {"anthropic error", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       R"({"error":{"message":"Overloaded","type":"overloaded_error","param":null,"code":"upstream_http_529"}})"},
      {"blank message and null code", 500, R"({"error":{"message":"  ","code":null}})",
       R"({"error":{"message":"Upstream internal server error.","type":"server_error","param":null,"code":"upstream_http_500"}})"},
      {"json array", 404, "[1]",
       R"({"error":{"message":"Upstream resource was not found.","type":"invalid_request_error","param":null,"code":"upstream_http_404"}})"},
      {"other status", 409, "{}",
       R"({"error":{"message":"Upstream request failed.","type":"invalid_request_error","param":null,"code":"upstream_http_409"}})"},
  };
  // The case name is streamed into each failure so a broken row can be found in the table.
  for (const auto& c : cases)
    EXPECT_EQ(normalizeUpstreamErrorBody(QByteArray::fromStdString(c.body), c.status).toStdString(), c.expected) << c.name;
  // A timeout has no upstream body, so the caller's text is used as it is under the fixed code
  // upstream_timeout.
  EXPECT_EQ(normalizedTimeoutBody("Upstream request timed out after 120s").toStdString(),
            R"({"error":{"message":"Upstream request timed out after 120s","type":"server_error","param":null,"code":"upstream_timeout"}})");
}

TEST(RetryDelay, LadderAndRetryAfter) {
  // A fixed UTC clock makes the HTTP-date forms below give exact delays, for example 12:00:05
  // minus 12:00:00 giving 5000 ms.
  const QDateTime now(QDate(2024, 1, 1), QTime(12, 0, 0), QTimeZone::utc());
  DiagCapture diags;
  struct Case {
    int status;
    std::optional<std::string> retryAfter;
    int attempt;
    long long ms;
  } cases[] = {
      {503, std::nullopt, 0, 500},
      {503, std::nullopt, 1, 1500},
      {502, "7", 0, 500},
      {429, "3", 0, 3000},
      {429, "0", 1, 0},
      {429, "  ", 1, 1500},
      {429, "Mon, 01 Jan 2024 12:00:05 GMT", 0, 5000},
      {429, "Monday, 01-Jan-24 12:00:02 GMT", 0, 2000},
      {429, "Mon Jan  1 12:00:01 2024", 0, 1000},
      {429, "Mon, 01 Jan 2024 11:00:00 GMT", 1, 1500},  // in the past
      {429, "-1", 0, 500},
      {429, "3600", 0, 60000},  // bounded
  };
  // Without a usable Retry-After the ladder gives 500 ms for attempt 0 and 1500 ms for attempt 1.
  // The header is honoured only for 429, so 502 with "7" still gets 500. Blank, negative and past
  // values fall back to the ladder, and 3600 s is capped at 60000 ms.
  for (const auto& c : cases)
    EXPECT_EQ(retryDelayForUpstreamFailure(c.status, c.retryAfter, c.attempt, now).count(), c.ms)
        << c.status << " " << c.retryAfter.value_or("none");
  EXPECT_TRUE(diags.has("[LocalProxyServer]   Invalid Retry-After header: -1"));
  EXPECT_FALSE(diags.contains("11:00:00"));
}

// A marker counts only as an exact key and value pair, with at most a space after the colon.
// "images" and a space before the colon do not match.
TEST(ImageRequestMarker, LooksOnlyAtTheFirst256KiB) {
  EXPECT_FALSE(looksLikeImageRequestBody({}));
  EXPECT_TRUE(looksLikeImageRequestBody(R"({"content":[{"type":"image","source":{}}]})"));
  EXPECT_TRUE(looksLikeImageRequestBody(R"({"type": "image_url"})"));
  EXPECT_TRUE(looksLikeImageRequestBody(R"({"media_type": "image/png"})"));
  EXPECT_FALSE(looksLikeImageRequestBody(R"({"type":"images"})"));
  EXPECT_FALSE(looksLikeImageRequestBody(R"({"type" : "image"})"));
  QByteArray late(262144, ' ');
  late.append(R"("type":"image")");
  // The marker starts at byte 262144, just past the 256 KiB window, so it is not seen.
  EXPECT_FALSE(looksLikeImageRequestBody(late));
  // Writing the 14-byte marker at offset 262124 ends it at 262138, inside the window, and the
  // buffer's size does not change.
  late.replace(262144 - 20, 14, R"("type":"image")");
  EXPECT_TRUE(looksLikeImageRequestBody(late));
}

// The prompt count adds input_tokens and any cache read or creation tokens, so 100+20 gives 120.
// The usage with the largest total wins rather than being merged: 121 beats the later delta's 50.
// Equal totals go to the later one, fractions are truncated, and a tail with no usage gives zeros.
TEST(UsageFromTail, FindsTheLargestUsageInEitherProtocol) {
  struct Case {
    const char* name;
    std::string text;
    LocalProxyUsage usage;
  } cases[] = {
      {"openai stream", "data: {\"choices\":[]}\n\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34}}\n\ndata: [DONE]\n\n",
       {12, 34}},
      {"anthropic stream",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":100,\"cache_read_input_tokens\":20,\"output_tokens\":1}}}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":50}}\n\n",
       {120, 1}},
      {"tail starting mid-line", "tokens\":99}}\ndata: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", {1, 2}},
      {"fractional count", R"({"usage":{"prompt_tokens":10.7,"completion_tokens":1}})", {10, 1}},
      {"equal totals, last wins", "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":2}}\ndata: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n",
       {3, 1}},
      {"whole anthropic body", R"({"type":"message","usage":{"input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":9}})", {7, 9}},
      {"nothing", "data: hello\n\n", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLocalProxyUsageFromTail(c.text), c.usage) << c.name;
}

// A hundred 1 KiB chunks, each tagged in its first byte with its index modulo 10, go through both
// the receive and the send path.
TEST(ResponseCaptureBounds, KeepsHeadTailAndTotals) {
  ResponseCapture c;
  const QByteArray chunk(1024, 'x');
  for (int i = 0; i < 100; ++i) {
    QByteArray numbered = chunk;
    numbered[0] = static_cast<char>('0' + i % 10);
    c.addReceived(numbered);
    c.addSent(numbered);
  }
  // The total is 102400, not twice that, so the two paths are not both added to it.
  EXPECT_EQ(c.totalBytes, 102400);
  EXPECT_EQ(c.previewBytes.size(), 65536);
  EXPECT_TRUE(c.truncated);
  EXPECT_EQ(c.fullResponseForLog.size(), 102400);
  // The usage tail keeps the last 98304 bytes, which is 96 chunks. Chunk 4 is then first, and its
  // tag is '4'.
  EXPECT_EQ(c.tailForUsage.size(), 98304);
  EXPECT_EQ(c.tailForUsage[0], '4');  // chunks 4..99 remain
  // For a capture built whole, the usage tail is the second argument, not the preview body.
  ResponseCapture small = ResponseCapture::ofWhole("abc", "upstream");
  EXPECT_FALSE(small.truncated);
  EXPECT_EQ(small.tailForUsage, "upstream");
}

// Slices the stream into chunkSize pieces, feeds them in order, and calls finish() so that a final
// event with no closing blank line is still emitted.
std::string feedAll(ApiProtocol inbound, ApiProtocol upstream, const std::string& stream, size_t chunkSize) {
  SseRelayConverter converter(inbound, upstream, "msg_1");
  std::string out;
  for (size_t i = 0; i < stream.size(); i += chunkSize)
    out += converter.feed(QByteArray::fromStdString(stream.substr(i, chunkSize)));
  return out + converter.finish();
}

TEST(SseRelay, OutputDoesNotDependOnHowTheBytesArrive) {
  const std::string openai =
      ": comment\n\n"
      "data: {\"id\":\"c\",\"model\":\"gpt\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"h\xC3\xA9llo\"},\"finish_reason\":null}]}\n\n"
      "data:\n\n"
      "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\r\n\r\n"
      "data: [DONE]";  // the last event lacks its blank line
  // Feeding the whole stream as one chunk gives the reference output. Comment lines and empty data
  // lines are dropped, and the CRLF and unterminated last events are still converted.
  const auto whole = feedAll(ApiProtocol::anthropic, ApiProtocol::openai, openai, openai.size());
  EXPECT_NE(whole.find("event: message_start"), std::string::npos) << whole;
  EXPECT_NE(whole.find("h\xC3\xA9llo"), std::string::npos) << whole;
  EXPECT_NE(whole.find("event: message_stop"), std::string::npos) << whole;
  EXPECT_EQ(whole.find("comment"), std::string::npos);
  // One-byte chunks split the two UTF-8 bytes of é and every separator, yet the output must equal
  // the reference.
  for (size_t chunk : {1u, 2u, 3u, 7u, 64u}) EXPECT_EQ(feedAll(ApiProtocol::anthropic, ApiProtocol::openai, openai, chunk), whole) << chunk;

  const std::string anthropic =
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"model\":\"claude\",\"usage\":{\"input_tokens\":1}}}\r\n\r\n"
      "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\r\n\r\n"
      ":ping\r\n\r\n"
      "event: message_delta\r\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\r\n\r\n"
      "event: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n";
  const auto converted = feedAll(ApiProtocol::openai, ApiProtocol::anthropic, anthropic, anthropic.size());
  EXPECT_NE(converted.find("\"content\":\"hi\""), std::string::npos) << converted;
  EXPECT_NE(converted.find("data: [DONE]"), std::string::npos) << converted;
  for (size_t chunk : {1u, 5u, 33u}) EXPECT_EQ(feedAll(ApiProtocol::openai, ApiProtocol::anthropic, anthropic, chunk), converted) << chunk;

  // Both separators in one buffer: the first "\n\n" ends the block, so the two events below
  // arrive as one block and only its last event name and joined data count.
  const std::string mixed =
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude\"}}\r\n\r\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  // Given as one buffer, the only "\n\n" ends a single block whose last event name is
  // message_stop, so message_start is never converted and no assistant role appears.
  const auto merged = feedAll(ApiProtocol::openai, ApiProtocol::anthropic, mixed, mixed.size());
  EXPECT_EQ(merged.find("\"role\":\"assistant\""), std::string::npos) << merged;
  // Fed byte by byte, the CRLF block is complete before any "\n\n" exists, so message_start
  // becomes its own event and the role does appear. This is the one case where chunking changes
  // the output.
  EXPECT_NE(feedAll(ApiProtocol::openai, ApiProtocol::anthropic, mixed, 1).find("\"role\":\"assistant\""), std::string::npos);
}

}  // namespace
}  // namespace vexmora::test
