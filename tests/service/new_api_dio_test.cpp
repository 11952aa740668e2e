// The shared service client against a fake service: headers, cookies across restarts, the
// acceptance rule, the lost-login detection and the reachability reactions.
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>

#include "core/http_client/dio_error_diagnostics.h"
#include "service_fixture.h"

namespace vexmora::test {
namespace {

using http::DioExceptionType;

// Every test here runs against the fixture's fake service and a fresh container, reading the
// client through dio().
class NewApiDioTest : public ServiceFixture {};

// The stored user id " 42 " is sent trimmed as "42". Matching is by exact path, so
// /api/user/login/google skips the header while /api/user/login/apple and /api/status/extra still
// carry it. An empty expected value means the header is not sent at all.
TEST_F(NewApiDioTest, UserHeaderExceptOnLoginRegisterAndStatusPaths) {
  signIn(" 42 ");
  struct Case {
    const char* path;
    bool header;
  };
  for (const Case& c : {Case{"/api/user/self", true}, Case{"/api/token/", true}, Case{"/api/user/login", false},
                        Case{"/api/user/login/google", false}, Case{"/api/user/login/apple", true},
                        Case{"/api/user/register", false}, Case{"/api/status", false},
                        Case{"/api/uptime/status", false}, Case{"/api/status/extra", true}}) {
    service.answer(std::string("GET ") + c.path, 200, R"({"success":true})");
    sync(dio()->get(c.path));
    const auto sent = service.requestsTo(c.path);
    ASSERT_EQ(sent.size(), 1u) << c.path;
    EXPECT_EQ(sent[0].header("new-api-user"), c.header ? "42" : "") << c.path;
    EXPECT_EQ(sent[0].header("content-type"), "application/json") << c.path;
  }
}

// The same client object sends both requests, so the user agent is taken per request: before app
// info loads it is the pending agent built from the OS label, afterwards the full one from
// AppInfoEntity.
TEST_F(NewApiDioTest, UserAgentBecomesTheFullOneOnceAppInfoIsLoaded) {
  service.answer("GET /api/status", 200, "{}");
  auto client = dio();
  sync(client->get("/api/status"));
  const AppInfoEntity info = sync(loadAppInfo(*container));
  sync(client->get("/api/status"));
  const auto sent = service.requestsTo("/api/status");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("user-agent"), buildPendingVexMoraUserAgent(resolveOperatingSystemLabelForUserAgent()));
  EXPECT_EQ(sent[1].header("user-agent"), info.userAgent());
  EXPECT_NE(sent[0].header("user-agent"), sent[1].header("user-agent"));
}

// The provider hands out the same client while user and base URL stay the same. A new sign-in or a
// new base URL gives a new client, and the trailing slash of the base URL is dropped. The changed
// signal fires at least once for each of the user change, the base URL change and the explicit
// invalidation.
TEST_F(NewApiDioTest, NewUserOrOriginGivesANewClient) {
  signIn("1");
  auto source = container->read(NewApiDioProvider);
  QSignalSpy changed(source.get(), &NewApiDioSource::changed);
  auto first = dio();
  EXPECT_EQ(dio(), first);
  signIn("2");
  auto second = dio();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->userId(), "2");
  EXPECT_EQ(first->userId(), "1");  // a client already handed out keeps its user
  setPref(Preferences::newApiBaseUrl, "https://relay.example.org/");
  EXPECT_EQ(dio()->baseUrl(), "https://relay.example.org");
  InvalidateNewApiDio(*container);
  EXPECT_GE(changed.count(), 3);
}

// A 404 resolves as a normal response, and reaching the service clears the banner once. A 500
// fails with badResponse carrying both the response and the request options, without clearing or
// raising the banner and without a report. Passing NewApiAcceptBelow600 widens acceptance so a 503
// comes back with its raw body.
TEST_F(NewApiDioTest, StatusesBelow500AreAnswersUnlessTheRequestSaysOtherwise) {
  service.answer("GET /api/a", 404, R"({"success":false})");
  service.answer("GET /api/b", 500, R"({"success":false})");
  service.answer("GET /api/c", 503, "busy");
  EXPECT_EQ(sync(dio()->get("/api/a")).statusCode, 404);
  EXPECT_EQ(bannerClears, 1);

  const std::exception_ptr failure = failureOf(dio()->get("/api/b"));
  try {
    std::rethrow_exception(failure);
  } catch (const NewApiDioException& e) {
    EXPECT_EQ(e.type(), DioExceptionType::badResponse);
    ASSERT_TRUE(e.response().has_value());
    EXPECT_EQ(e.response()->statusCode, 500);
    EXPECT_EQ(e.requestOptions().method, "GET");
  } catch (...) {
    ADD_FAILURE() << textOf(failure);
  }
  EXPECT_EQ(bannerClears, 1);
  EXPECT_EQ(bannerRaises, 0);
  EXPECT_TRUE(reports.empty());

  const auto answer = sync(dio()->get("/api/c", NewApiRequestOptions::accepting(NewApiAcceptBelow600)));
  EXPECT_EQ(answer.statusCode, 503);
  EXPECT_EQ(answer.data, "busy");
}

// The JSON body is serialised compactly. An empty query value is kept as "token_name=" and a space
// is encoded as %20. A header given as Authorization is found as authorization, since the fake
// service matches header names regardless of case.
TEST_F(NewApiDioTest, BodiesQueriesAndMethodsAreSentAsGiven) {
  service.answer("PUT /api/user/self", 200, "{}");
  service.answer("DELETE /api/token/7", 200, "{}");
  service.answer("GET /api/log/self/", 200, "{}");
  sync(dio()->putJson("/api/user/self", boost::json::object{{"cloud_forwarding_enabled", true}}));
  sync(dio()->deleteResource("/api/token/7"));
  NewApiRequestOptions options;
  options.query = {{"p", "1"}, {"token_name", ""}, {"model_name", "a b"}};
  options.headers = {{"Authorization", "Bearer sk-test"}};
  sync(dio()->get("/api/log/self/", options));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"cloud_forwarding_enabled":true})");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[2].target, "/api/log/self/?p=1&token_name=&model_name=a%20b");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer sk-test");
}

// The login's Set-Cookie is sent back as name=value only, without its attributes. Rebuilding the
// container over the same folder shows the cookie is reloaded from disk, not just held in memory.
TEST_F(NewApiDioTest, LoginCookieSurvivesARestart) {
  service.answer("POST /api/user/login", 200, R"({"success":true,"data":{"id":1}})",
                 {{"Set-Cookie", "session=abc123; Path=/; HttpOnly"}});
  service.answer("GET /api/user/self", 200, R"({"success":true})");
  sync(dio()->postJson("/api/user/login", boost::json::object{}));
  sync(dio()->get("/api/user/self"));
  EXPECT_EQ(service.requestsTo("/api/user/self").back().header("cookie"), "session=abc123");

  container.reset();  // the app ends; a new one starts over the same folder
  container = makeContainer();
  sync(dio()->get("/api/user/self"));
  EXPECT_EQ(service.requestsTo("/api/user/self").back().header("cookie"), "session=abc123");

  // The login lives in these files: nobody but the user may read them.
  const auto jar = container->read(NewApiCookieJarProvider);
  // Mask of every group and other permission bit; both the cookie folder and the jar file must
  // have none of them set, while the owner keeps write access.
  const QFileDevice::Permissions groupAndOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                  QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                  QFileDevice::WriteOther | QFileDevice::ExeOther;
  EXPECT_EQ(QFileInfo(cookieFolder()).permissions() & groupAndOthers, QFileDevice::Permissions());
  EXPECT_EQ(QFileInfo(jar->filePath()).permissions() & groupAndOthers, QFileDevice::Permissions());
  EXPECT_TRUE(QFileInfo(jar->filePath()).permissions().testFlag(QFileDevice::WriteOwner));
}

// A Set-Cookie with an empty value and a past expiry deletes the stored session, and the deletion
// is persisted, so a restarted container loads an empty jar.
TEST_F(NewApiDioTest, ExpiredCookieFromTheServiceRemovesTheStoredOne) {
  service.answer("GET /api/a", 200, "{}", {{"Set-Cookie", "session=abc; Path=/"}});
  service.answer("GET /api/b", 200, "{}", {{"Set-Cookie", "session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}});
  sync(dio()->get("/api/a"));
  sync(dio()->get("/api/b"));
  container.reset();
  container = makeContainer();
  EXPECT_TRUE(container->read(NewApiCookieJarProvider)->storedCookies().isEmpty());
}

// A plain file at the path where the cookie folder must be created makes creation fail, and dio()
// throws NewApiCookieJarError instead of returning a client.
TEST_F(NewApiDioTest, CookieFolderThatCannotBeMadeFailsTheClient) {
  QFile blocker(dir.filePath("support"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
  blocker.close();
  EXPECT_THROW(dio(), NewApiCookieJarError);
}

TEST_F(NewApiDioTest, DefaultCookieFolderIsInTheApplicationSupportFolder) {
  EXPECT_EQ(NewApiCookieDirectory(),
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/new_api_cookies");
}

// The name becomes the test name suffix; cleanup says whether this answer must sign the user out.
struct LostLoginCase {
  const char* name;
  const char* method;
  const char* path;
  int status;
  const char* body;
  bool cleanup;
};

class LostLoginTest : public ServiceFixture, public ::testing::WithParamInterface<LostLoginCase> {};

// A stored cookie and user id are set up first so that the cleanup, when it runs, has visible
// effects on both.
TEST_P(LostLoginTest, StartsTheCleanupOnlyWhereTheAnswerSaysSo) {
  const LostLoginCase& c = GetParam();
  signIn("42");
  auto jar = container->read(NewApiCookieJarProvider);
  jar->insertCookie(QNetworkCookie::parseCookies("session=abc; Domain=127.0.0.1; Path=/").first());
  ASSERT_EQ(jar->storedCookies().size(), 1);
  service.answer(std::string(c.method) + " " + c.path, c.status, c.body);
  failureOf(dio()->request(c.method, c.path));
  if (c.cleanup) {
    // The cleanup runs after the request completes, so the test waits for tick() to reach 1 before
    // checking that the user id and cookies are gone.
    ASSERT_TRUE(waitUntil([&] { return tick() == 1; }));
    EXPECT_EQ(pref(Preferences::newApiAuthUserId), "");
    EXPECT_TRUE(jar->storedCookies().isEmpty());
  } else {
    // The cleanup empties the jar the moment it starts.
    EXPECT_EQ(jar->storedCookies().size(), 1);
    EXPECT_EQ(tick(), 0);
    EXPECT_EQ(pref(Preferences::newApiAuthUserId), "42");
  }
}

// Login, Google and Apple login, logout and register never trigger the cleanup, even on 401,
// although Apple login does carry the user header. A 401 elsewhere does, as do 200 and 403 answers
// carrying the not-logged-in, no-permission or invalid-access-token message, the last matched in
// any letter case. A numeric message, a 500 status or a null message does not.
INSTANTIATE_TEST_SUITE_P(
    Answers, LostLoginTest,
    ::testing::Values(
        LostLoginCase{"WrongPassword", "POST", "/api/user/login", 401, R"({"success":false,"message":"bad"})", false},
        LostLoginCase{"GoogleLogin", "POST", "/api/user/login/google", 401, "{}", false},
        LostLoginCase{"AppleLogin", "POST", "/api/user/login/apple", 401, "{}", false},
        LostLoginCase{"Logout", "GET", "/api/user/logout", 401, "{}", false},
        LostLoginCase{"Register", "POST", "/api/user/register", 401, "{}", false},
        LostLoginCase{"Status401", "GET", "/api/token/", 401, "", true},
        LostLoginCase{"NotLoggedInWith200", "GET", "/api/user/self", 200, R"({"success":false,"message":"未登录"})",
                      true},
        LostLoginCase{"NoPermission403", "GET", "/api/log/self", 403, R"({"message":"无权进行此操作"})", true},
        LostLoginCase{"AccessTokenAnyCase", "GET", "/api/data/self", 200, R"({"message":"Invalid ACCESS Token"})",
                      true},
        LostLoginCase{"NumericMessage", "GET", "/api/data/self", 200, R"({"message":401})", false},
        LostLoginCase{"ServerError", "GET", "/api/user/self", 500, R"({"message":"未登录"})", false},
        LostLoginCase{"NullMessage", "GET", "/api/user/self", 200, R"({"success":true,"message":null})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The base URL is stored before the container is rebuilt, so the new client targets a loopback
// port with nothing listening. The failure raises the banner once and files one
// connection_unreachable report whose path omits the query string and which keeps the underlying
// cause.
TEST_F(NewApiDioTest, UnreachableServiceRaisesTheBannerAndIsReported) {
  sync(store->setString("new_api_base_url", QString("http://127.0.0.1:%1").arg(freeLoopbackPort())));
  container = makeContainer();
  const std::exception_ptr failure = failureOf(dio()->get("/api/user/self?x=1"));
  try {
    std::rethrow_exception(failure);
  } catch (const NewApiDioException& e) {
    EXPECT_EQ(e.type(), DioExceptionType::connectionError);
  } catch (...) {
    ADD_FAILURE() << textOf(failure);
  }
  EXPECT_EQ(bannerRaises, 1);
  EXPECT_EQ(bannerClears, 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "connection_unreachable");
  EXPECT_EQ(reports[0].host, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(reports[0].method, "GET");
  EXPECT_EQ(reports[0].path, "/api/user/self");
  EXPECT_TRUE(reports[0].cause);
}

// The receive timeout is set before the container is rebuilt so the new client uses it; a 50 ms
// limit against a 600 ms delayed answer yields receiveTimeout, which neither raises the banner nor
// files a report.
TEST_F(NewApiDioTest, SilentServiceTimesOutWithoutTheBanner) {
  timeouts->receive = std::chrono::milliseconds(50);
  container = makeContainer();
  service.on("GET /api/slow", [](const FakeRequest&) {
    FakeResponse response = FakeResponse::json(200, "{}");
    response.delayMs = 600;
    return response;
  });
  const std::exception_ptr failure = failureOf(dio()->get("/api/slow"));
  try {
    std::rethrow_exception(failure);
  } catch (const NewApiDioException& e) {
    EXPECT_EQ(e.type(), DioExceptionType::receiveTimeout);
  } catch (...) {
    ADD_FAILURE() << textOf(failure);
  }
  EXPECT_EQ(bannerRaises, 0);
  EXPECT_TRUE(reports.empty());
}

// The kind comes from the inner error when one is attached: a TLS handshake failure, a
// host-not-found socket error, or a refused connection. Without an inner error, a message starting
// with "Failed host lookup" is still classed as a DNS failure.
TEST(NetworkFailureKindTest, NamesTheCause) {
  const http::DioRequestOptions options{"GET", QUrl("https://relay.example.org/api/status")};
  using E = QNetworkReply::NetworkError;
  auto inner = [](auto error) { return std::make_exception_ptr(error); };
  EXPECT_EQ(NewApiNetworkFailureKind(http::DioException(DioExceptionType::badCertificate, options, "handshake",
                                                        inner(http::TlsHandshakeError(E::SslHandshakeFailedError, "x")))),
            "tls_certificate_verify_failed");
  EXPECT_EQ(NewApiNetworkFailureKind(http::DioException(DioExceptionType::connectionError, options, "lookup",
                                                        inner(http::SocketError(E::HostNotFoundError, "x")))),
            "dns_host_lookup_failed");
  EXPECT_EQ(NewApiNetworkFailureKind(
                http::DioException(DioExceptionType::connectionError, options, "Failed host lookup: 'relay'")),
            "dns_host_lookup_failed");
  EXPECT_EQ(NewApiNetworkFailureKind(http::DioException(DioExceptionType::connectionError, options, "refused",
                                                        inner(http::SocketError(E::ConnectionRefusedError, "x")))),
            "connection_unreachable");
}

}  // namespace
}  // namespace vexmora::test
