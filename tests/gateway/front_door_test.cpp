/*
 * Drives the local proxy server over real loopback sockets and checks what a client sees: CORS
 * preflight, key extraction and refusal bodies, the status page, the model list, the master
 * switch, the cap on requests in flight, keep-alive, error handling, and then start and stop. Each
 * test gets a fresh server from GatewayFixture, whose recording forwarder stands in for upstream,
 * so a test can tell whether a request got past the checks by counting forwarder->calls. Refusals
 * are compared byte for byte against JSON built by keyForm and proxyForm, so the field order in
 * those helpers is part of what is checked.
 */
#include <QTcpServer>

#include "gateway_fixture.h"

namespace vexmora::test {
namespace {

// Builds the exact body of a key refusal: the message is escaped through json::quote and param is
// a literal null, so any change in field order or spacing from the server fails the byte
// comparison.
std::string keyForm(const std::string& message) {
  return R"({"error":{"message":)" + json::quote(message) + R"(,"type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
}
// Builds the body of a proxy-level refusal, where code repeats the HTTP status as a number; for
// example, proxyForm(m, 403) ends with "code":403}}.
std::string proxyForm(const std::string& message, int code) {
  return R"({"error":{"message":)" + json::quote(message) + R"(,"type":"proxy_error","code":)" + std::to_string(code) + "}}";
}

// Used for forwarded paths without a usable key; the model list without a key gets a shorter
// message instead.
const std::string kMissingForwarded =
    "Missing Authorization: Bearer sk-… or x-api-key (the API Key distributed by VexMora).";
const std::string kNotRegistered =
    "VexMora key is invalid or not registered. Please complete tool configuration in the VexMora app or copy the key "
    "to register this device, and ensure the network can reach new-api for initial validation.";
// Refusal for a key not in sk- form, such as a provider key passed straight through.
const std::string kOnlyServiceKeys =
    "The local proxy only accepts VexMora-distributed sk-* keys. Do not pass upstream provider keys directly.";
const std::string kMasterOff =
    "The master API switch is turned off. Please enable it on the VexMora home screen before local forwarding can "
    "take effect.";

using Headers = std::vector<std::pair<std::string, std::string>>;

class FrontDoor : public GatewayFixture {};

// Preflight must succeed on every path, even with the switch off and no key, and must never reach
// the forwarder; the query string on the third path does not change that.
TEST_F(FrontDoor, PreflightOnAnyPathAnswersCorsWithoutKeyOrSwitch) {
  server->setMasterSwitchAllowsForwarding(false);
  for (const std::string path : {"/v1/chat/completions", "/_proxy/status", "/anything/else?x=1"}) {
    auto r = roundTrip(port, httpRequest("OPTIONS", path));
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "Authorization, Content-Type, x-api-key, api-key");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(forwarder->calls.empty());
  EXPECT_TRUE(diags.has("[LocalProxyServer][RES] OPTIONS HTTP 204"));
}

// Pairs each header shape with its outcome: either a 4xx with a fixed body, or acceptance, which
// shows as exactly one forwarder call and the recording forwarder's 200.
TEST_F(FrontDoor, KeyRefusalsAndAcceptedKeyForms) {
  struct Case {
    const char* name;
    std::string method, path;
    Headers headers;
    int status;
    std::string body;  // empty: accepted and forwarded
  } cases[] = {
      {"models without key", "GET", "/v1/models", {}, 401, keyForm("Missing Authorization header or x-api-key.")},
      {"models with lp- key", "GET", "/v1/models", bearer("lp-abc123456789"), 401, keyForm("Invalid API key.")},
      {"models with unknown key", "GET", "/models", bearer("sk-unknown-123456"), 401, keyForm("Invalid API key.")},
      {"forwarded without key", "POST", "/v1/chat/completions", {}, 401, keyForm(kMissingForwarded)},
      {"sk-local-proxy placeholder", "POST", "/v1/chat/completions", bearer("sk-local-proxy-abc"), 400, ""},
      {"lp- placeholder in x-api-key", "POST", "/v1/messages", {{"x-api-key", "LP-old"}}, 400, ""},
      {"provider key", "POST", "/v1/chat/completions", bearer("AIzaSyProviderKey"), 401, keyForm(kOnlyServiceKeys)},
      {"unregistered service key", "POST", "/v1/chat/completions", bearer("sk-unknown-123456"), 401,
       keyForm(kNotRegistered)},
      {"blank x-api-key hides api-key", "POST", "/v1/chat/completions",
       {{"x-api-key", "  "}, {"api-key", kValidKey}}, 401, keyForm(kMissingForwarded)},
      {"lower-case bearer", "POST", "/v1/chat/completions", {{"authorization", "bearer   " + kValidKey + " "}}, 200, ""},
      {"bare key in authorization", "POST", "/v1/chat/completions", {{"authorization", kValidKey}}, 200, ""},
      {"basic auth beside x-api-key", "POST", "/v1/chat/completions",
       {{"authorization", "Basic dXNlcjpwYXNz"}, {"x-api-key", kValidKey}}, 200, ""},
      {"api-key alone", "POST", "/v1/chat/completions", {{"api-key", kValidKey}}, 200, ""},
  };
  // Gives accepted requests a route, so acceptance shows up as a forwarder call.
  server->updateConfig(makeConfig({makeRoute("1")}));
  for (const auto& c : cases) {
    // Cleared for each case, so the size check below counts only this case's forwarding.
    forwarder->calls.clear();
    auto h = c.headers;
    // POST cases carry a model body; GET cases send none.
    auto r = roundTrip(port, httpRequest(c.method, c.path, h, c.method == "POST" ? R"({"model":"m"})" : ""));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(forwarder->calls.size(), 1u) << c.name;
    } else {
      EXPECT_TRUE(forwarder->calls.empty()) << c.name;
      EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.name;
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << c.name;
      // The placeholder cases leave body empty because their text includes the bound port, which
      // is checked separately below.
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body) << c.name;
      }
    }
  }
  // The placeholder text names the port the gateway is bound to.
  auto r = post("/v1/chat/completions", "{}", bearer("sk-local-proxy-abc"));
  // The port is whatever the fixture picked, so the expected text is built from port rather than
  // from a constant.
  EXPECT_EQ(r.body, proxyForm("Deprecated lp-* / sk-local-proxy-* placeholder keys. Please use a VexMora-distributed "
                              "sk-* key in your tool, with Base URL http://127.0.0.1:" +
                                  std::to_string(port) + "/v1 .",
                              400));
  // The key reaches the validator exactly as found (trimmed, case kept).
  EXPECT_EQ(validator->asked.back(), kValidKey);
}

// The status page checks the key even with forwarding switched off; a key without the sk- prefix
// is refused just like a missing one.
TEST_F(FrontDoor, StatusPageNeedsAValidKeyButNotTheSwitch) {
  server->setMasterSwitchAllowsForwarding(false);
  auto refused = roundTrip(port, httpRequest("GET", "/_proxy/status"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, keyForm("A valid VexMora sk-* key is required to access local proxy status."));
  auto wrongKind = roundTrip(port, httpRequest("GET", "/_proxy/status", {{"x-api-key", "other-key-123456"}}));
  EXPECT_EQ(wrongKind.status, 401);

  auto plain = roundTrip(port, httpRequest("GET", "/_proxy/status", bearer()));
  EXPECT_EQ(plain.status, 200);
  // The plain status has three members; routes is 0 because startServer applies no configuration.
  EXPECT_EQ(plain.body, R"({"status":"running","port":)" + std::to_string(port) + R"(,"routes":0})");

  // verbose=true does not turn on the verbose form, so the body matches the plain one; the next
  // test uses verbose=1.
  auto notVerbose = roundTrip(port, httpRequest("GET", "/_proxy/status?verbose=true", bearer()));
  EXPECT_EQ(notVerbose.body, plain.body);
  // The status page leaves no trace on the console.
  EXPECT_FALSE(diags.contains("/_proxy/status"));
}

// Verbose status appends the key count, in-flight count, cap, switch state and one summary per
// route, in a fixed order; it answers POST as well as GET.
TEST_F(FrontDoor, VerboseStatusAddsFiveMembersInOrder) {
  keyStore->registered = {"sk-a", "sk-b"};
  auto open = makeRoute("7");
  open.targetBaseUrl = "https://open.example";
  // Route 7 has a custom target and no allowed models, and route 9 allows two, so
  // allowed_model_count is 0 and 2.
  server->updateConfig(makeConfig({open, makeRoute("9", {"a", "b"})}));
  auto r = roundTrip(port, httpRequest("POST", "/_proxy/status?verbose=1", bearer()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"running","port":)" + std::to_string(port) +
                        R"(,"routes":2,"registered_vexmora_sk_count":2,"in_flight_requests":0,)"
                        R"("max_concurrent_requests":96,"master_switch_allows_forwarding":true,"route_summary":[)"
                        R"({"id":"7","provider":"openai","target":"https://open.example","allowed_model_count":0},)"
                        R"({"id":"9","provider":"openai","target":"https://api.example.com/v1","allowed_model_count":2}]})");

  // A key count that throws is reported as 0 rather than failing the page.
  keyStore->failCount = true;
  auto failing = roundTrip(port, httpRequest("GET", "/_proxy/status?verbose=1", bearer()));
  EXPECT_NE(failing.body.find(R"("registered_vexmora_sk_count":0)"), std::string::npos) << failing.body;
}

// With no validator, only keys in the key store's registered set pass; kValidKey, known only to
// the removed validator, is refused.
TEST_F(FrontDoor, WithoutValidatorTheDeviceRegistryDecides) {
  server->setKeyValidator(nullptr);
  keyStore->registered = {"sk-registered-here"};
  EXPECT_EQ(roundTrip(port, httpRequest("GET", "/v1/models", bearer("sk-registered-here"))).status, 200);
  EXPECT_EQ(roundTrip(port, httpRequest("GET", "/v1/models", bearer(kValidKey))).status, 401);
}

// With the switch off, every forwarded path, the model list included, gets 403 before any
// forwarding.
TEST_F(FrontDoor, MasterSwitchOffRefusesForwardedPathsAndModelList) {
  server->setMasterSwitchAllowsForwarding(false);
  for (const std::string path : {"/v1/chat/completions", "/v1/models", "/v1/anything"}) {
    auto r = post(path, R"({"model":"x"})");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, proxyForm(kMasterOff, 403)) << path;
  }
  EXPECT_TRUE(forwarder->calls.empty());
}

// Route 2 has an empty upstream key and is left out; route 3 has no allowed models and is listed
// as vexmora-route-3; shared appears once, at its first position.
TEST_F(FrontDoor, ModelListSkipsKeylessRoutesAndListsEachIdOnce) {
  server->updateConfig(makeConfig({
      makeRoute("1", {"gpt-4o", "shared"}),
      makeRoute("2", {"hidden"}, ""),
      makeRoute("3"),
      makeRoute("4", {"shared", "claude"}),
  }));
  for (const std::string path : {"/v1/models", "/models"}) {
    auto r = roundTrip(port, httpRequest("GET", path, bearer()));
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    bool ok = false;
    auto v = json::parse(r.body, &ok);
    ASSERT_TRUE(ok) << r.body;
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("object"), "list");
    std::vector<std::string> ids;
    // All entries must share one created timestamp, so this set ends with a single value.
    std::set<std::int64_t> created;
    for (const auto& m : o.at("data").as_array()) {
      const auto& e = m.as_object();
      ids.emplace_back(e.at("id").as_string());
      EXPECT_EQ(e.at("object"), "model");
      EXPECT_EQ(e.at("owned_by"), "vexmora-proxy");
      created.insert(e.at("created").as_int64());
      // Each model entry has exactly id, object, owned_by and created.
      EXPECT_EQ(e.size(), 4u);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"gpt-4o", "shared", "vexmora-route-3", "claude"}));
    EXPECT_EQ(created.size(), 1u);
  }
}

// Fills all 96 slots with held requests and expects the 97th to get 503 with Retry-After. It then
// releases one held call and lets clients disconnect, checking that each freed slot lowers the
// count.
TEST_F(FrontDoor, CapsRequestsInFlightAt96) {
  server->updateConfig(makeConfig({makeRoute("1")}));
  forwarder->hold = true;
  const auto request = httpRequest("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})");
  std::vector<std::unique_ptr<RawHttpConnection>> held;
  // Each request gets its own connection, so all 96 can be in flight at once.
  for (int i = 0; i < 96; ++i) {
    held.push_back(std::make_unique<RawHttpConnection>(port));
    held.back()->send(request);
  }
  // Waiting on the forwarder's count proves that every request passed the checks and is parked,
  // not merely connected.
  ASSERT_TRUE(spinUntil([&] { return forwarder->holding == 96; })) << forwarder->holding;
  EXPECT_EQ(server->inFlightRequests(), 96);

  auto refused = roundTrip(port, request);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.body, proxyForm("Local proxy concurrency limit reached (96). Please retry later.", 503));
  EXPECT_TRUE(diags.has("[LocalProxyServer] Rejecting request: concurrency cap 96/96 reached"));
  // Preflight, status and model list are not counted against the cap.
  EXPECT_EQ(roundTrip(port, httpRequest("GET", "/v1/models", bearer())).status, 200);

  // Releasing one held call frees exactly one slot, taking the count from 96 to 95.
  forwarder->release();
  ASSERT_TRUE(spinUntil([&] { return server->inFlightRequests() == 95; }));
  // done starts past the end and takes the index of whichever connection has a complete reply; the
  // others are still held and incomplete.
  size_t done = held.size();
  ASSERT_TRUE(spinUntil([&] {
    for (size_t i = 0; i < held.size(); ++i)
      if (held[i]->current().complete) done = i;
    return done < held.size();
  }));
  EXPECT_EQ(held[done]->current().status, 200);
  // Removing the finished connection leaves 95 held, and the request on next brings the count back
  // to 96.
  held.erase(held.begin() + static_cast<long>(done));
  RawHttpConnection next(port);
  next.send(request);
  ASSERT_TRUE(spinUntil([&] { return forwarder->holding == 96; }));

  // Clients that give up free their slots.
  for (int i = 0; i < 49; ++i) held[i]->disconnect();
  // Of the 96 held calls, 49 lost their clients, leaving 47; the forwarder's 20 ms wait rechecks
  // clientGone, so those calls end without a release.
  ASSERT_TRUE(spinUntil([&] { return server->inFlightRequests() == 47; })) << server->inFlightRequests();
  // Releasing more than are held lets every remaining call finish, including the request on next.
  forwarder->release(1000);
  ASSERT_TRUE(spinUntil([&] { return server->inFlightRequests() == 0; }));
  EXPECT_EQ(next.read().status, 200);
}

// Three requests share one connection, then two are pipelined in a single write; no reply carries
// a connection header.
TEST_F(FrontDoor, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  server->updateConfig(makeConfig({makeRoute("1")}));
  RawHttpConnection c(port);
  for (int i = 0; i < 3; ++i) {
    c.send(httpRequest("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})"));
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_FALSE(r.header("connection").has_value());
  }
  // Two requests written back to back are answered in order.
  c.send(httpRequest("GET", "/v1/models", bearer()) + httpRequest("GET", "/_proxy/status", bearer()));
  EXPECT_EQ(c.read().body.substr(0, 16), R"({"object":"list")");
  EXPECT_EQ(c.read().body.substr(0, 19), R"({"status":"running")");
  // Only the three POSTs were forwarded; the server answers the model list and status page itself.
  EXPECT_EQ(forwarder->calls.size(), 3u);
}

// A request line that cannot be parsed gets 400, and the server closes the socket.
TEST_F(FrontDoor, UnreadableRequestIsAnswered400AndClosed) {
  RawHttpConnection c(port);
  c.send("THIS IS NOT HTTP\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(c.waitForClose());
}

TEST_F(FrontDoor, ErrorEscapingTheHandlerBecomesA500) {
  // Forwarder that throws once resumed; the server must turn this into a 500 carrying the message,
  // report it once, and still free the in-flight slot.
  struct Throwing : LocalProxyForwarder {
    QCoro::Task<void> forward(std::shared_ptr<HttpExchange>, LocalProxyRoute, QByteArray,
                              std::optional<std::string>) override {
      throw std::runtime_error("boom");
      // co_return makes forward a coroutine, so the throw happens inside the task rather than at
      // the call.
      co_return;
    }
  };
  std::vector<std::string> reports;
  // The reporter receives three strings, joined here with slashes for comparison.
  server->setBugReporter([&](const std::string& d, const std::string& op, const std::string& e) {
    reports.push_back(d + "/" + op + "/" + e);
  });
  server->setForwarder(std::make_shared<Throwing>());
  server->updateConfig(makeConfig({makeRoute("1")}));
  auto r = post("/v1/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, proxyForm("Internal proxy error: boom", 500));
  EXPECT_EQ(reports, (std::vector<std::string>{"localProxy/_handleRequest/boom"}));
  EXPECT_EQ(server->inFlightRequests(), 0);
}

class Lifecycle : public GatewayFixture {};

// The fixture has already started the server, so a second ensureRunning only logs a no-op; stop is
// then called twice.
TEST_F(Lifecycle, EnsureRunningTwiceBindsOnceAndStopIsIdempotent) {
  run(server->ensureRunning());
  EXPECT_TRUE(diags.has("[LocalProxyServer] ensureRunning no-op: already listening on port " + std::to_string(port)));
  EXPECT_EQ(server->port(), std::optional<quint16>(port));
  run(server->stop());
  EXPECT_TRUE(diags.has("[LocalProxyServer] Stopped"));
  EXPECT_EQ(server->status(), LocalProxyStatus::stopped);
  EXPECT_FALSE(server->port());
  run(server->stop());
  EXPECT_TRUE(diags.has("[LocalProxyServer] Already stopped"));
  // Configuration and switches survive a stop and rebind.
  server->updateConfig(makeConfig({makeRoute("5")}));
  server->setMasterSwitchAllowsForwarding(false);
  run(server->ensureRunning());
  EXPECT_EQ(server->status(), LocalProxyStatus::running);
  // The switch set while stopped still applies after the rebind, so forwarding gets 403.
  EXPECT_EQ(post("/v1/x", "{}").status, 403);
  EXPECT_TRUE(diags.has("[LocalProxyServer] Routes configured: 1"));
}

// Another listener on the port makes bind fail; the error state and its message survive stop, and
// a later successful start clears them.
TEST_F(Lifecycle, BusyPortLeavesAnErrorThatStopKeeps) {
  run(server->stop());
  // Takes the port that stop just released.
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, port));
  std::vector<std::string> reports;
  server->setBugReporter([&](const std::string&, const std::string& op, const std::string&) { reports.push_back(op); });
  run(server->ensureRunning());
  EXPECT_EQ(server->status(), LocalProxyStatus::error);
  ASSERT_TRUE(server->errorMessage());
  EXPECT_NE(server->errorMessage()->find("Address already in use"), std::string::npos) << *server->errorMessage();
  EXPECT_NE(server->errorMessage()->find("errno = 98"), std::string::npos);
  // The bind failure is reported exactly once, under the ensureRunning.bind operation.
  EXPECT_EQ(reports, (std::vector<std::string>{"ensureRunning.bind"}));
  EXPECT_TRUE(diags.contains("[LocalProxyServer] Failed to start: "));
  diags.clear();
  // stop from the error state logs Already stopped and leaves the status at error.
  run(server->stop());
  EXPECT_TRUE(diags.has("[LocalProxyServer] Already stopped"));
  EXPECT_EQ(server->status(), LocalProxyStatus::error);
  squatter.close();
  // Once the port is free again, ensureRunning binds and clears errorMessage.
  run(server->ensureRunning());
  EXPECT_EQ(server->status(), LocalProxyStatus::running);
  EXPECT_FALSE(server->errorMessage());
}

// stop closes a connection whose request is still held in the forwarder; the slot is freed once
// the held call notices clientGone.
TEST_F(Lifecycle, StopDropsOpenConnections) {
  server->updateConfig(makeConfig({makeRoute("1")}));
  forwarder->hold = true;
  RawHttpConnection c(port);
  c.send(httpRequest("POST", "/v1/chat/completions", bearer(), "{}"));
  ASSERT_TRUE(spinUntil([&] { return forwarder->holding == 1; }));
  run(server->stop());
  EXPECT_TRUE(c.waitForClose());
  ASSERT_TRUE(spinUntil([&] { return server->inFlightRequests() == 0; }));
}

}  // namespace
}  // namespace vexmora::test
