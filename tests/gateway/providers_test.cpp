/*
 * Tests the gateway start-up wiring: the providers that start the local proxy server, load BYOK
 * credentials from the fake service, install routes and the platform relay, and react to sign-in,
 * preference flags, lifecycle resume and origin changes. ProvidersFixture builds a container
 * around a manager on a free loopback port. Its hooks record bug and network-failure reports
 * instead of sending them, and RecordingUploader takes the place of the usage upload. Each test
 * drives the container, then calls settle() so the current auto-start run ends and its state
 * updates are delivered. Only after that does it assert on the manager, the server, the printed
 * diagnostics and the recorded reports.
 */
#include <QTest>

#include "core/vex_mora/byok/byok_gateway_port.h"
#include "core/vex_mora/local_proxy/local_forward_usage_reporter.h"
#include "core/vex_mora/local_proxy/local_proxy_log_store.h"
#include "core/vex_mora/local_proxy/local_proxy_providers.h"
#include "core/vex_mora/local_proxy/local_proxy_storage.h"
#include "manager_fixture.h"
#include "raw_http_client.h"
#include "service/service_fixture.h"

namespace vexmora::test {
namespace {

using namespace vexmora::local_proxy;

// Keeps every upload it is given and always reports success, so tests can count uploads and read
// their credential id without a network.
class RecordingUploader : public LocalForwardUsageUploader {
 public:
  std::vector<LocalForwardUsageUpload> uploads;
  QCoro::Task<bool> postLocalForwardUsageLog(LocalForwardUsageUpload upload) override {
    uploads.push_back(upload);
    co_return true;
  }
};

// One report from the reportBug hook, with the exception turned into text.
struct RecordedBug {
  VexMoraSentryDomain domain;
  std::string label;
  std::string error;
};

// One report from the reportNetworkFailure hook; host is empty when the hook gives none.
struct RecordedNetworkFailure {
  std::string kind;
  std::optional<std::string> host;
  std::string method;
  std::string path;
};

// The key stored locally for credential ids; tests compare installed route keys against it.
const std::string kSecret = "sk-upstream-0123456789";

// Wraps a comma-joined list of credential objects in the success envelope of the credentials
// endpoint, e.g. credentialsAnswer(credential(7)).
std::string credentialsAnswer(const std::string& items) { return R"({"success":true,"data":[)" + items + "]}"; }
// One active (status 1) openai credential that allows gpt-x; mode defaults to local_forwarding.
std::string credential(int id, const std::string& mode = "local_forwarding") {
  return R"({"id":)" + std::to_string(id) + R"(,"status":1,"provider":"openai","base_url":"https://up.example/v1","mode":")" +
         mode + R"(","model_allowlist":["gpt-x"]})";
}

// The app's gateway wiring over the fake service, with a manager on a free loopback port.
class ProvidersFixture : public ServiceFixture {
 public:
  // The locale is stored before anything is built, and the expected log lines are English. The
  // manager is made before the container, because makeGatewayContainer installs it. The
  // credentials endpoint answers credential 7 until a test changes it.
  void SetUp() override {
    ServiceFixture::SetUp();
    sync(store->setString("locale", "en"));
    port = freeLoopbackPort();
    manager = manager::makeLoopbackGateway(port, server);
    container = makeGatewayContainer();
    service.answer("GET /api/user/self/byok/credentials", 200, credentialsAnswer(credential(7)));
  }

  void TearDown() override {
    // Captured diagnostics are printed only when the test failed, to keep passing runs quiet.
    if (HasFailure())
      for (const auto& line : diagnostics()) std::printf("%s\n", line.c_str());
    // Any auto-start run still in flight is finished before the objects it works on are reset.
    if (container && container->exists(autoStartLocalProxyProvider)) sync(autoStart()->currentRun());
    QTest::qWait(20);  // usage flushes started by the runs
    // Reset order: container, then manager, then the server is stopped and dropped, then the base
    // fixture.
    container.reset();
    manager.reset();
    if (server) sync(server->stop());
    server.reset();
    ServiceFixture::TearDown();
  }

  // Resets the current container first, so only one is live. Tests that change stored settings
  // call it again so a fresh container reads them. afterNextFrame runs its action on the next
  // event-loop turn through a zero timer.
  std::unique_ptr<StateContainer> makeGatewayContainer() {
    container.reset();
    auto c = makeContainer();
    c->set(localProxyManagerInstanceProvider, manager);
    c->set(appLifecycleEventsProvider, lifecycle);
    auto h = std::make_shared<LocalProxyProviderHooks>();
    h->reportBug = [this](VexMoraSentryDomain d, std::exception_ptr e, std::string label) {
      bugs.push_back({d, label, textOf(e)});
    };
    h->reportNetworkFailure = [this](std::string kind, std::exception_ptr, std::optional<std::string> host,
                                     std::string method, std::string path) {
      networkFailures.push_back({kind, host, method, path});
    };
    h->afterNextFrame = [](std::function<void()> action) { QTimer::singleShot(0, std::move(action)); };
    c->set(localProxyProviderHooksProvider, h);
    c->set(localProxyLogStoreProvider, std::make_shared<LocalProxyLogStore>());
    c->set<LocalForwardUsageUploader>(localForwardUsageUploaderProvider, uploader);
    return c;
  }

  std::shared_ptr<LocalProxyAutoStart> autoStart() { return container->read(autoStartLocalProxyProvider); }
  // The current run of the start-up logic, ended, and its state updates delivered.
  void settle() {
    // Waiting for the run is not enough on its own: qWait(0) and processEvents let queued signals
    // and posted state updates reach their observers before the test asserts.
    sync(autoStart()->currentRun());
    QTest::qWait(0);
    QCoreApplication::processEvents();
  }
  // ASSERT inside a void helper returns only from the helper, so a failed update is recorded but
  // the test goes on.
  void setFlag(const ProviderKey<Preferences::Flag>& key, bool value) {
    ASSERT_TRUE(sync(container->read(key)->update(value)));
  }
  void storeSecret(int id) { sync(container->read(localProxyStorageProvider)->storeLocalKey(kSecret, id, "openai")); }
  // Lines must match exactly, prefix included; the same holds for countPrinted.
  bool printed(const std::string& line) {
    for (const auto& l : diagnostics())
      if (l == line) return true;
    return false;
  }
  int countPrinted(const std::string& line) {
    int n = 0;
    for (const auto& l : diagnostics())
      if (l == line) ++n;
    return n;
  }
  LocalProxyState state() { return container->read(localProxyStateProvider)->state(); }

  // Chosen in SetUp by freeLoopbackPort; 0 until then.
  unsigned short port = 0;
  std::unique_ptr<LocalProxyServer> server;
  std::shared_ptr<LocalProxyManager> manager;
  std::shared_ptr<AppLifecycleEvents> lifecycle = std::make_shared<AppLifecycleEvents>();
  std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>();
  std::vector<RecordedBug> bugs;
  std::vector<RecordedNetworkFailure> networkFailures;
};

TEST_F(ProvidersFixture, SignedOutTheServerRunsButRefusesForwarding) {
  // Before auto-start has run, the port provider reports no port.
  auto portValue = container->read(localProxyPortProvider);
  EXPECT_EQ(portValue->port(), std::nullopt);
  sync(autoStartLocalProxy(*container));
  QTest::qWait(0);
  QCoreApplication::processEvents();

  // With nobody signed in, the server still binds and its watchdog runs. Forwarding and the usage
  // callback stay off, there are no routes and no relay, and no credential request is made.
  EXPECT_EQ(manager->status(), LocalProxyStatus::running);
  EXPECT_TRUE(manager->watchdogActive());
  EXPECT_FALSE(server->masterSwitchAllowsForwarding());
  EXPECT_FALSE(server->onLocalForwardUsage());
  EXPECT_TRUE(manager->config().routes.empty());
  EXPECT_EQ(manager->platformRelayBaseUrl(), std::nullopt);
  EXPECT_TRUE(printed("[LocalProxyProviders] autoStart begin: os=linux supportsLocalHttpProxy=true"));
  EXPECT_TRUE(printed("[LocalProxyProviders] ensureRunning done: status=LocalProxyStatus.running port=" +
                      std::to_string(port) + " error=none"));
  EXPECT_TRUE(printed("[LocalProxyProviders] No new-api user id — proxy routes cleared"));
  EXPECT_TRUE(service.requestsTo("/api/user/self/byok/credentials").empty());
  // Route count 0 follows from the routes being cleared for want of a user id.
  EXPECT_EQ(state(), (LocalProxyState{LocalProxyStatus::running, port, std::nullopt, 0}));
  EXPECT_EQ(portValue->port(), std::optional<int>(port));
}

TEST_F(ProvidersFixture, SigningInLoadsTheRoutesInstallsTheRelayAndFlushesQueuedUsage) {
  settle();
  storeSecret(7);
  {
    // A usage record queued while nobody was signed in.
    LocalForwardUsageReporter queued(*container);
    // A usage record reported while signed out is held. It is uploaded only once signing in
    // supplies a user, and its route id "7" arrives as byokCredentialId 7.
    LocalForwardUsage usage;
    usage.route.id = "7";
    usage.route.provider = "openai";
    usage.route.byokMode = "local_forwarding";
    usage.modelName = "gpt-x";
    usage.httpPath = "/v1/chat/completions";
    usage.httpStatus = 200;
    sync(queued.report(usage));
  }
  ASSERT_TRUE(uploader->uploads.empty());

  signIn("42");
  settle();
  EXPECT_TRUE(server->masterSwitchAllowsForwarding());
  EXPECT_TRUE(server->onLocalForwardUsage());
  ASSERT_EQ(manager->config().routes.size(), 1u);
  EXPECT_EQ(manager->config().routes[0].apiKey, kSecret);
  EXPECT_EQ(manager->platformRelayBaseUrl(), service.origin());
  EXPECT_TRUE(printed("[LocalProxyProviders] Loaded 1 BYOK credential(s)"));
  EXPECT_TRUE(printed("[LocalProxyProviders]   - ID=7 provider=openai mode=local_forwarding"));
  EXPECT_TRUE(printed("[LocalProxyProviders] Routes loaded: 1 route(s), status=LocalProxyStatus.running"));
  EXPECT_EQ(state().routeCount, 1);
  // The queued upload happens after the routes are installed and not within settle(), so the test
  // polls for it.
  ASSERT_TRUE(waitUntil([&] { return uploader->uploads.size() == 1; }));
  EXPECT_EQ(uploader->uploads[0].byokCredentialId, 7);
}

// The expected outcome for one combination of master switch and site-wide cloud forwarding flag;
// line is a diagnostic that run must print again.
struct SwitchCase {
  const char* name;
  bool masterSwitch;
  bool cloudForwarding;
  size_t routes;
  bool forwarding;
  bool relay;
  const char* line;
};

TEST_F(ProvidersFixture, TheSwitchesDecideRoutesForwardingAndRelay) {
  storeSecret(7);
  signIn("42");
  settle();
  const SwitchCase cases[] = {
      {"master switch off", false, true, 0, false, false,
       "[LocalProxyProviders] Home relay OFF (model_api_accepting_calls=false) — local forwarding disabled, routes "
       "cleared"},
      {"cloud relay off site-wide", true, false, 1, true, false,
       "[LocalProxyProviders] Routes loaded: 1 route(s), status=LocalProxyStatus.running"},
      {"both on", true, true, 1, true, true,
       "[LocalProxyProviders] Routes loaded: 1 route(s), status=LocalProxyStatus.running"},
  };
  // Cases run in order on one container, each flipping both flags from the previous case's state.
  // Master off clears routes, forwarding and relay. Cloud forwarding off keeps the route and
  // forwarding but drops the relay from both the manager and its config.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same line may already have been printed by an earlier run, so the count must rise to
    // prove this case's run printed it.
    const int before = countPrinted(c.line);
    setFlag(Preferences::modelApiAcceptingCalls, c.masterSwitch);
    setFlag(Preferences::cloudForwardingGloballyEnabled, c.cloudForwarding);
    settle();
    EXPECT_EQ(manager->config().routes.size(), c.routes);
    EXPECT_EQ(server->masterSwitchAllowsForwarding(), c.forwarding);
    EXPECT_EQ(manager->platformRelayBaseUrl().has_value(), c.relay);
    EXPECT_EQ(manager->config().platformRelayBaseUrl.has_value(), c.relay);
    EXPECT_GT(countPrinted(c.line), before);
  }
}

TEST_F(ProvidersFixture, TheManualStopKeepsTheGatewayDownUntilCleared) {
  settle();
  ASSERT_EQ(manager->status(), LocalProxyStatus::running);

  // Setting the manual stop stops the server and its watchdog, and auto-start logs that it was
  // skipped.
  setFlag(Preferences::localProxyManuallyStoppedByUser, true);
  settle();
  EXPECT_EQ(manager->status(), LocalProxyStatus::stopped);
  EXPECT_FALSE(manager->watchdogActive());
  EXPECT_FALSE(server->masterSwitchAllowsForwarding());
  EXPECT_TRUE(printed("[LocalProxyProviders] Auto-start skipped: manually stopped by user"));

  // A resume would normally check the server again; with the manual stop set it must leave it
  // stopped.
  Q_EMIT lifecycle->resumed();
  QTest::qWait(20);
  EXPECT_EQ(manager->status(), LocalProxyStatus::stopped);

  // Clearing the flag is enough to bring the server and watchdog back without any other call.
  setFlag(Preferences::localProxyManuallyStoppedByUser, false);
  settle();
  EXPECT_EQ(manager->status(), LocalProxyStatus::running);
  EXPECT_TRUE(manager->watchdogActive());
}

// A server that failed to bind is not bound, but its watchdog would bind it later.
TEST_F(ProvidersFixture, TheManualStopAlsoEndsTheWatchdogOfAServerInError) {
  // Another listener holds the port, so the gateway's bind fails. The manager ends in error with
  // its watchdog still active to retry.
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, port));
  settle();
  ASSERT_EQ(manager->status(), LocalProxyStatus::error);
  ASSERT_TRUE(manager->watchdogActive());
  EXPECT_TRUE(printed("[LocalProxyProviders] Local HTTP server failed to bind — see [LocalProxyServer] logs above"));
  setFlag(Preferences::localProxyManuallyStoppedByUser, true);
  settle();
  EXPECT_FALSE(manager->watchdogActive());
  // Stopping manually only ends the watchdog; the status stays error, not stopped.
  EXPECT_EQ(manager->status(), LocalProxyStatus::error);
}

TEST_F(ProvidersFixture, ResumingRebindsAServerThatWentDown) {
  settle();
  // Stopping the server directly leaves the manager reporting stopped, which a resume must repair.
  sync(server->stop());  // the listener went away behind the manager's back
  ASSERT_EQ(manager->status(), LocalProxyStatus::stopped);
  Q_EMIT lifecycle->resumed();
  ASSERT_TRUE(waitUntil([&] { return manager->status() == LocalProxyStatus::running; }));

  // A superseded run's watch is detached: one resume, one health check.
  autoStart()->invalidate();
  settle();
  sync(server->stop());
  {
    // Clears the captured lines under the capture lock so only lines from the second resume are
    // counted.
    std::lock_guard lock(diagMutex);
    diagLines.clear();
  }
  Q_EMIT lifecycle->resumed();
  ASSERT_TRUE(waitUntil([&] { return manager->status() == LocalProxyStatus::running; }));
  QTest::qWait(20);
  int checks = 0;
  // Each health check prints either a Binding line (server rebound) or a no-op line (already
  // running); exactly one of them proves one watcher.
  for (const auto& l : diagnostics())
    if (l.rfind("[LocalProxyServer] Binding HttpServer", 0) == 0 || l.rfind("[LocalProxyServer] ensureRunning no-op", 0) == 0)
      ++checks;
  EXPECT_EQ(checks, 1);
}

// A new origin gives a new key validator, which asks the new origin about unknown keys.
TEST_F(ProvidersFixture, ANewOriginGetsANewKeyValidator) {
  // The old origin rejects every key with 401 and the new one accepts. The unknown key gets 200
  // and only the new origin is asked, which shows the validator was rebuilt for the new origin.
  FakeService other;
  other.answer("GET /v1/models", 200, R"({"data":[]})");
  service.answer("GET /v1/models", 401, R"({"error":{"message":"no"}})");
  settle();
  setPref(Preferences::newApiBaseUrl, QString::fromStdString(other.origin()));
  settle();
  const auto answer = roundTrip(port, httpRequest("GET", "/_proxy/status", {{"authorization", "Bearer sk-fresh-key-1"}}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(other.requestsTo("/v1/models").size(), 1u);
  EXPECT_TRUE(service.requestsTo("/v1/models").empty());
}

TEST_F(ProvidersFixture, AnUnreachableServiceRaisesTheBannerAndLeavesNoRoutes) {
  storeSecret(7);
  // Written to the store before the container is rebuilt, so the new container uses the
  // unreachable host from its first run. Names under .invalid never resolve, by standard.
  sync(store->setString("new_api_base_url", "http://relay.invalid"));
  container = makeGatewayContainer();
  signIn("42");
  settle();
  EXPECT_TRUE(manager->config().routes.empty());
  EXPECT_EQ(manager->status(), LocalProxyStatus::running);
  // bannerRaises is counted by the base fixture. An unreachable service raises the banner but
  // leaves the server running.
  EXPECT_GE(bannerRaises, 1);
  ASSERT_EQ(networkFailures.size(), 1u);
  EXPECT_EQ(networkFailures[0].kind, "dns_host_lookup_failed");
  EXPECT_EQ(networkFailures[0].host, "relay.invalid");
  EXPECT_EQ(networkFailures[0].method, "GET");
  EXPECT_EQ(networkFailures[0].path, "/api/user/self/byok/credentials");
  // A DNS failure is reported only as a network failure, never also as a bug.
  EXPECT_TRUE(bugs.empty());
  bool failedLine = false;
  for (const auto& l : diagnostics())
    if (l.rfind("[LocalProxyProviders] Failed to load credentials: ", 0) == 0) failedLine = true;
  EXPECT_TRUE(failedLine);
}

struct LoadFailureCase {
  const char* name;
  int status;
  std::string body;
};

TEST_F(ProvidersFixture, OtherCredentialLoadFailuresAreReportedAndGiveNoRoutes) {
  storeSecret(7);
  // Two failures that are not network errors: a success:false envelope, and a provider given as a
  // number instead of text. Each must give exactly one console bug labelled allByokCredentials,
  // and no routes.
  const LoadFailureCase cases[] = {
      {"refused by the service", 200, R"({"success":false,"message":"nope"})"},
      {"a provider that is not a text", 200, credentialsAnswer(R"({"id":7,"status":1,"provider":5,"base_url":"u"})")},
  };
  signIn("42");
  settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so each case counts only its own report.
    bugs.clear();
    service.answer("GET /api/user/self/byok/credentials", c.status, c.body);
    // A new answer takes effect only when the list is fetched again, so the provider is refreshed
    // explicitly.
    container->read(allByokCredentialsProvider)->refresh();  // the keys page reloads the list
    settle();
    EXPECT_TRUE(manager->config().routes.empty());
    ASSERT_EQ(bugs.size(), 1u);
    EXPECT_EQ(bugs[0].domain, VexMoraSentryDomain::console);
    EXPECT_EQ(bugs[0].label, "allByokCredentials");
  }
  EXPECT_TRUE(networkFailures.empty());
}

// A run still waiting for the credential list when a newer one starts changes nothing.
TEST_F(ProvidersFixture, OnlyTheNewestRunInstallsItsResults) {
  storeSecret(7);
  // A 300 ms delay keeps the first run waiting on the list while a newer run starts.
  service.on("GET /api/user/self/byok/credentials", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::json(200, credentialsAnswer(credential(7)));
    r.delayMs = 300;
    return r;
  });
  settle();
  signIn("42");
  ASSERT_TRUE(waitUntil([&] { return !service.requestsTo("/api/user/self/byok/credentials").empty(); }));
  // Turning the master switch off starts a newer run, which ends before the delayed list arrives.
  // The 450 ms wait covers the 300 ms delay, so the older run's late result must be dropped.
  setFlag(Preferences::modelApiAcceptingCalls, false);
  settle();  // the newer run: master switch off
  QTest::qWait(450);  // the older run's list arrives meanwhile
  EXPECT_TRUE(manager->config().routes.empty());
  EXPECT_FALSE(server->masterSwitchAllowsForwarding());
  EXPECT_EQ(manager->platformRelayBaseUrl(), std::nullopt);
  EXPECT_FALSE(printed("[LocalProxyProviders] Routes loaded: 1 route(s), status=LocalProxyStatus.running"));
}

TEST_F(ProvidersFixture, TheStartUpStepInstallsTheCredentialServicesGatewayPort) {
  sync(autoStartLocalProxy(*container));
  signIn("42");
  settle();
  // The port the credential service uses. Storing through it reaches the same storage, and the
  // lookup with "OpenAI" still finds the key stored under "openai".
  auto gateway = container->read(byokGatewayPortProvider);
  sync(gateway->storeLocalKey(kSecret, 9, "openai"));
  EXPECT_EQ(sync(gateway->getLocalKey(9, "OpenAI")), kSecret);
  bool ok = false;
  // The parse result flag is not checked; credential(9) is a fixed, well-formed object.
  auto list = json::parse(credential(9), &ok).as_object();
  // Returns the number of routes installed, 1 for the single credential given.
  EXPECT_EQ(sync(gateway->refreshRoutes({list})), 1);
  EXPECT_EQ(manager->status(), LocalProxyStatus::running);
  // A registered service key is then visible through the local proxy storage.
  sync(gateway->registerServiceKey("sk-registered-1"));
  EXPECT_TRUE(sync(container->read(localProxyStorageProvider)->isVexMoraKeyRegistered("sk-registered-1")));
}

}  // namespace
}  // namespace vexmora::test
