/*
 * Drives the gateway's local proxy server over raw HTTP to check how request bodies are read and
 * how a request's model picks a route. The RequestBody tests send hand-built bytes through
 * RawHttpConnection, so uploads can be oversized, chunked, stalled or abandoned. They then check
 * the status, the JSON error body built by proxyForm, the server's in-flight count and the calls
 * the forwarder recorded. The route tests replace the server's config with updateConfig for each
 * case, post one body, and compare either the route id and forwarded model the forwarder saw or
 * the error answer, plus the diagnostic lines that explain each choice.
 */
#include "gateway_fixture.h"

namespace vexmora::test {
namespace {

// Builds the exact error body the tests expect from the proxy: an object holding message, type
// "proxy_error" and a numeric code. json::quote escapes the message so that quotes inside it
// cannot break the JSON.
std::string proxyForm(const std::string& message, int code) {
  return R"({"error":{"message":)" + json::quote(message) + R"(,"type":"proxy_error","code":)" + std::to_string(code) + "}}";
}

class RequestBody : public GatewayFixture {
 protected:
  // Shortens the body-read timeout to 300 ms so the stall test gets its answer quickly. The 408
  // test still expects the text to say 30s, so that message does not follow this setting.
  LocalProxyServerOptions options() override {
    auto o = GatewayFixture::options();
    o.timings.bodyRead = std::chrono::milliseconds(300);
    return o;
  }
  void SetUp() override {
    GatewayFixture::SetUp();
    // A single route with id "1" and no allow-list gives every authorised, well-formed request in
    // these tests somewhere to be forwarded.
    server->updateConfig(makeConfig({makeRoute("1")}));
  }
  // Head of an authorised chat-completions POST that declares `length` body bytes. The caller
  // appends the body, or only part of it to stage a stall or an early leave.
  std::string head(size_t length) {
    return "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + kValidKey +
           "\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
  }
};

// Checks the edge at kMaxRequestBodyBytes. A body of exactly that size is forwarded whole; one
// byte more is refused with 413, the connection is closed, and the forwarder is never called.
TEST_F(RequestBody, ExactlyTheLimitIsForwardedOneByteMoreIs413) {
  const std::string body(kMaxRequestBodyBytes, 'a');
  {
    RawHttpConnection c(port);
    c.send(head(body.size()) + body);
    // Allows 60 s instead of the default 10 s because the whole 32 MB body has to pass through the
    // event loop.
    auto r = c.read(std::chrono::milliseconds(60000));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(forwarder->calls.size(), 1u);
    EXPECT_EQ(forwarder->calls[0].body.size(), static_cast<qsizetype>(kMaxRequestBodyBytes));
  }
  // Cleared so that the empty check at the end only sees calls made by the oversized request.
  forwarder->calls.clear();
  {
    RawHttpConnection c(port);
    c.send(head(body.size() + 1) + body + "a");
    auto r = c.read(std::chrono::milliseconds(60000));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, proxyForm("Request body exceeds the local proxy limit (32 MB).", 413));
    // A 413 has to end the connection too: the header announces it, and waitForClose then confirms
    // that the server really closed the socket.
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.waitForClose());
  }
  EXPECT_TRUE(forwarder->calls.empty());
}

TEST_F(RequestBody, ChunkedUploadIsDecodedAndLimitedToo) {
  RawHttpConnection c(port);
  // The first chunk is 5 bytes and the second is 8, sent separately and splitting the JSON inside
  // a key. Decoding must join them into the 13-byte body checked below.
  c.send("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + kValidKey +
         "\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{\"mod\r\n");
  c.send("8\r\nel\":\"m\"}\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
  ASSERT_EQ(forwarder->calls.size(), 1u);
  EXPECT_EQ(forwarder->calls[0].body, R"({"model":"m"})");

  // Chunks adding up to one byte over the limit.
  RawHttpConnection big(port);
  // Two chunks of half the limit plus one 1-byte chunk. For an even limit that totals limit + 1,
  // for example 16 MiB + 16 MiB + 1.
  const size_t half = kMaxRequestBodyBytes / 2;
  auto chunk = [](size_t n) {
    char size[32];
    // Chunk sizes are written in hex, so n = 1 gives "1\r\n" and n = 16 gives "10\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return std::string(size) + std::string(n, 'b') + "\r\n";
  };
  big.send("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + kValidKey +
           "\r\ntransfer-encoding: chunked\r\n\r\n" + chunk(half) + chunk(half) + chunk(1) + "0\r\n\r\n");
  auto r = big.read(std::chrono::milliseconds(60000));
  EXPECT_EQ(r.status, 413);
  // Still one call: the small request from above stays recorded, and the oversized upload adds
  // none.
  EXPECT_EQ(forwarder->calls.size(), 1u);
}

TEST_F(RequestBody, StalledBodyIsAnswered408AndFreesTheSlot) {
  RawHttpConnection c(port);
  // Declares 100 bytes but sends only the 9 of `{"model":` and then goes silent, so the 300 ms
  // body-read timer is what produces the answer.
  c.send(head(100) + "{\"model\":");
  auto r = c.read();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, proxyForm("Timed out waiting for request body (30s).", 408));
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.waitForClose());
  // A zero in-flight count shows that the timed-out request gave up its slot.
  EXPECT_EQ(server->inFlightRequests(), 0);
  EXPECT_TRUE(forwarder->calls.empty());
}

TEST_F(RequestBody, ClientLeavingDuringUploadNeverLeaksItsSlot) {
  for (int i = 0; i < 5; ++i) {
    RawHttpConnection c(port);
    c.send(head(1000) + "{\"model\":\"m\"");
    // Waiting until the server counts the request as in flight makes sure the disconnect lands
    // during the body read, not before the server has parsed the head.
    ASSERT_TRUE(spinUntil([&] { return server->inFlightRequests() == 1; }));
    c.disconnect();
    // Each round must bring the count back to zero, so a slot kept by any one of the five
    // abandoned uploads stops the test there.
    ASSERT_TRUE(spinUntil([&] { return server->inFlightRequests() == 0; }));
  }
  // A client that leaves before its headers are complete, or right after them.
  {
    RawHttpConnection c(port);
    // The head is cut off inside a header. Leaving the block destroys the connection and its
    // socket before the headers ever complete.
    c.send("POST /v1/chat/completions HTTP/1.1\r\nhost:");
  }
  {
    RawHttpConnection c(port);
    c.send(head(10));
  }
  // Spins for 50 ms with a predicate that never holds, only so the server can handle both
  // disconnects. The return value is ignored.
  spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(server->inFlightRequests(), 0);
  // A normal request afterwards shows the server still accepts and forwards work.
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"m"})").status, 200);
}

TEST_F(RequestBody, RefusalBeforeTheBodyKeepsTheConnectionUsable) {
  RawHttpConnection c(port);
  // No authorization header, but a 5000-byte body. The follow-up on the same socket only gets a
  // 200 if those bytes were not read as the start of a new request.
  c.send(httpRequest("POST", "/v1/chat/completions", {}, std::string(5000, 'x')));
  EXPECT_EQ(c.read().status, 401);
  c.send(httpRequest("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})"));
  EXPECT_EQ(c.read().status, 200);
}

// ---------------------------------------------------------------------------------------------

class RouteSelectionOverHttp : public GatewayFixture {};

// One row of the route table. A status of 200 means the request must be forwarded to routeId; any
// other status means the error text must come back and nothing may be forwarded.
struct RouteCase {
  const char* name;
  std::vector<LocalProxyRoute> routes;
  std::optional<std::string> relay;
  std::string body;
  // Expected outcome: a route id and the upstream body's model, or an error status and text.
  std::string routeId;
  std::optional<std::string> sentModel;  // model member of the forwarded body; nullopt: body unchanged
  int status = 200;
  std::string error = {};
};

TEST_F(RouteSelectionOverHttp, EveryIdentifierFormPicksItsRoute) {
  // Shorthand for a keyed route with an optional allow-list. Rows that call makeRoute directly
  // with "" as the third argument build keyless routes, which the table expects never to be
  // picked.
  auto r = [](std::string id, std::vector<std::string> allowed = {}) { return makeRoute(std::move(id), std::move(allowed)); };
  // Shared end of the 404 no-match text. Each row puts the quoted model in front of it; a body
  // with no model leaves the quotes empty, as in `model ""`.
  const std::string noMatchTail =
      "\". Please open VexMora APP → My Models → tap the copy button on the model card to get the correct model name "
      "(e.g. vexmora/route-1:gpt-4o), then use it in your tool.";
  // Worked example: in "numeric id order", routes 9 and 10 are both open and route 10 wins, so ids
  // are compared as numbers, since string order would pick 9. Platform rows forward on route id
  // "0", and the route-prefixed forms forward the model with the prefix stripped.
  const RouteCase cases[] = {
      {"platform form with slashes in relay", {r("1")}, "https://relay.example///", R"({"model":" vexmora-platform/gpt-4o"})",
       "0", "gpt-4o"},
      {"platform colon form", {}, "https://relay.example", R"({"model":"platform:gpt-4o-mini","stream":true})", "0",
       "gpt-4o-mini"},
      {"platform prefix alone", {}, "https://relay.example", R"({"model":"platform:"})", "0", std::nullopt},
      {"platform without relay", {r("1")}, std::nullopt, R"({"model":"vexmora-platform/gpt-4o"})", "", std::nullopt, 400,
       "This model uses a platform route (vexmora-platform/…) but no new-api root URL is configured. Please check the "
       "gateway address in the app or re-login and try again."},
      {"blank relay", {r("1")}, "   ", R"({"model":"platform:x"})", "", std::nullopt, 400,
       "This model uses a platform route (vexmora-platform/…) but no new-api root URL is configured. Please check the "
       "gateway address in the app or re-login and try again."},
      {"exact allow-list match ignoring case, newest wins", {r("3", {"GPT-4o"}), r("12", {"GPT-4o"})}, {},
       R"({"model":"gpt-4o"})", "12", "GPT-4o"},
      {"containment match", {r("5", {"claude-sonnet-4"}), r("6", {"gpt-4o"})}, {}, R"({"model":"sonnet"})", "5",
       "claude-sonnet-4"},
      {"slash route form", {r("3", {"x"}), r("4")}, {}, R"({"model":"vexmora/route-3:gpt-4o"})", "3", "gpt-4o"},
      {"slash route form without that route", {r("4", {"y"}), r("5")}, {}, R"({"model":"vexmora/route-3:gpt-4o"})", "5",
       "vexmora/route-3:gpt-4o"},
      {"placeholder id keeps the model", {r("7", {"z"}), r("8")}, {}, R"({"model":"vexmora-route-7"})", "7",
       "vexmora-route-7"},
      {"dash route with model", {r("7", {"z"})}, {}, R"({"model":"vexmora-route-7/ gpt-4o "})", "7", "gpt-4o"},
      {"dash route whose id holds a slash", {r("7/a"), r("7")}, {}, R"({"model":"vexmora-route-7/a"})", "7/a",
       "vexmora-route-7/a"},
      {"short route form", {r("7", {"z"}), r("8")}, {}, R"({"model":"route-7: gpt-4o"})", "7", "gpt-4o"},
      {"underscore route form", {r("7", {"z"}), r("8")}, {}, R"({"model":"vex_mora/route7:claude"})", "7", "claude"},
      {"route form with an ambiguous id", {r("7", {"a"}), r("7", {"b"}), r("2", {"c"})}, {}, R"({"model":"route-7:m"})",
       "7", "route-7:m"},
      {"keyless route is no candidate", {makeRoute("8", {}, ""), r("2")}, {}, R"({"model":"vexmora-route-8"})", "2",
       "vexmora-route-8"},
      {"numeric id order", {r("9"), r("10")}, {}, R"({"model":"anything"})", "10", "anything"},
      {"open route before restricted", {r("20", {"other"}), r("3")}, {}, R"({"model":"unknown-model"})", "3",
       "unknown-model"},
      {"exact raw allow-list for non-bare", {r("4"), r("6", {"vexmora/platform:gpt-4o"})}, {},
       R"({"model":"vexmora/platform:gpt-4o"})", "6", "vexmora/platform:gpt-4o"},
      {"any route as last resort", {r("4", {"a"}), r("6", {"b"})}, {}, R"({"model":"vexmora/platform:x"})", "6",
       "vexmora/platform:x"},
      {"no model goes to newest open route", {r("4"), r("6"), r("9", {"a"})}, {}, R"({"stream":false})", "6",
       std::nullopt},
      {"not json goes to an open route unchanged", {r("4")}, {}, "not json at all", "4", std::nullopt},
      {"no model and no open route", {r("4", {"a"})}, {}, R"({"messages":[]})", "", std::nullopt, 404,
       "Local proxy is running but no BYOK route matched model \"" + noMatchTail},
      {"no routes at all", {}, {}, R"({"model":"gpt-4o"})", "", std::nullopt, 404,
       "Local proxy is running but has no BYOK routes on this device. Your credential list may be synced from "
       "VexMora, but upstream provider API keys are stored on each device only and are not downloaded from the "
       "server. On THIS device, open VexMora → BYOK credentials, edit each credential, and re-enter the upstream API "
       "key, then retry."},
      {"only keyless routes", {makeRoute("1", {}, "")}, {}, R"({"model":"gpt-4o"})", "", std::nullopt, 404,
       "Local proxy is running but no BYOK route matched model \"gpt-4o" + noMatchTail},
  };
  for (const auto& c : cases) {
    // Each row clears the recorded calls and replaces the whole config, so no row depends on the
    // one before it.
    forwarder->calls.clear();
    server->updateConfig(makeConfig(c.routes, c.relay));
    auto resp = post("/v1/chat/completions", c.body);
    if (c.status != 200) {
      EXPECT_EQ(resp.status, c.status) << c.name;
      EXPECT_EQ(resp.body, proxyForm(c.error, c.status)) << c.name;
      EXPECT_TRUE(forwarder->calls.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(resp.status, 200) << c.name;
    ASSERT_EQ(forwarder->calls.size(), 1u) << c.name;
    const auto& call = forwarder->calls[0];
    EXPECT_EQ(call.route.id, c.routeId) << c.name;
    // With sentModel set, only the parsed model member is compared. Otherwise the forwarded body
    // must match the sent text byte for byte, which covers non-JSON bodies and bodies without a
    // model.
    if (c.sentModel) {
      bool ok = false;
      auto v = json::parse(call.body.toStdString(), &ok);
      ASSERT_TRUE(ok && v.is_object()) << c.name;
      EXPECT_EQ(v.as_object().at("model"), c.sentModel->c_str()) << c.name;
    } else {
      EXPECT_EQ(call.body.toStdString(), c.body) << c.name;
    }
  }
}

TEST_F(RouteSelectionOverHttp, PlatformRouteUsesTheCallersKeyAndNormalisedRelay) {
  // The relay has spaces around it and several trailing slashes. The route built from it must
  // carry them stripped, use the caller's bearer key, provider openai, no allow-list and byokMode
  // off.
  server->updateConfig(makeConfig({}, " https://relay.example/// "));
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"vexmora-platform/gpt-4o","n":1})").status, 200);
  ASSERT_EQ(forwarder->calls.size(), 1u);
  const auto& route = forwarder->calls[0].route;
  EXPECT_EQ(route.provider, "openai");
  EXPECT_EQ(route.targetBaseUrl, "https://relay.example");
  EXPECT_EQ(route.apiKey, kValidKey);
  EXPECT_TRUE(route.allowedModels.empty());
  EXPECT_FALSE(route.byokMode);
  EXPECT_EQ(forwarder->calls[0].modelName, "gpt-4o");
  // The rewrite keeps the member's place.
  EXPECT_EQ(forwarder->calls[0].body, R"({"model":"gpt-4o","n":1})");
}

// Each config and post exercises one selection branch, and diags.has checks that branch's full log
// line. With ids 3 and 12 both allowing GPT-4o, route 12 is picked and the line reports 2 matches.
TEST_F(RouteSelectionOverHttp, PrintsWhyARouteWasChosen) {
  server->updateConfig(makeConfig({makeRoute("3", {"GPT-4o"}), makeRoute("12", {"GPT-4o"})}));
  post("/v1/chat/completions", R"({"model":"gpt-4o"})");
  EXPECT_TRUE(diags.has("[LocalProxyServer] Fuzzy matched bare model \"gpt-4o\" → route id=12 (allowlist exact, "
                        "canonical=GPT-4o). 2 routes matched; using first."));
  EXPECT_TRUE(diags.has("[LocalProxyServer] Matched route: openai (id=12, target=https://api.example.com/v1, "
                        "model=GPT-4o, rawModel=gpt-4o)"));

  server->updateConfig(makeConfig({makeRoute("5", {"claude-sonnet-4"})}));
  post("/v1/chat/completions", R"({"model":"sonnet"})");
  EXPECT_TRUE(diags.has("[LocalProxyServer] Fuzzy matched bare model \"sonnet\" → route id=5 (allowlist contains, "
                        "resolved=claude-sonnet-4). "));

  server->updateConfig(makeConfig({makeRoute("1"), makeRoute("2")}));
  post("/v1/chat/completions", R"({"model":"x"})");
  EXPECT_TRUE(diags.has("[LocalProxyServer] No explicit allowlist match for \"x\"; falling back to open route id=2 "
                        "(empty-allowlist, id order)."));

  server->updateConfig(makeConfig({makeRoute("1", {"a"})}));
  post("/v1/chat/completions", R"({"model":"vexmora/route-9:x"})");
  EXPECT_TRUE(diags.has("[LocalProxyServer] Cursor-challenge fallback for model \"vexmora/route-9:x\" — no allowlist "
                        "or open route accepts it. Routing via credential id=1."));

  server->updateConfig(makeConfig({makeRoute("1", {"vexmora/route-9:x"}), makeRoute("2", {"vexmora/route-9:x"})}));
  post("/v1/chat/completions", R"({"model":"vexmora/route-9:x"})");
  EXPECT_TRUE(diags.has("[LocalProxyServer] Multiple BYOK routes explicitly allow model \"vexmora/route-9:x\"; "
                        "selecting credential id=2 (allowlist + id order). Tighten model allowlists to eliminate this "
                        "ambiguity."));
  // Several of the configs above hold two routes, so this update line is expected at least once.
  EXPECT_TRUE(diags.has("[LocalProxyServer] Routes updated: 2 route(s)"));
}

}  // namespace
}  // namespace vexmora::test
