#include <boost/json.hpp>

#include "core/vex_mora/local_proxy/gateway_diagnostics.h"
#include "gateway_fixture.h"

namespace vexmora::test {
namespace {

TEST(GatewayDiagnostics, MasksSecretHeadersWithOneRule) {
  const std::string key40(36, 'k');
  struct Case {
    std::string name, value, printed;
  } cases[] = {
      {"authorization", "Bearer sk-" + key40 + "WXYZ", "Bearer ****WXYZ"},
      {"Authorization", "bearer abcd", "Bearer ****"},
      {"authorization", "Bearer 12345678", "Bearer ****"},  // a token of 8 or fewer shows nothing
      {"authorization", "Bearer 123456789", "Bearer ****6789"},
      {"x-api-key", "abcdefgh", "****"},
      {"x-api-key", "abcdefghijkl", "****ijkl"},
      {"api-key", "  short  ", "****"},
      {"cookie", "session=abcdef123456", "****3456"},
      {"set-cookie", "id=1", "****"},
      {"proxy-authorization", "Basic dXNlcjpwYXNzd29yZA==", "****ZA=="},
      {"content-type", "application/json", "application/json"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactHeaderValue(c.name, c.value), c.printed) << c.name << " " << c.value;
}

TEST(GatewayDiagnostics, BodyPreviewIsBoundedAndSafe) {
  EXPECT_EQ(truncateUtf8ForLog({}), "<empty>");

  // Byte 65,536 falls inside a three-byte character: the cut leaves it out and stays text.
  std::string big(65535, 'a');
  big += "\xE2\x82\xAC";  // bytes 65,535..65,537
  big += std::string(70000 - big.size(), 'b');
  const auto preview = truncateUtf8ForLog(QByteArray::fromStdString(big));
  EXPECT_EQ(preview, std::string(20000, 'a') + "…(chars=65535)…(bytes=70000, previewMax=65536)");
  // Within the printed length a character cut by the byte bound is left out, not mangled.
  std::string near(65535, 'a');
  near += "\xC3\xA9";  // straddles the bound
  near += std::string(100, 'c');
  const QByteArray nearBytes = QByteArray::fromStdString(near);
  EXPECT_FALSE(isValidUtf8(nearBytes.left(65536)));
  EXPECT_EQ(truncateUtf8ForLog(nearBytes), std::string(20000, 'a') + "…(chars=65535)…(bytes=65637, previewMax=65536)");

  const QByteArray binary("\xff\xfe\x00\x01hello", 9);
  EXPECT_EQ(truncateUtf8ForLog(binary), "<non-utf8 preview hex=ff fe 00 01 68 65 6c 6c 6f… totalBytes=9>");
  const QByteArray longBinary(100, '\xC3');
  const auto hex = truncateUtf8ForLog(longBinary);
  EXPECT_EQ(hex.find("c3 "), hex.find("hex=") + 4);
  EXPECT_NE(hex.find("… totalBytes=100>"), std::string::npos);
  EXPECT_EQ(std::count(hex.begin(), hex.end(), ' '), 63 + 3);  // 64 bytes shown

  const std::string text25k(25000, 'x');
  EXPECT_EQ(truncateUtf8ForLog(QByteArray::fromStdString(text25k)), std::string(20000, 'x') + "…(chars=25000)");
  EXPECT_EQ(truncateStringForLog("short"), "short");
}

TEST(GatewayDiagnostics, GenericSummaryCountsTextAndImages) {
  bool ok = false;
  const std::string url = "data:image/png;base64," + std::string(78, 'A');
  auto body = json::parse(R"({"model":"gpt-4o","stream":true,"messages":[)"
                          R"({"role":"system","content":"twelve chars"},)"
                          R"("not an object",)"
                          R"({"role":"user","content":[{"type":"text","text":"hello"},{"type":"image_url","image_url":{"url":")" +
                              url + R"("}},{"other":1}, 5]}]})",
                          &ok);
  ASSERT_TRUE(ok);
  const auto summary = summarizeGenericRequestPayload(body.as_object());
  const auto prefix = url.substr(0, 32);
  EXPECT_EQ(json::write(summary),
            R"({"model":"gpt-4o","stream":true,"max_tokens":null,"body_bytes":)" +
                std::to_string(json::write(body).size()) +
                R"(,"messages":[{"index":0,"role":"system","content_type":"string","chars":12},)"
                R"({"index":2,"role":"user","content_type":"blocks","part_count":4,"text_chars":5,"image_count":1,)"
                R"("image_url_chars":100,"parts":[{"index":0,"type":"text","chars":5},)"
                R"({"index":1,"type":"image_url","url_chars":100,"url_prefix":")" +
                prefix + R"("},{"index":2,"type":"unknown"}]}],"text_chars":17,"image_count":1,"image_url_chars":100})");

  auto noMessages = json::parse(R"({"model":"m","max_tokens":5})");
  EXPECT_EQ(json::write(summarizeGenericRequestPayload(noMessages.as_object())),
            R"({"model":"m","stream":null,"max_tokens":5,"body_bytes":)" +
                std::to_string(json::write(noMessages).size()) + "}");
}

TEST(GatewayDiagnostics, DumpsHeadersAndSummaries) {
  DiagCapture diags;
  logIncomingRequestHeaders({{"host", "x"}, {"authorization", "Bearer sk-0123456789abcdef"}});
  EXPECT_TRUE(diags.has("[LocalProxyServer][REQ_HDR] \nhost: x\nauthorization: Bearer ****cdef"));
  logForwardedRequestToUpstream("", {{"host", "x"}, {"content-length", "3"}, {"x-api-key", "sk-0123456789abcdef"}},
                                "POST", "https://u.example/v1/chat/completions");
  EXPECT_TRUE(diags.has("[LocalProxyServer][UPSTREAM_REQ] POST https://u.example/v1/chat/completions"));
  EXPECT_TRUE(diags.has("[LocalProxyServer][UPSTREAM_REQ_HDR] \nx-api-key: ****cdef\nAuthorization: Bearer **** "
                        "(upstream key applied by proxy)"));
  EXPECT_TRUE(diags.has("[LocalProxyServer][UPSTREAM_REQ_BODY] <empty>"));
  logRequestPayloadSummary(false, {}, "[1,2]", "/v1/chat/completions");
  EXPECT_TRUE(diags.has("[LocalProxyServer][REQ_SUMMARY] unavailable: body is not a JSON object"));
  logRequestPayloadSummary(false, {}, R"({"model":"m"})", "/v1/chat/completions");
  EXPECT_TRUE(diags.has(R"([LocalProxyServer][REQ_SUMMARY] {"model":"m","stream":null,"max_tokens":null,"body_bytes":13})"));
  logStreamedClientResponse("/v1/messages", 200, 70000, true);
  EXPECT_TRUE(diags.has("[LocalProxyServer][RES] /v1/messages HTTP 200 (response body logging disabled, totalBytes=70000)"));
  logProxyResponseLine(200, "GET /_proxy/status");
  EXPECT_FALSE(diags.contains("/_proxy/status"));
}

}  // namespace
}  // namespace vexmora::test
