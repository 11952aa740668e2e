// Login state against a fake service: the unauthorized test, the login check, the silent
// re-login with the saved login, and the single-flight handling of many failures at once.
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <condition_variable>

#include <boost/json.hpp>

#include "core/vex_mora/new_api_envelope.h"
#include "service_fixture.h"

namespace vexmora::test {
namespace {

using http::DioException;
using http::DioExceptionType;

// A navigation double that records each pushed route name. Each push also moves the current path
// to the login path, so later checks see the login page as open.
class FakeNavigation : public AuthNavigationContext {
 public:
  bool isMounted() const override { return mounted; }
  QString currentLocationPath() const override { return path; }
  void pushNamed(const QString& name) override {
    pushed.push_back(name);
    path = kVexMoraLoginPath;
  }
  bool mounted = true;
  QString path = "/home";
  std::vector<QString> pushed;
};

// Builds the exception a bad response would raise: a GET to the given path on a relay host, with
// the given status and body, plus headers handed to NewApiDioException. The relay case passes an
// Authorization header.
std::exception_ptr httpError(const char* path, int status, const char* body,
                             std::map<std::string, std::string> headers = {}) {
  http::HttpResponse response;
  response.statusCode = status;
  response.data = body;
  DioException base(DioExceptionType::badResponse, {"GET", QUrl(QString("https://relay.example.org") + path)},
                    "HTTP status " + std::to_string(status), nullptr, response);
  return std::make_exception_ptr(NewApiDioException(std::move(base), std::move(headers)));
}

// An error factory and whether it should count as unauthorized.
struct UnauthorizedCase {
  const char* name;
  std::function<std::exception_ptr()> error;
  bool unauthorized;
};

class UnauthorizedErrorTest : public ::testing::TestWithParam<UnauthorizedCase> {};

TEST_P(UnauthorizedErrorTest, Recognises) {
  EXPECT_EQ(NewApiIsUnauthorizedError(GetParam().error()), GetParam().unauthorized);
}

// Wraps text in a runtime_error, so only the message text can decide the result.
auto plain(const char* text) {
  return [text] { return std::make_exception_ptr(std::runtime_error(text)); };
}

// A null error is not unauthorized, but the marker is. Text containing "(401)", the Chinese
// not-logged-in text, or "Access Token" counts, and "boom" does not; a service error with a
// no-access message also counts. A 401 on the console path /api/token/ counts. A 401 on a /v1
// relay path does not count when a Bearer key header or an error object or "error" text is
// present, but does count with "{}" and no key. A 403 with a message counts, and a 500 does not.
INSTANTIATE_TEST_SUITE_P(
    Errors, UnauthorizedErrorTest,
    ::testing::Values(
        UnauthorizedCase{"None", [] { return std::exception_ptr(); }, false},
        UnauthorizedCase{"Marker", [] { return std::make_exception_ptr(VexMoraUnauthorizedMarker()); }, true},
        UnauthorizedCase{"TextWith401", plain("request failed (401)"), true},
        UnauthorizedCase{"TextNotLoggedIn", plain("用户未登录"), true},
        UnauthorizedCase{"TextAccessToken", plain("bad Access Token"), true},
        UnauthorizedCase{"OtherText", plain("boom"), false},
        UnauthorizedCase{"ServiceMessage", [] { return std::make_exception_ptr(NewApiServiceError("无权访问")); }, true},
        UnauthorizedCase{"ConsolePath401", [] { return httpError("/api/token/", 401, ""); }, true},
        UnauthorizedCase{"RelayKeyRefused",
                         [] {
                           return httpError("/v1/chat/completions", 401, "", {{"Authorization", "Bearer sk-abc"}});
                         },
                         false},
        UnauthorizedCase{"RelayErrorObject",
                         [] { return httpError("/v1/models", 401, R"({"error":{"message":"invalid key"}})"); }, false},
        UnauthorizedCase{"RelayErrorText", [] { return httpError("/v1/models", 401, R"(oops "error": x)"); }, false},
        UnauthorizedCase{"Relay401WithoutKeySigns", [] { return httpError("/v1/models", 401, "{}"); }, true},
        UnauthorizedCase{"Forbidden403Message", [] { return httpError("/api/log/self", 403, R"({"message":"无权"})"); },
                         true},
        UnauthorizedCase{"ServerError", [] { return httpError("/api/user/self", 500, "{}"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixture for login state tests. saveLogin puts the username in preferences and the password in
// the keychain, and serveLogin answers a login with the given id and a fresh session cookie.
class AuthSessionTest : public ServiceFixture {
 protected:
  void saveLogin(const QString& username, const QString& password) {
    setPref(Preferences::vexMoraLastLoginUsername, username);
    sync(keychain->write("secure_vex_mora_last_login_password", password));
  }
  void serveLogin(const std::string& id) {
    service.answer("POST /api/user/login", 200, R"({"success":true,"data":{"id":)" + id + R"(,"username":"alice"}})",
                   {{"Set-Cookie", "session=fresh; Path=/"}});
    service.answer("POST /api/push/device/sync", 200, R"({"success":true})");
  }
  void serveSelf(int status, const std::string& body) { service.answer("GET /api/user/self", status, body); }
};

// While signed out, the check answers false without sending any request.
TEST_F(AuthSessionTest, LoginCheckReadsTheUserRecord) {
  EXPECT_FALSE(sync(manager()->EnsureSessionValidOnce()));  // signed out: no request
  EXPECT_TRUE(service.requests().empty());

  signIn("42");
  setPref(Preferences::newApiAuthUsername, "old");
  // The request still carries the old id 42, but the record's values are trimmed and stored: id
  // "43", name "bob" and the avatar_url, with avatar_url taking precedence over avatar. The byok
  // key "OpenAI" is then found under "openai".
  serveSelf(200, R"({"success":true,"data":{"id":" 43 ","username":" bob ","avatar_url":" https://a/x.png ",
                   "avatar":"https://ignored","byok_provider_base_urls":{"OpenAI":"https://o/"}}})");
  EXPECT_TRUE(sync(manager()->EnsureSessionValidOnce()));
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "43");
  EXPECT_EQ(pref(Preferences::newApiAuthUsername), "bob");
  EXPECT_EQ(pref(Preferences::newApiAuthAvatarUrl), "https://a/x.png");
  EXPECT_EQ(VexMoraConfigLoader::EffectiveByokBaseUrlForProvider("openai"), std::optional<QString>("https://o"));
  EXPECT_EQ(service.requestsTo("/api/user/self").back().header("new-api-user"), "42");

  // Without avatar_url, the avatar field is used instead.
  serveSelf(200, R"({"success":true,"data":{"id":43,"username":"","avatar":"https://b"}})");
  EXPECT_TRUE(sync(manager()->EnsureSessionValidOnce()));
  EXPECT_EQ(pref(Preferences::newApiAuthUsername), "bob");  // an empty name is not written
  EXPECT_EQ(pref(Preferences::newApiAuthAvatarUrl), "https://b");
}

// One answer to the user-record request that must make the check answer false.
struct CheckCase {
  const char* name;
  int status;
  const char* body;
};

class LoginCheckFailureTest : public AuthSessionTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(LoginCheckFailureTest, AnswersFalse) {
  signIn("42");
  serveSelf(GetParam().status, GetParam().body);
  EXPECT_FALSE(sync(manager()->EnsureSessionValidOnce()));
}

// Each case answers false: an empty or missing id, success false, data given as a list, a 401 or
// 503 even with an otherwise valid body, and an HTML page.
INSTANTIATE_TEST_SUITE_P(Answers, LoginCheckFailureTest,
                         ::testing::Values(CheckCase{"EmptyId", 200, R"({"success":true,"data":{"id":""}})"},
                                           CheckCase{"NoId", 200, R"({"success":true,"data":{}})"},
                                           CheckCase{"Refused", 200, R"({"success":false,"data":{"id":1}})"},
                                           CheckCase{"DataList", 200, R"({"success":true,"data":[1]})"},
                                           CheckCase{"Unauthorized", 401, R"({"success":true,"data":{"id":1}})"},
                                           CheckCase{"Unavailable", 503, R"({"success":true,"data":{"id":1}})"},
                                           CheckCase{"Html", 200, "<html></html>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pointing the base URL at a free loopback port makes the user-record request fail, and the check
// answers false instead of throwing.
TEST_F(AuthSessionTest, LoginCheckOfAnUnreachableServiceIsFalse) {
  signIn("42");
  sync(store->setString("new_api_base_url", QString("http://127.0.0.1:%1").arg(freeLoopbackPort())));
  container = makeContainer();
  EXPECT_FALSE(sync(manager()->EnsureSessionValidOnce()));
}

// The saved username " alice " is sent trimmed as "alice", while the password "pw 1" is sent
// unchanged with its space. The stale avatar is cleared by this sign-in.
TEST_F(AuthSessionTest, SilentLoginUsesTheSavedLoginFromTheKeychain) {
  saveLogin(" alice ", "pw 1");
  serveLogin("7");
  serveSelf(200, R"({"success":true,"data":{"id":7}})");
  setPref(Preferences::newApiAuthAvatarUrl, "https://old");
  EXPECT_TRUE(sync(manager()->TrySilentLoginWithSavedCredentials()));
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "7");
  EXPECT_EQ(pref(Preferences::newApiAuthAvatarUrl), "");
  const auto logins = service.requestsTo("/api/user/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"username":"alice","password":"pw 1"})");
  // The saved password never reaches the preference file.
  QFile file(store->filePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("pw 1"));

  // Signed in already: nothing to do.
  EXPECT_TRUE(sync(manager()->TrySilentLoginWithSavedCredentials()));
  EXPECT_EQ(service.requestsTo("/api/user/login").size(), 1u);
}

// Keychain reads are held until released. Polling every 20 ms for up to 25 tries allows about 500
// ms, so the release at 150 ms falls inside that window and the silent login succeeds.
TEST_F(AuthSessionTest, SilentLoginWaitsForAKeychainThatAnswersLate) {
  saveLogin("alice", "pw");
  keychain->holdReads();
  container = makeContainer();
  serveLogin("7");
  auto m = manager();
  m->setSavedPasswordPolling(std::chrono::milliseconds(20), 25);
  QTimer::singleShot(150, [this] { keychain->releaseReads(); });
  EXPECT_TRUE(sync(m->TrySilentLoginWithSavedCredentials()));
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "7");
}

TEST_F(AuthSessionTest, SilentLoginWithoutSavedLoginOrWithARefusedOneIsFalse) {
  setPref(Preferences::vexMoraLastLoginUsername, "alice");
  EXPECT_FALSE(sync(manager()->TrySilentLoginWithSavedCredentials()));  // no password after 25 reads
  EXPECT_TRUE(service.requests().empty());

  // An empty saved username gives false before any request is sent.
  saveLogin("", "pw");
  EXPECT_FALSE(sync(manager()->TrySilentLoginWithSavedCredentials()));
  EXPECT_TRUE(service.requests().empty());

  // A refused saved login answers false and leaves the user signed out.
  saveLogin("alice", "wrong");
  service.answer("POST /api/user/login", 200, R"({"success":false,"message":"bad password"})");
  EXPECT_FALSE(sync(manager()->TrySilentLoginWithSavedCredentials()));
  EXPECT_FALSE(manager()->IsLoggedIn());
}

// Five silent logins start without waiting on each other, and each one writes its result. All five
// get true from a single login request.
TEST_F(AuthSessionTest, ConcurrentSilentLoginsShareOneSignIn) {
  saveLogin("alice", "pw");
  serveLogin("7");
  auto m = manager();
  std::vector<std::optional<bool>> results(5);
  for (auto& result : results)
    [](AuthSessionManager* manager, std::optional<bool>* out) -> QCoro::Task<void> {
      *out = co_await manager->TrySilentLoginWithSavedCredentials();
    }(m.get(), &result);
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
  }));
  for (const auto& result : results) EXPECT_EQ(result, std::optional<bool>(true));
  EXPECT_EQ(service.requestsTo("/api/user/login").size(), 1u);
}

// Ten screens hand over an unauthorized error at the same moment.
class TenFailuresTest : public AuthSessionTest {
 protected:
  // Starts ten HandleUnauthorized coroutines that share one navigation, then waits until all ten
  // have finished.
  void handleTenAtOnce() {
    auto m = manager();
    int finished = 0;
    for (int i = 0; i < 10; ++i)
      [](AuthSessionManager* manager, std::shared_ptr<FakeNavigation> nav, int* done) -> QCoro::Task<void> {
        co_await manager->HandleUnauthorized(std::make_exception_ptr(VexMoraUnauthorizedMarker()), nav);
        ++*done;
      }(m.get(), navigation, &finished);
    ASSERT_TRUE(waitUntil([&] { return finished == 10; }));
  }
  std::shared_ptr<FakeNavigation> navigation = std::make_shared<FakeNavigation>();
};

// The check confirms the login, so one user-record request settles all ten failures. Nothing is
// dropped and no page is pushed.
TEST_F(TenFailuresTest, LoginThatStillHoldsIsCheckedOnce) {
  signIn("42");
  serveSelf(200, R"({"success":true,"data":{"id":42}})");
  handleTenAtOnce();
  EXPECT_EQ(service.requestsTo("/api/user/self").size(), 1u);
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "42");
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(navigation->pushed.empty());
}

TEST_F(TenFailuresTest, LostLoginIsRestoredWithTheSavedLogin) {
  signIn("42");
  saveLogin("alice", "pw");
  // The service forgot the login until the next sign-in.
  auto signedIn = std::make_shared<std::atomic<bool>>(false);
  service.on("GET /api/user/self", [signedIn](const FakeRequest&) {
    return *signedIn ? FakeResponse::json(200, R"({"success":true,"data":{"id":42}})")
                     : FakeResponse::json(401, R"({"success":false,"message":"未登录"})");
  });
  service.on("POST /api/user/login", [signedIn](const FakeRequest&) {
    *signedIn = true;
    return FakeResponse::json(200, R"({"success":true,"data":{"id":42,"username":"alice"}})");
  });
  service.answer("POST /api/push/device/sync", 200, R"({"success":true})");
  handleTenAtOnce();
  // One check, one sign-in, then the refresh of the user record that follows a sign-in.
  EXPECT_EQ(service.requestsTo("/api/user/self").size(), 2u);
  EXPECT_EQ(service.requestsTo("/api/user/login").size(), 1u);
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "42");
  EXPECT_EQ(tick(), 1);  // the 401 to the check dropped the login once
  EXPECT_TRUE(navigation->pushed.empty());
}

// With no saved login, one check answers 401. No login is attempted, the user is cleared, and the
// login page is pushed once for all ten failures.
TEST_F(TenFailuresTest, LostLoginWithoutSavedLoginOpensTheLoginPageOnce) {
  signIn("42");
  serveSelf(401, "{}");
  handleTenAtOnce();
  EXPECT_EQ(service.requestsTo("/api/user/self").size(), 1u);
  EXPECT_TRUE(service.requestsTo("/api/user/login").empty());
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "");
  EXPECT_EQ(navigation->pushed, std::vector<QString>{"vexMoraLogin"});
}

TEST_F(AuthSessionTest, TenConcurrentLostLoginAnswersClearTheLoginOnce) {
  signIn("42");
  std::mutex mutex;
  std::condition_variable allArrived;
  int arrived = 0;
  // Each handler call blocks until ten requests have arrived, or 5 s pass. The ten 401 answers
  // therefore reach their clients at nearly the same time.
  service.on("GET /api/token/", [&](const FakeRequest&) {
    std::unique_lock lock(mutex);
    ++arrived;
    allArrived.notify_all();
    allArrived.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 10; });
    return FakeResponse::json(401, R"({"success":false,"message":"未登录"})");
  });
  auto m = manager();
  auto jar = container->read(NewApiCookieJarProvider);
  // Ten requests in flight together (one access manager would hold back all but six).
  std::vector<std::shared_ptr<NewApiDio>> clients;
  for (int i = 0; i < 10; ++i) {
    NewApiDio::Settings settings;
    settings.baseUrl = QString::fromStdString(service.origin());
    settings.userId = "42";
    settings.cookieJar = jar;
    settings.hooks = hooks;
    // Every client reports a 401 to the same cleanup, which has to run only once despite ten
    // reports.
    settings.onUnauthorized = [m] { m->StartUnauthorizedCleanup(); };
    clients.push_back(std::make_shared<NewApiDio>(std::move(settings)));
  }
  int answered = 0;
  for (auto& client : clients)
    [](std::shared_ptr<NewApiDio> c, int* done) -> QCoro::Task<void> {
      const auto response = co_await c->get("/api/token/");
      if (response.statusCode == 401) ++*done;
    }(client, &answered);
  ASSERT_TRUE(waitUntil([&] { return answered == 10 && tick() >= 1; }));
  ASSERT_TRUE(waitUntil([&] { return pref(Preferences::newApiAuthUserId).isEmpty(); }));
  // Lets any cleanup still queued run before counting, so a second run would show up as 2.
  QCoreApplication::processEvents();
  EXPECT_EQ(tick(), 1);
}

// A non-unauthorized error does nothing. The marker while signed out ticks once and pushes the
// login page. Already on the login path, EnsureLoggedInOrNavigate answers false and ticks again
// without pushing. An unmounted view ticks a third time but is pushed nowhere. No request is sent
// at any step.
TEST_F(AuthSessionTest, UnauthorizedWhileSignedOutGoesToTheLoginPage) {
  auto navigation = std::make_shared<FakeNavigation>();
  sync(manager()->HandleUnauthorized(std::make_exception_ptr(std::runtime_error("disk full")), navigation));
  EXPECT_EQ(tick(), 0);  // not an unauthorized error: nothing at all
  EXPECT_TRUE(navigation->pushed.empty());

  sync(manager()->HandleUnauthorized(std::make_exception_ptr(VexMoraUnauthorizedMarker()), navigation));
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(navigation->pushed.size(), 1u);
  // Already on the login page: dropped again, not pushed twice; an unmounted view goes nowhere.
  EXPECT_FALSE(sync(manager()->EnsureLoggedInOrNavigate(navigation)));
  navigation->mounted = false;
  navigation->path = "/home";
  sync(VexMoraHandleUnauthorizedAndRelogin(*container, std::make_exception_ptr(VexMoraUnauthorizedMarker()),
                                           navigation));
  EXPECT_EQ(tick(), 3);
  EXPECT_EQ(navigation->pushed.size(), 1u);
  EXPECT_TRUE(service.requests().empty());
}

// Unlike Logout, this also removes every cookie and replaces the client. It ticks once and changes
// the status to unauthenticated with one signal.
TEST_F(AuthSessionTest, MarkUnauthenticatedDropsEverythingOfTheLogin) {
  signIn("42");
  setPref(Preferences::newApiAuthUsername, "alice");
  setPref(Preferences::newApiAuthAvatarUrl, "https://a");
  VexMoraConfigLoader::ApplyRemoteByokProviderBaseUrls(boost::json::parse(R"({"openai":"https://o"})"));
  auto jar = container->read(NewApiCookieJarProvider);
  jar->insertCookie(QNetworkCookie::parseCookies("session=abc; Domain=127.0.0.1; Path=/").first());
  auto status = container->read(AuthSessionStatusProvider);
  EXPECT_EQ(status->status(), AuthSessionStatus::authenticated);
  QSignalSpy statusChanges(status.get(), &AuthSessionStatusNotifier::statusChanged);
  auto before = dio();

  sync(manager()->MarkUnauthenticated());
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "");
  EXPECT_EQ(pref(Preferences::newApiAuthUsername), "");
  EXPECT_EQ(pref(Preferences::newApiAuthAvatarUrl), "");
  EXPECT_TRUE(VexMoraConfigLoader::RemoteByokProviderBaseUrls().empty());
  EXPECT_TRUE(jar->storedCookies().isEmpty());
  EXPECT_NE(dio(), before);
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(status->status(), AuthSessionStatus::unauthenticated);
  EXPECT_EQ(statusChanges.count(), 1);
  EXPECT_EQ(authSessionStatusText(status->status()), "AuthSessionStatus.unauthenticated");
}

}  // namespace
}  // namespace vexmora::test
