// Console state: the repository entry, the primary-key snapshot and its hand-offs to the
// gateway and the chat, the refresh counters, the console view settings and the list-load card.
#include <QSignalSpy>

#include "console_fixture.h"

namespace vexmora::test {
namespace {

class ConsoleStateTest : public ConsoleFixture {
 protected:
  // Scripts both calls the snapshot makes: a one-item token list whose item carries the given id,
  // then a key fetch for that id that answers with the raw key. The key is pasted into the JSON
  // text unescaped, so it must not contain quotes or backslashes.
  void serveKey(const std::string& key, int tokenId = 31) {
    service.answer("GET /api/token/", 200,
                   R"({"success":true,"data":{"items":[{"id":)" + std::to_string(tokenId) +
                       R"(,"name":"default"}],"total":1,"page":1,"page_size":1}})");
    service.answer("POST /api/token/" + std::to_string(tokenId) + "/key", 200,
                   R"({"success":true,"data":{"key":")" + key + R"("}})");
  }
  // Reads the provider's source and waits synchronously for its value. nullopt means no signed-in
  // user; an empty snapshot means a user with no key.
  std::optional<VexMoraPrimaryApiKeySnapshot> snapshot() {
    return sync(container->read(vexMoraPrimaryApiKeySnapshotProvider)->value());
  }
  // The gateway registration and the relay-cache write are checked by polling. The counts use >=
  // because the recorders accumulate across rounds of one test.
  bool handedOff(size_t registrations, size_t writes) {
    return waitUntil([&] { return gateway->registered.size() >= registrations && relayCache->persisted.size() >= writes; });
  }
};

// A whitespace-only user id counts as signed out, so not even the token list is requested.
TEST_F(ConsoleStateTest, SignedOutThereIsNoSnapshotAndNoRequest) {
  setPref(Preferences::newApiAuthUserId, "   ");
  EXPECT_EQ(snapshot(), std::nullopt);
  EXPECT_TRUE(service.requests().empty());
}

// An empty item list gives a default-constructed snapshot, not nullopt. No key fetch follows, and
// nothing reaches the gateway.
TEST_F(ConsoleStateTest, AUserWithoutKeysHasTheEmptySnapshot) {
  service.answer("GET /api/token/", 200, R"({"success":true,"data":{"items":[],"total":0}})");
  const auto value = snapshot();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, VexMoraPrimaryApiKeySnapshot{});
  EXPECT_FALSE(value->hasKey());
  EXPECT_TRUE(service.requestsTo("/api/token/31/key").empty());
  EXPECT_TRUE(gateway->registered.empty());
}

TEST_F(ConsoleStateTest, ThePrimaryKeyIsNormalisedRegisteredWithTheGatewayAndCached) {
  struct Case {
    std::string served;
    std::string expected;
  };
  // The key is normalised before it is handed on. Surrounding spaces are trimmed, so "
  // abcdefghijklmnopqrst  " becomes the 20 letters. A key without a prefix gets "sk-" prepended. A
  // key that already starts with "SK-" in upper case is kept as served.
  const std::vector<Case> cases = {
      {"shortkey", "sk-shortkey"},
      {"  abcdefghijklmnopqrst  ", "sk-abcdefghijklmnopqrst"},
      {"SK-UPPERCASEKEY0123456789", "SK-UPPERCASEKEY0123456789"},
  };
  size_t round = 0;
  for (const auto& c : cases) {
    ++round;
    serveKey(c.served);
    // Each round re-serves a new key, and the tooling tick forces a refetch. Without the bump, the
    // snapshot would keep the first round's value, as the sharing test shows.
    bumpVexMoraMyKeysToolingRefreshTick(*container);
    const auto value = snapshot();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, (VexMoraPrimaryApiKeySnapshot{c.expected, 31}));
    EXPECT_TRUE(value->hasKey());
    // After round n, both recorders hold at least n entries, so back() is this round's key.
    ASSERT_TRUE(handedOff(round, round)) << c.served;
    EXPECT_EQ(gateway->registered.back(), c.expected);
    EXPECT_EQ(relayCache->persisted.back(), c.expected);
  }
  // The first key the service lists is fetched by its id.
  const auto lists = service.requestsTo("/api/token/");
  ASSERT_FALSE(lists.empty());
  // The list asks for page 1 with size 1, so only the first listed token's key is ever fetched.
  EXPECT_EQ(lists.back().target, "/api/token/?p=1&size=1");
  EXPECT_EQ(service.requestsTo("/api/token/31/key").size(), cases.size());
}

TEST_F(ConsoleStateTest, AnEmptyKeyIsNeitherRegisteredNorCached) {
  // A whitespace-only key trims to "". The snapshot then carries an empty string rather than
  // nullopt, and hasKey() is false.
  serveKey("   ");
  const auto value = snapshot();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->key, std::optional<std::string>(""));
  EXPECT_FALSE(value->hasKey());
  // Lets any queued hand-off run before the test asserts that nothing was registered or cached.
  QCoreApplication::processEvents();
  EXPECT_TRUE(gateway->registered.empty());
  EXPECT_TRUE(relayCache->persisted.empty());
}

// Two plain reads share one key fetch. Each of the three input changes (account tick, tooling
// tick, user id) triggers a new fetch: 1 + 3 = 4 fetches, and at least three changed signals.
TEST_F(ConsoleStateTest, TheSnapshotIsSharedUntilAnInputChanges) {
  serveKey("abc");
  auto source = container->read(vexMoraPrimaryApiKeySnapshotProvider);
  QSignalSpy changed(source.get(), &VexMoraPrimaryApiKeySnapshotSource::changed);
  snapshot();
  snapshot();
  EXPECT_EQ(service.requestsTo("/api/token/31/key").size(), 1u);

  bumpVexMoraAccountRefreshTick(*container);
  snapshot();
  bumpVexMoraMyKeysToolingRefreshTick(*container);
  snapshot();
  setPref(Preferences::newApiAuthUserId, "43");
  snapshot();
  EXPECT_EQ(service.requestsTo("/api/token/31/key").size(), 4u);
  EXPECT_GE(changed.count(), 3);
  // Both ticks start at 0, and each was bumped exactly once here.
  EXPECT_EQ(*container->read(vexMoraAccountRefreshTickProvider), 1);
  EXPECT_EQ(*container->read(vexMoraMyKeysToolingRefreshTickProvider), 1);
  // The new user's requests carry the new id.
  EXPECT_EQ(service.requestsTo("/api/token/").back().header("new-api-user"), "43");
}

// A false success envelope turns its message into the snapshot's failure. A key response with no
// key field fails with "Key is empty", and nothing is registered.
TEST_F(ConsoleStateTest, ClientErrorsBecomeTheSnapshotsError) {
  service.answer("GET /api/token/", 200, R"({"success":false,"message":"quota exceeded"})");
  EXPECT_EQ(textOf(failureOf(container->read(vexMoraPrimaryApiKeySnapshotProvider)->value())), "quota exceeded");
  service.answer("GET /api/token/", 200, R"({"success":true,"data":{"items":[{"id":31}]}})");
  service.answer("POST /api/token/31/key", 200, R"({"success":true,"data":{}})");
  // The tick makes the provider drop the failed value and refetch with the new answers.
  bumpVexMoraAccountRefreshTick(*container);
  EXPECT_EQ(textOf(failureOf(container->read(vexMoraPrimaryApiKeySnapshotProvider)->value())), "Key is empty");
  EXPECT_TRUE(gateway->registered.empty());
}

// The co_return after the throw makes the body a coroutine. The exception is therefore stored in
// the task and raised where the task is awaited. attempts counts the calls.
class RefusingGateway : public RecordingGatewayPort {
 public:
  using RecordingGatewayPort::RecordingGatewayPort;
  QCoro::Task<void> registerServiceKey(std::string) override {
    ++attempts;
    throw std::runtime_error("keychain locked");
    co_return;
  }
  int attempts = 0;
};

// The registration error is absorbed. The snapshot still holds the normalised key, and the relay
// cache is still written once.
TEST_F(ConsoleStateTest, AFailedGatewayRegistrationDoesNotTouchTheSnapshot) {
  auto refusing = std::make_shared<RefusingGateway>(events);
  container->set<ByokGatewayPort>(byokGatewayPortProvider, refusing);
  serveKey("abcdefghijklmnopqrstuvwxyz");
  const auto value = snapshot();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->key, std::optional<std::string>("sk-abcdefghijklmnopqrstuvwxyz"));
  EXPECT_TRUE(waitUntil([&] { return refusing->attempts == 1 && relayCache->persisted.size() == 1; }));
}

// The repository is cached: two reads return the same pointer. Invalidating the HTTP client emits
// changed exactly once, and the next read builds a new repository on a new client.
TEST_F(ConsoleStateTest, TheRepositoryFollowsTheClient) {
  auto source = container->read(vexMoraConsoleRepositoryProvider);
  QSignalSpy changed(source.get(), &VexMoraConsoleRepositorySource::changed);
  const auto first = repo();
  EXPECT_EQ(repo(), first);
  EXPECT_EQ(first->messages(), VexMoraConsoleApiMessages::fromTranslations(*english()));
  InvalidateNewApiDio(*container);
  EXPECT_EQ(changed.count(), 1);
  const auto second = repo();
  EXPECT_NE(second, first);
  EXPECT_NE(second->dio(), first->dio());
}

// Each bump emits providerUpdated once, with the provider's name as its first argument. Two bumps
// give a tick of 2 and two signals.
TEST_F(ConsoleStateTest, TheBusyFlagAndCountersStartAtRest) {
  EXPECT_FALSE(*container->read(vexMoraApiKeyRowBusyProvider));
  QSignalSpy updated(container->notifier(), &StateContainerSignals::providerUpdated);
  bumpVexMoraAccountRefreshTick(*container);
  bumpVexMoraAccountRefreshTick(*container);
  EXPECT_EQ(*container->read(vexMoraAccountRefreshTickProvider), 2);
  ASSERT_EQ(updated.count(), 2);
  EXPECT_EQ(updated.at(0).at(0).toString(), "vexMoraAccountRefreshTickProvider");
}

TEST_F(ConsoleStateTest, ConsolePreferencesReadTheirStoredForms) {
  auto prefs = container->read(vexMoraConsolePrefsProvider);
  EXPECT_EQ(prefs->getLogsPageSize(), 10);
  EXPECT_FALSE(prefs->getLogsCompact());
  EXPECT_EQ(prefs->readJsonBoolMap(), std::nullopt);

  // Page sizes are stored exactly as written but checked on read. Here 20, 50 and 100 read back
  // unchanged, while 30, 0 and -10 read as the default 10.
  for (const auto& [stored, read] : std::vector<std::pair<int, int>>{{30, 10}, {0, 10}, {50, 50}, {100, 100}, {20, 20}, {-10, 10}}) {
    sync(prefs->setLogsPageSize(stored));
    EXPECT_EQ(store->getInt("vex_mora_logs_page_size"), std::optional<qint64>(stored));
    EXPECT_EQ(prefs->getLogsPageSize(), read) << stored;
  }
  // A string stored under the page-size key is not accepted as a number, even when its text is
  // "50", and reads as 10.
  sync(store->setString("vex_mora_logs_page_size", "50"));
  EXPECT_EQ(prefs->getLogsPageSize(), 10);

  sync(prefs->setLogsCompact(true));
  EXPECT_TRUE(prefs->getLogsCompact());
  EXPECT_EQ(store->getBool("vex_mora_logs_compact"), std::optional<bool>(true));

  using Map = std::map<std::string, bool>;
  // Column maps: a value that is not a JSON boolean reads as false. An array, unparsable text or
  // empty text gives nullopt, while "{}" gives an empty map.
  const std::vector<std::pair<std::string, std::optional<Map>>> columns = {
      {R"({"ip": true, "cost": "true", "model": 1, "x": null, "y": false})",
       Map{{"ip", true}, {"cost", false}, {"model", false}, {"x", false}, {"y", false}}},
      {R"(["ip"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"{}", Map{}},
  };
  for (const auto& [text, expected] : columns) {
    sync(store->setString("logs-table-columns-user", QString::fromStdString(text)));
    EXPECT_EQ(prefs->readJsonBoolMap(), expected) << text;
  }
  sync(prefs->writeJsonBoolMap(Map{{"ip", true}, {"cost", false}}));
  // Keys come out in std::map order, so "cost" is written before "ip".
  EXPECT_EQ(store->getString("logs-table-columns-user"), std::optional<QString>(R"({"cost":false,"ip":true})"));
  EXPECT_EQ(prefs->readJsonBoolMap(), (Map{{"ip", true}, {"cost", false}}));
}

// Builds a captured DioException of the given type. A response is attached only when a status is
// given, and it carries nothing but that status.
std::exception_ptr dioFailure(http::DioExceptionType type, std::optional<int> status = std::nullopt) {
  std::optional<http::HttpResponse> response;
  if (status) {
    response.emplace();
    response->statusCode = *status;
  }
  return std::make_exception_ptr(http::DioException(type, {"GET", QUrl("http://127.0.0.1/api/x")},
                                                    std::string("request failed"), nullptr, response));
}

// The title never changes; the hint depends on the failure. 401 and 403 ask to sign in again, as
// does the unauthorized marker. 429 gets the rate-limit hint. Any other badResponse, with or
// without a status, gets the server hint. The three timeouts share one hint. cancel, unknown, a
// plain service error and a null failure all get the generic hint.
TEST(ListLoadErrorPresentationTest, TheHintFollowsTheFailure) {
  using Type = http::DioExceptionType;
  const std::string auth = "Your session may have expired. Sign in again, then retry.";
  const std::string timeout = "The request timed out. Check your network and tap Retry.";
  const std::string server = "The service returned an error. Please try again later.";
  const std::string unknown = "Something went wrong. Tap Retry to try again.";
  const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
      {dioFailure(Type::badResponse, 403), auth},
      {dioFailure(Type::badResponse, 401), auth},
      {dioFailure(Type::badResponse, 429),
       "The server is rate-limiting requests (often after many quick actions). Wait a moment and tap Retry."},
      {dioFailure(Type::badResponse, 502), server},
      {dioFailure(Type::badResponse, 404), server},
      {dioFailure(Type::badResponse), server},
      {dioFailure(Type::connectionTimeout), timeout},
      {dioFailure(Type::sendTimeout), timeout},
      {dioFailure(Type::receiveTimeout), timeout},
      {dioFailure(Type::badCertificate),
       "A secure connection couldn't be verified. Disable intercepting proxies if any, then retry."},
      {dioFailure(Type::connectionError), "Can't reach the server. Check your internet, VPN, or proxy."},
      {dioFailure(Type::cancel), unknown},
      {dioFailure(Type::unknown), unknown},
      {std::make_exception_ptr(NewApiServiceError("Request failed")), unknown},
      {std::make_exception_ptr(VexMoraUnauthorizedMarker()), auth},
      {nullptr, unknown},
  };
  const auto english = ConsoleFixture::english();
  for (const auto& [error, hint] : cases) {
    const auto presentation = VexMoraListLoadErrorPresentation::fromFailure(*english, error);
    EXPECT_EQ(presentation.title.toStdString(), "Couldn't load");
    EXPECT_EQ(presentation.hint.toStdString(), hint) << textOf(error);
  }
  // The zh-CN table holds only the title and the generic hint, which is enough for a null failure.
  const auto chinese = ConsoleFixture::localised(
      AppLocale::zhCn, R"({"pages.vexMoraAccount.byok.listLoadTitle":"无法加载",)"
                       R"("pages.vexMoraAccount.byok.listLoadHintUnknown":"加载失败，请点击重试。"})");
  EXPECT_EQ(VexMoraListLoadErrorPresentation::fromFailure(*chinese, nullptr),
            (VexMoraListLoadErrorPresentation{QStringLiteral("无法加载"), QStringLiteral("加载失败，请点击重试。")}));
}

}  // namespace
}  // namespace vexmora::test
