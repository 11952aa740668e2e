/*
 * Checks how the local proxy decides protocols and upstream targets. Requests are classified as
 * Anthropic or OpenAI by their path, and the upstream protocol is chosen from the provider name
 * and base URL. ProtocolConverter::maybeConvert converts a body only when the two protocols
 * differ, and the tests check the converted body, the upstream path and the protocol pair.
 * ProviderAdapter::forRoute picks the adapter whose auth headers are tested through setter and
 * getter callbacks. buildTargetUrl joins a base URL and a path or rejects the base with
 * InvalidTargetUrl.
 */
#include <map>

#include "conversion_test_support.h"
#include "core/vex_mora/local_proxy/conversion/protocol_converter.h"

namespace vexmora::local_proxy {
namespace {

// Judging by the table, paths ending in /v1/messages in any letter case and after any prefix count
// as Anthropic. count_tokens, /messages without /v1, and the empty path all fall back to OpenAI.
TEST(ProtocolDetection, InboundProtocolFromPath) {
  struct Case {
    const char* path;
    ApiProtocol protocol;
  } cases[] = {
      {"/v1/messages", ApiProtocol::anthropic},           {"/V1/Messages", ApiProtocol::anthropic},
      {"/proxy/v1/messages", ApiProtocol::anthropic},     {"/v1/messages/count_tokens", ApiProtocol::openai},
      {"/v1/chat/completions", ApiProtocol::openai},      {"/chat/completions", ApiProtocol::openai},
      {"/v1/embeddings", ApiProtocol::openai},            {"", ApiProtocol::openai},
      {"/messages", ApiProtocol::openai},
  };
  for (const auto& c : cases) EXPECT_EQ(ProtocolConverter::detectInboundProtocol(c.path), c.protocol) << c.path;
}

// Only the provider "claude", in any case, on the api.anthropic.com host, in any case, gives the
// Anthropic protocol. A relay URL, the provider "anthropic" or an empty route gives OpenAI.
TEST(ProtocolDetection, UpstreamProtocolFromRoute) {
  struct Case {
    const char* provider;
    const char* baseUrl;
    ApiProtocol protocol;
  } cases[] = {
      {"claude", "https://api.anthropic.com", ApiProtocol::anthropic},
      {"Claude", "HTTPS://API.ANTHROPIC.COM/v1", ApiProtocol::anthropic},
      {"claude", "https://relay.example.net/v1", ApiProtocol::openai},
      {"anthropic", "https://api.anthropic.com", ApiProtocol::openai},
      {"openai", "https://api.anthropic.com", ApiProtocol::openai},
      {"openrouter", "https://openrouter.ai/api/v1", ApiProtocol::openai},
      {"", "", ApiProtocol::openai},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProtocolConverter::upstreamProtocolForProvider(c.provider, c.baseUrl), c.protocol)
        << c.provider << " " << c.baseUrl;
    // The adapter is looked up with the protocol the table expects, so a mismatch here shows up as
    // the wrong singleton.
    const ProviderAdapter& adapter = ProviderAdapter::forRoute(c.provider, c.baseUrl, c.protocol);
    // The native adapter is expected exactly when the route resolved to the Anthropic protocol.
    const bool native = c.protocol == ApiProtocol::anthropic;
    EXPECT_EQ(&adapter, native ? static_cast<const ProviderAdapter*>(&ClaudeNativeAdapter::instance())
                               : &UnifiedOpenAIAdapter::instance())
        << c.provider << " " << c.baseUrl;
  }
  // The adapter follows the protocol it is given: an OpenAI-protocol upstream never gets native headers.
  EXPECT_EQ(&ProviderAdapter::forRoute("claude", "https://api.anthropic.com", ApiProtocol::openai),
            &UnifiedOpenAIAdapter::instance());
  // The route and the protocol must both be native: a native protocol on an OpenAI route still
  // yields the unified adapter.
  EXPECT_EQ(&ProviderAdapter::forRoute("openai", "https://x", ApiProtocol::anthropic), &UnifiedOpenAIAdapter::instance());
}

TEST(ProtocolDetection, MaybeConvertDecides) {
  const std::string anthropicBody = R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
  const std::string openaiBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

  // Converting a request toward an OpenAI upstream adds "stream":false after max_tokens and
  // switches the upstream path to /v1/chat/completions.
  auto toOpenAI = ProtocolConverter::maybeConvert(anthropicBody, "/v1/messages", "openai", "https://api.openai.com/v1");
  ASSERT_TRUE(toOpenAI);
  EXPECT_EQ(*toOpenAI, (ProtocolConversionResult{
                           R"({"model":"m","max_tokens":10,"stream":false,"messages":[{"role":"user","content":"hi"}]})",
                           "/v1/chat/completions", ApiProtocol::anthropic, ApiProtocol::openai}));

  // Every OpenAI path that reaches a native upstream goes to the messages path.
  for (const char* path : {"/v1/chat/completions", "/v1/completions"}) {
    // A body without max_tokens gains the 4096 default on its way to the native upstream.
    auto toAnthropic = ProtocolConverter::maybeConvert(openaiBody, path, "claude", "https://api.anthropic.com");
    ASSERT_TRUE(toAnthropic) << path;
    EXPECT_EQ(*toAnthropic, (ProtocolConversionResult{
                                R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})",
                                "/v1/messages", ApiProtocol::openai, ApiProtocol::anthropic}));
  }

  // Nothing: equal protocols (whatever the body) and bodies that are not UTF-8 JSON objects.
  struct Unchanged {
    const char* body;
    const char* path;
    const char* provider;
    const char* baseUrl;
  } unchanged[] = {
      {"not json", "/v1/chat/completions", "openai", "https://api.openai.com"},
      {"not json", "/v1/messages", "claude", "https://api.anthropic.com"},
      {"not json", "/v1/messages", "openai", "https://api.openai.com"},
      {"[1]", "/v1/messages", "openai", "https://api.openai.com"},
      {"\"text\"", "/v1/chat/completions", "claude", "https://api.anthropic.com"},
      {"{\"model\":\"\xc3\x28\"}", "/v1/messages", "openai", "https://api.openai.com"},
      {"", "/v1/messages", "openai", "https://api.openai.com"},
  };
  // Every row yields no result, because the protocols match or the body is not a valid UTF-8 JSON
  // object, as with an array, a string or empty text.
  for (const auto& u : unchanged)
    EXPECT_FALSE(ProtocolConverter::maybeConvert(u.body, u.path, u.provider, u.baseUrl)) << u.body << " " << u.path;

  // Deeply nested tool schemas still convert.
  std::string schema = "{}";
  // Each pass wraps the schema in one more object level, so 60 passes give 61 nested objects
  // counting the innermost {}.
  for (int i = 0; i < 60; ++i) schema = R"({"type":"object","properties":{"p":)" + schema + "}}";
  auto deep = ProtocolConverter::maybeConvert(R"({"messages":[],"tools":[{"name":"t","input_schema":)" + schema + "}]}",
                                              "/v1/messages", "openai", "https://x");
  ASSERT_TRUE(deep);
  // The converted tool carries the schema under "parameters", which shows the deep nesting
  // survived.
  EXPECT_NE(deep->body.find(R"("parameters":{"type":"object")"), std::string::npos);

  // A converter's type error reaches the caller.
  EXPECT_THROW(ProtocolConverter::maybeConvert(R"({"messages":"x"})", "/v1/messages", "openai", "https://x"),
               ConversionError);
  // This overload takes both protocols and the provider directly instead of a path and a base URL.
  EXPECT_THROW(ProtocolConverter::maybeConvert(R"({"tools":5})", ApiProtocol::openai, ApiProtocol::anthropic, "claude"),
               ConversionError);
  // The provider still decides the reasoning settings when the protocols are given.
  auto routed = ProtocolConverter::maybeConvert(R"({"thinking":{"type":"adaptive"}})", ApiProtocol::anthropic,
                                                ApiProtocol::openai, "openrouter");
  ASSERT_TRUE(routed);
  // With the provider "openrouter", adaptive thinking becomes reasoning.enabled true, and an empty
  // messages list is added even though the input had none.
  EXPECT_EQ(routed->body, R"({"reasoning":{"enabled":true},"stream":false,"messages":[]})");
}

// The unified adapter sends only a Bearer token and ignores the tool's headers. The native adapter
// sets x-api-key, forwards the tool's version header or a default, forwards a non-empty beta
// header, and adds content-type last.
TEST(ProviderAdapters, AuthHeaders) {
  struct Case {
    const char* name;
    const ProviderAdapter& adapter;
    std::map<std::string, std::string> inbound;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"openai-style", UnifiedOpenAIAdapter::instance(), {{"anthropic-version", "2024-01-01"}},
       {{"Authorization", "Bearer sk-up"}}},
      {"native without tool headers", ClaudeNativeAdapter::instance(), {},
       {{"x-api-key", "sk-up"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}},
      {"native with the tool's headers", ClaudeNativeAdapter::instance(),
       {{"anthropic-version", "2024-10-22"}, {"anthropic-beta", "prompt-caching-2024-07-31"}},
       {{"x-api-key", "sk-up"},
        {"anthropic-version", "2024-10-22"},
        {"anthropic-beta", "prompt-caching-2024-07-31"},
        {"content-type", "application/json"}}},
      {"native with an empty beta", ClaudeNativeAdapter::instance(), {{"anthropic-beta", ""}},
       {{"x-api-key", "sk-up"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}},
  };
  for (const auto& c : cases) {
    // The setter calls are recorded in order, so the expected vectors also fix the order of the
    // headers.
    std::vector<std::pair<std::string, std::string>> set;
    // The first callback records each header set, the key is passed as the second argument, and
    // the third callback looks up the tool's inbound headers, returning nullopt for any that are
    // absent.
    c.adapter.applyAuthHeaders([&](std::string_view n, std::string_view v) { set.emplace_back(n, v); }, "sk-up",
                               [&](std::string_view n) -> std::optional<std::string> {
                                 auto it = c.inbound.find(std::string(n));
                                 if (it == c.inbound.end()) return std::nullopt;
                                 return it->second;
                               });
    EXPECT_EQ(set, c.expected) << c.name;
  }
}

TEST(ProviderAdapters, TargetUrl) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://api.openai.com/v1/", "/v1/chat/completions", "https://api.openai.com/v1/chat/completions"},
      {"https://h/v1", "/v1", "https://h/v1/"},
      {"https://open.bigmodel.cn/api/paas/v4", "/v1/chat/completions", "https://open.bigmodel.cn/api/paas/v4/chat/completions"},
      {"https://g/v1beta/openai", "/v1/chat/completions", "https://g/v1beta/openai/v1/chat/completions"},
      {"https://h", "chat/completions", "https://h/chat/completions"},
      {"https://h///", "/v1/messages", "https://h/v1/messages"},
      {"https://h/x", "/x/x/y", "https://h/x/y"},
      {"https://h/api", "/API/v1/messages", "https://h/api/API/v1/messages"},
      {"https://h/v2", "/V1/chat", "https://h/v2/chat"},
      {"https://h/v2", "/v1", "https://h/v2/v1"},
      {"https://h/v10/x", "/v1/a", "https://h/v10/x/a"},
      {"https://h/v1/", "/v1/v1/a", "https://h/v1/a"},
      {"http://127.0.0.1:8080/", "/v1/messages", "http://127.0.0.1:8080/v1/messages"},
      {"https://h/v4?key=1", "/v1/chat", "https://h/v4?key=1/chat"},
  };
  // The expected string is compared exactly, so slashes and letter case matter.
  for (const auto& c : cases) EXPECT_EQ(buildTargetUrl(c.base, c.path), c.url) << c.base << " + " << c.path;

  // The rejected bases are an empty string, one with no scheme, one with no host, one with a
  // non-numeric port, one with a space in the host, and one with a single slash after the scheme.
  for (const char* base : {"", "api.openai.com/v1", "https://", "https://h:port/v1", "https://h w/v1", "http:/h"})
    EXPECT_THROW(buildTargetUrl(base, "/v1/chat/completions"), InvalidTargetUrl) << base;
}

}  // namespace
}  // namespace vexmora::local_proxy
