#include <zlib.h>

#include <atomic>

#include "forwarding_fixture.h"
#include "scripted_upstream.h"

namespace vexmora::test {
namespace {

std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class Forwarding : public ForwardingFixture {};

TEST_F(Forwarding, ProviderSeesOnlyTheRouteCredentialAndTheClientsOtherHeaders) {
  const std::string answer = R"({"id":"c1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":34}})";
  FakeHttpServer upstream([&](const FakeRequest&) { return FakeResponse::json(200, answer); });
  routeTo(upstream.baseUrl() + "/v1");
  const std::string body = R"({"model":"gpt-4o","messages":[]})";
  auto r = roundTrip(port, httpRequest("POST", "/v1/chat/completions?api-version=2024-06-01",
                                       {{"authorization", "Bearer " + kValidKey},
                                        {"x-api-key", kValidKey},
                                        {"api-key", kValidKey},
                                        {"x-custom", "yes"},
                                        {"accept-encoding", "br"},
                                        {"content-type", "application/json"}},
                                       body));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, answer);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("content-type"), "application/json");

  ASSERT_EQ(upstream.requestCount(), 1u);
  const auto seen = upstream.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions?api-version=2024-06-01");
  EXPECT_EQ(seen.header("authorization"), "Bearer upstream-secret-key");
  EXPECT_EQ(seen.headers.count("x-api-key"), 0u);
  EXPECT_EQ(seen.headers.count("api-key"), 0u);
  EXPECT_EQ(seen.header("x-custom"), "yes");
  EXPECT_EQ(seen.header("accept-encoding"), "gzip");
  EXPECT_EQ(seen.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(seen.body, body);

  ASSERT_EQ(logSink->entries.size(), 1u);
  const auto& e = logSink->entries[0];
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/v1/chat/completions");
  EXPECT_EQ(e.provider, "openai");
  EXPECT_EQ(e.routeId, "1");
  EXPECT_EQ(e.model, "gpt-4o");
  EXPECT_EQ(e.statusCode, 200);
  EXPECT_FALSE(e.error);
  EXPECT_EQ(e.promptTokens, 12);
  EXPECT_EQ(e.completionTokens, 34);
  EXPECT_EQ(e.requestBody, body);
  EXPECT_EQ(e.responseBody, answer);
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0].httpStatus, 200);
  EXPECT_EQ(usages[0].httpPath, "/v1/chat/completions");
  EXPECT_FALSE(usages[0].isStream);
  EXPECT_EQ(usages[0].responseTailBytes, answer);
  EXPECT_EQ(usages[0].route.id, "1");

  EXPECT_TRUE(diags.has("[LocalProxyServer]   Upstream auth: ****-key (openai)"));
  EXPECT_TRUE(diags.has("[LocalProxyServer]   → " + upstream.baseUrl() + "/v1/chat/completions?api-version=2024-06-01"));
  EXPECT_TRUE(diags.has("[LocalProxyServer] Route path: provider=openai baseUrl=" + upstream.baseUrl() +
                        "/v1 inbound=openai upstream=openai conversion=false stream(inbound=null upstream=null)"));
  EXPECT_TRUE(diags.has("[LocalProxyServer]   Response handling: passthrough branch (stream=false conversion=false)"));
  EXPECT_TRUE(diags.has("[LocalProxyServer] LOG: POST /v1/chat/completions → openai model=gpt-4o status=200 " +
                        std::to_string(*e.latencyMs) + "ms"));
  for (const auto& line : diags.lines()) {
    EXPECT_EQ(line.find("upstream-secret-key"), std::string::npos) << line;
    EXPECT_EQ(line.find(kValidKey), std::string::npos) << line;
  }
}

TEST_F(Forwarding, RetriesTransientStatusesWithTheirSpacing) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::string retryAfter;
    std::vector<long long> waits;
    int finalStatus;
  } cases[] = {
      {"503 twice then 200", {503, 503, 200}, "", {500, 1500}, 200},
      {"429 with Retry-After 3", {429, 200}, "3", {3000}, 200},
      {"429 with Retry-After 0", {429, 200}, "0", {}, 200},
      {"429 with an unreadable Retry-After", {429, 200}, "soon", {500}, 200},
      {"503 ignores Retry-After", {503, 200}, "9", {500}, 200},
      {"502 three times", {502, 502, 502}, "", {500, 1500}, 502},
      {"500 is not retried", {500}, "", {}, 500},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> n{0};
    FakeHttpServer upstream([&](const FakeRequest&) {
      const auto i = n++;
      auto resp = FakeResponse::json(c.statuses[std::min(i, c.statuses.size() - 1)], R"({"ok":1})");
      if (!c.retryAfter.empty()) resp.headers.emplace_back("Retry-After", c.retryAfter);
      return resp;
    });
    routeTo(upstream.baseUrl());
    waits.clear();
    diags.clear();
    auto r = post("/v1/chat/completions", R"({"model":"m"})");
    EXPECT_EQ(r.status, c.finalStatus) << c.name;
    EXPECT_EQ(upstream.requestCount(), c.statuses.size()) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    for (const auto& req : upstream.requests()) EXPECT_EQ(req.body, R"({"model":"m"})") << c.name;
    if (c.statuses.size() > 1 && c.waits.size() == c.statuses.size() - 1) {
      EXPECT_TRUE(diags.has("[LocalProxyServer]   ← " + std::to_string(c.statuses[0]) + " from upstream, retry 1/2 after " +
                            std::to_string(c.waits[0]) + "ms"))
          << c.name;
    }
  }
  EXPECT_TRUE(diags.has(R"([LocalProxyServer] LOG: POST /v1/chat/completions → openai model=m status=500 )" +
                        std::to_string(*logSink->entries.back().latencyMs) + "ms"));
}

TEST_F(Forwarding, UpstreamFailuresBecomeNormalisedErrors) {
  FakeHttpServer upstream([](const FakeRequest& req) {
    if (req.path == "/v1/limited")
      return FakeResponse::json(429, R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"},"request_id":"req_1","extra":true})");
    if (req.path == "/v1/auth") return FakeResponse::json(401, "");
    FakeResponse html;
    html.status = 503;
    html.headers = {{"Content-Type", "text/html"}};
    html.body = "<html>down</html>";
    return html;
  });
  routeTo(upstream.baseUrl());
  auto limited = post("/v1/limited", "{}");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("content-type"), "application/json");
  EXPECT_EQ(limited.body, R"J({"error":{"message":"Rate limit reached (request_id: req_1)","type":"requests","param":null,"code":"rate_limit_exceeded"}})J");
  auto auth = post("/v1/auth", "{}");
  EXPECT_EQ(auth.status, 401);
  EXPECT_EQ(auth.body, R"({"error":{"message":"Upstream authentication failed.","type":"invalid_request_error","param":null,"code":"upstream_http_401"}})");
  auto down = post("/v1/other", "{}");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.header("content-type"), "application/json");
  EXPECT_EQ(down.body, R"({"error":{"message":"Upstream service unavailable.","type":"server_error","param":null,"code":"upstream_http_503"}})");
  // Failed statuses are exchanges like any other: logged with their status and reported for usage.
  ASSERT_EQ(logSink->entries.size(), 3u);
  EXPECT_EQ(logSink->entries[1].statusCode, 401);
  EXPECT_FALSE(logSink->entries[1].error);
  ASSERT_EQ(usages.size(), 3u);
  EXPECT_EQ(usages[1].httpStatus, 401);
  EXPECT_TRUE(bugReports.empty());
}

TEST_F(Forwarding, ConnectionFailureIsA502WithALogEntryButNoUsage) {
  routeTo("http://127.0.0.1:" + std::to_string(freeLoopbackPort()));
  const std::string body = R"({"model":"m","x":1})";
  auto r = post("/v1/chat/completions", body);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":{"message":"Upstream error: Connection refused","type":"proxy_error","code":502}})");
  ASSERT_EQ(logSink->entries.size(), 1u);
  EXPECT_FALSE(logSink->entries[0].statusCode);
  EXPECT_EQ(logSink->entries[0].error, "Connection refused");
  EXPECT_EQ(logSink->entries[0].requestBody, body);
  EXPECT_FALSE(logSink->entries[0].responseBody);
  EXPECT_TRUE(usages.empty());
  EXPECT_EQ(bugReports, (std::vector<std::string>{"_forwardToUpstream: Connection refused"}));
  EXPECT_TRUE(diags.has("[LocalProxyServer] Forward error: Connection refused"));
}

class ForwardingTimeouts : public ForwardingFixture {
 protected:
  ForwardingTimeouts() {
    upstreamHeaders = std::chrono::milliseconds(1000);
    upstreamHeadersForImages = std::chrono::milliseconds(6000);
  }
};

TEST_F(ForwardingTimeouts, SlowHeadersAre504UnlessTheBodyLooksLikeAnImageRequest) {
  FakeHttpServer upstream([](const FakeRequest&) {
    auto r = FakeResponse::json(200, R"({"late":true})");
    r.delayMs = 1500;
    return r;
  });
  routeTo(upstream.baseUrl());
  auto slow = post("/v1/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.header("access-control-allow-origin"), "*");
  EXPECT_EQ(slow.body, R"({"error":{"message":"Upstream request timed out after 1s","type":"server_error","param":null,"code":"upstream_timeout"}})");
  ASSERT_EQ(logSink->entries.size(), 1u);
  EXPECT_FALSE(logSink->entries[0].statusCode);
  EXPECT_EQ(logSink->entries[0].error, "Upstream request timed out after 1s");
  EXPECT_TRUE(bugReports.empty());
  EXPECT_TRUE(usages.empty());
  EXPECT_EQ(upstream.requestCount(), 1u);

  auto image = post("/v1/chat/completions",
                    R"({"model":"m","messages":[{"role":"user","content":[{"type": "image_url","image_url":{"url":"x"}}]}]})");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, R"({"late":true})");
}

TEST_F(Forwarding, GzipAnswersAreDecompressedBeforeRelay) {
  const std::string answer = R"({"id":"z","usage":{"prompt_tokens":3,"completion_tokens":4}})";
  FakeHttpServer upstream([&](const FakeRequest&) {
    FakeResponse r = FakeResponse::json(200, gzip(answer));
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  routeTo(upstream.baseUrl());
  auto r = post("/v1/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, answer);
  EXPECT_FALSE(r.header("content-encoding"));
  ASSERT_EQ(logSink->entries.size(), 1u);
  EXPECT_EQ(logSink->entries[0].promptTokens, 3);
}

TEST_F(Forwarding, WholeBodyIsConvertedOrPassedThroughWhenItCannotBe) {
  FakeHttpServer upstream([](const FakeRequest& req) {
    if (req.body.find("broken") != std::string::npos) {
      FakeResponse r;
      r.headers = {{"Content-Type", "text/plain"}};
      r.body = "not json";
      return r;
    }
    return FakeResponse::json(200, R"({"id":"chatcmpl-9","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})");
  });
  routeTo(upstream.baseUrl() + "/v1");
  auto r = roundTrip(port, httpRequest("POST", "/v1/messages", {{"x-api-key", kValidKey}, {"content-type", "application/json"}},
                                       R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto v = parseJson(r.body);
  ASSERT_TRUE(v.is_object()) << r.body;
  EXPECT_EQ(v.as_object().at("type"), "message");
  EXPECT_NE(r.body.find("\"text\":\"Hello\""), std::string::npos) << r.body;

  const auto seen = upstream.requests().at(0);
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  auto up = parseJson(seen.body);
  EXPECT_EQ(up.as_object().at("model"), "claude-x");
  EXPECT_TRUE(up.as_object().at("messages").is_array());
  EXPECT_EQ(seen.header("authorization"), "Bearer upstream-secret-key");
  EXPECT_TRUE(diags.contains("[LocalProxyServer]   Response conversion: openai → anthropic ("));
  EXPECT_TRUE(diags.has("[LocalProxyServer]   Protocol conversion: anthropic → openai"));

  auto passed = roundTrip(port, httpRequest("POST", "/v1/messages", {{"x-api-key", kValidKey}},
                                            R"({"model":"broken","max_tokens":1,"messages":[]})"));
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, "not json");
  EXPECT_TRUE(diags.contains("[LocalProxyServer]   Response conversion failed, passing through: "));
  EXPECT_EQ(logSink->entries.size(), 2u);
  EXPECT_EQ(logSink->entries[1].responseBody, "not json");
}

// ---------------------------------------------------------------------------------------------
// Streams

std::string openAiChunk(const std::string& delta, const std::string& finish = "null") {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
}

TEST_F(Forwarding, AnthropicClientGetsALiveConvertedStreamFromAnOpenAiUpstream) {
  ScriptedUpstream upstream([](const FakeRequest&) {
    ScriptedUpstream::Reply r;
    r.beforeGate = {": keep-alive\n\n", openAiChunk(R"({"role":"assistant","content":"Hel"})")};
    r.afterGate = {openAiChunk(R"({"content":"lo"})", "\"stop\"") +
                       R"(data: {"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})" "\n\n",
                   "data: [DONE]\n\n"};
    return r;
  });
  routeTo(upstream.baseUrl() + "/v1");
  RawHttpConnection c(port);
  c.send(httpRequest("POST", "/v1/messages", {{"x-api-key", kValidKey}, {"anthropic-version", "2023-06-01"}},
                     R"({"model":"claude-x","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(c.waitForBodyContaining("Hel"));
  EXPECT_EQ(c.current().header("content-type"), "text/event-stream");
  EXPECT_NE(c.current().body.find("event: message_start"), std::string::npos);
  EXPECT_FALSE(c.current().complete);
  EXPECT_EQ(upstream.waitingAtGate(), 1);

  upstream.openGate();
  auto r = c.read();
  EXPECT_TRUE(r.complete);
  EXPECT_NE(r.body.find("\"text\":\"lo\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("event: message_stop"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("keep-alive"), std::string::npos);

  const auto seen = upstream.requests().at(0);
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  auto up = parseJson(seen.body).as_object();
  EXPECT_EQ(up.at("stream"), true);
  EXPECT_EQ(seen.header("authorization"), "Bearer upstream-secret-key");
  ASSERT_EQ(logSink->entries.size(), 1u);
  // The usage comes from the upstream's own events.
  EXPECT_EQ(logSink->entries[0].promptTokens, 7);
  EXPECT_EQ(logSink->entries[0].completionTokens, 2);
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_TRUE(usages[0].isStream);
  EXPECT_TRUE(diags.contains("sawMessageStop=true"));
}

TEST_F(Forwarding, OpenAiClientGetsALiveConvertedStreamFromAnAnthropicUpstream) {
  ScriptedUpstream upstream([](const FakeRequest&) {
    ScriptedUpstream::Reply r;
    r.beforeGate = {
        "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-3\","
        "\"usage\":{\"input_tokens\":9,\"output_tokens\":1}}}\r\n\r\n",
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"};
    r.afterGate = {
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"
        "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":2}}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
    return r;
  });
  routeTo(upstream.baseUrl() + "/anthropic.com", "claude");
  RawHttpConnection c(port);
  c.send(httpRequest("POST", "/v1/chat/completions", bearer(),
                     R"({"model":"claude-3","stream":true,"messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(c.waitForBodyContaining("Hel"));
  EXPECT_EQ(c.current().header("content-type"), "text/event-stream");
  EXPECT_EQ(c.current().body.rfind("data: {", 0), 0u) << c.current().body;
  EXPECT_FALSE(c.current().complete);
  upstream.openGate();
  auto r = c.read();
  EXPECT_NE(r.body.find("\"content\":\"lo\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos) << r.body;

  const auto seen = upstream.requests().at(0);
  EXPECT_EQ(seen.path, "/anthropic.com/v1/messages");
  EXPECT_EQ(seen.header("x-api-key"), "upstream-secret-key");
  EXPECT_FALSE(seen.header("anthropic-version").empty());
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
  auto up = parseJson(seen.body).as_object();
  EXPECT_TRUE(up.contains("max_tokens"));
  ASSERT_EQ(logSink->entries.size(), 1u);
  EXPECT_EQ(logSink->entries[0].promptTokens, 9);
  EXPECT_EQ(logSink->entries[0].completionTokens, 1);
}

class ForwardingIdleClose : public ForwardingFixture {
 protected:
  ForwardingIdleClose() { upstreamIdleClose = std::chrono::milliseconds(100); }
};

TEST_F(ForwardingIdleClose, IdleUpstreamConnectionsCloseButAStreamOutlivesTheIdleTime) {
  FakeHttpServer upstream([](const FakeRequest& req) {
    if (req.body.find("\"stream\":true") == std::string::npos) return FakeResponse::json(200, "{}");
    return FakeResponse::sse({openAiChunk(R"({"content":"a"})"), openAiChunk(R"({"content":"b"})"),
                              openAiChunk(R"({"content":"c"})"), "data: [DONE]\n\n"},
                             250);
  });
  routeTo(upstream.baseUrl() + "/v1");

  auto streamed = post("/v1/chat/completions", R"({"model":"m","stream":true})");
  EXPECT_EQ(streamed.status, 200);
  for (const char* part : {R"("content":"a")", R"("content":"c")", "data: [DONE]"})
    EXPECT_NE(streamed.body.find(part), std::string::npos) << streamed.body;

  // Kept for reuse at first, then closed by the gateway once nothing used it for the idle time.
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"m"})").status, 200);
  ASSERT_TRUE(spinUntil([&] { return upstream.openConnections() == 0; })) << upstream.openConnections();
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"m"})").status, 200);
  EXPECT_EQ(upstream.requestCount(), 3u);
}

// A stream that sends "first" and holds the rest until the test opens the gate.
ScriptedUpstream::Reply firstEventThenGate(const FakeRequest&) {
  ScriptedUpstream::Reply r;
  r.beforeGate = {openAiChunk(R"({"content":"first"})")};
  r.afterGate = {"data: [DONE]\n\n"};
  return r;
}

TEST_F(Forwarding, SixteenStreamsToOneHostAllStartBeforeAnyEnds) {
  ScriptedUpstream upstream(firstEventThenGate);
  routeTo(upstream.baseUrl() + "/v1");
  std::vector<std::unique_ptr<RawHttpConnection>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawHttpConnection>(port));
    clients.back()->send(httpRequest("POST", "/v1/chat/completions", bearer(), R"({"model":"m","stream":true})"));
  }
  ASSERT_TRUE(spinUntil([&] {
    for (auto& c : clients)
      if (c->current().body.find("first") == std::string::npos) return false;
    return true;
  })) << "streams waiting at the upstream: " << upstream.waitingAtGate();
  EXPECT_EQ(upstream.finished(), 0);
  upstream.openGate();
  for (auto& c : clients) {
    auto r = c->read();
    EXPECT_TRUE(r.complete);
    EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos);
  }
  EXPECT_EQ(logSink->entries.size(), 16u);
}

TEST_F(Forwarding, ClientLeavingMidStreamDropsTheUpstreamRequest) {
  ScriptedUpstream upstream(firstEventThenGate);
  routeTo(upstream.baseUrl() + "/v1");
  {
    RawHttpConnection c(port);
    c.send(httpRequest("POST", "/v1/chat/completions", bearer(), R"({"model":"m","stream":true})"));
    ASSERT_TRUE(c.waitForBodyContaining("first"));
    c.disconnect();
  }
  ASSERT_TRUE(spinUntil([&] { return upstream.droppedWhileWaiting() == 1; }));
  ASSERT_TRUE(spinUntil([&] { return server->inFlightRequests() == 0; }));
  ASSERT_EQ(logSink->entries.size(), 1u);
  EXPECT_EQ(logSink->entries[0].statusCode, 200);
  EXPECT_TRUE(diags.contains("[LocalProxyServer] Streaming failed: "));
}

TEST_F(Forwarding, StopAbortsUpstreamRequestsInFlight) {
  ScriptedUpstream upstream(firstEventThenGate);
  routeTo(upstream.baseUrl() + "/v1");
  RawHttpConnection c(port);
  c.send(httpRequest("POST", "/v1/chat/completions", bearer(), R"({"model":"m","stream":true})"));
  ASSERT_TRUE(c.waitForBodyContaining("first"));
  run(server->stop());
  EXPECT_TRUE(c.waitForClose());
  ASSERT_TRUE(spinUntil([&] { return upstream.droppedWhileWaiting() == 1; }));
  ASSERT_TRUE(spinUntil([&] { return server->inFlightRequests() == 0; }));
  // A new client is made on the next request.
  run(server->ensureRunning());
  FakeHttpServer plain([](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  routeTo(plain.baseUrl());
  EXPECT_EQ(post("/v1/chat/completions", "{}").status, 200);
}

}  // namespace
}  // namespace vexmora::test
