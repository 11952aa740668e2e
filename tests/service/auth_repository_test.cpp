// The account endpoints against a fake service: sign-in and storing its login, push
// registration, logout, account deletion, the legal addresses and the sign-in platform layers.
#include <QSignalSpy>
#include <QUuid>

#include <boost/json.hpp>

#include "core/json/json_writer.h"
#include "core/vex_mora/new_api_envelope.h"
#include "service_fixture.h"

namespace vexmora::test {
namespace {

// Fixture for the account endpoint tests. Its helpers queue the fake service's answers and parse
// the JSON bodies that the repository sends, so a test can check single fields.
class AuthRepositoryTest : public ServiceFixture {
 protected:
  // Queues answers for the three calls a password sign-in leads to: the login, whose answer also
  // sets the session cookie; the push device sync; and the user record, whose byok base URL map
  // the tests read back afterwards.
  void serveAccount() {
    service.answer("POST /api/user/login", 200,
                   R"({"success":true,"message":"","data":{"id":42,"username":"alice","display_name":"Alice"}})",
                   {{"Set-Cookie", "session=s1; Path=/; HttpOnly"}});
    service.answer("POST /api/push/device/sync", 200, R"({"success":true})");
    service.answer("GET /api/user/self", 200,
                   R"({"success":true,"data":{"id":42,"byok_provider_base_urls":{"openai":"https://o/"}}})");
  }
  // Push sync tests call this first. A sync body carries the platform and versions from the app
  // info, and PushSyncBeforeAppInfoIsLoadedSendsNothing shows that no request goes out before the
  // app info is loaded.
  AppInfoEntity loadedAppInfo() { return sync(loadAppInfo(*container)); }
  // Parsing the body lets a test check one field without depending on the key order of the whole
  // body.
  boost::json::value bodyOf(const FakeRequest& request) { return boost::json::parse(request.body); }
};

// The sign-in first sends only the login request, and that request carries no user header.
// Persisting the answer then stores the user, makes a device key and runs two push syncs. Both
// syncs, and the later user-record request, carry user 42 and the session cookie from the login
// answer. The test also reads the byok URL from the record and checks that the user-changed signal
// fires once.
TEST_F(AuthRepositoryTest, PasswordSignInStoresTheLoginAndRegistersThisDevice) {
  serveAccount();
  const AppInfoEntity info = loadedAppInfo();
  QSignalSpy userChanged(container->read(NewApiSessionEventsProvider).get(), &NewApiSessionEvents::sessionUserChanged);

  // The first argument is the password and the second the username. The quote inside the password
  // shows that the body escapes it, and the expected body puts username before password.
  boost::json::object data = sync(repository()->LoginWithPassword("p\"w", "alice"));
  EXPECT_EQ(data.at("id"), boost::json::value(42));
  const auto logins = service.requestsTo("/api/user/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"username":"alice","password":"p\"w"})");
  EXPECT_EQ(logins[0].header("new-api-user"), "");

  // Persisting stores the id and username, creates a random version 4 device key, and runs the
  // push sync once with trigger "login" and once with "login_bind".
  sync(repository()->PersistSessionFromLoginData(data));
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "42");
  EXPECT_EQ(pref(Preferences::newApiAuthUsername), "alice");
  const QString deviceKey = pref(Preferences::vexMoraPushDeviceKey);
  EXPECT_EQ(QUuid(deviceKey).version(), QUuid::Random);

  const auto syncs = service.requestsTo("/api/push/device/sync");
  ASSERT_EQ(syncs.size(), 2u);
  // The first sync body is compared as plain text, so both the key order and each value matter:
  // platform "macos", the OS version quoted as JSON, Android push false and iOS push true.
  const std::string expected = "{\"device_key\":\"" + deviceKey.toStdString() +
                               "\",\"mobile_push_platform\":\"macos\",\"mobile_push_app_version\":\"1.2.3\","
                               "\"mobile_push_os_version\":" + json::quote(info.operatingSystemVersion) +
                               ",\"android_push_enabled\":false,\"ios_push_enabled\":true,"
                               "\"mobile_push_sync_trigger\":\"login\"}";
  EXPECT_EQ(syncs[0].body, expected);
  EXPECT_EQ(bodyOf(syncs[1]).at("mobile_push_sync_trigger"), "login_bind");
  // Every call after the sign-in carries the user and the login cookie.
  for (const auto& request : {syncs[0], syncs[1], service.requestsTo("/api/user/self").at(0)}) {
    EXPECT_EQ(request.header("new-api-user"), "42") << request.path;
    EXPECT_EQ(request.header("cookie"), "session=s1") << request.path;
  }
  EXPECT_EQ(VexMoraConfigLoader::EffectiveByokBaseUrlForProvider("openai"), std::optional<QString>("https://o"));
  EXPECT_EQ(userChanged.count(), 1);

  // The first sync logs that it generated the key, the second that it reused the same key. The
  // login_bind line reports every token flag false, because no push token has been written to the
  // keychain here.
  const auto lines = diagnostics();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[PushSync] Generating new device_key=" + deviceKey.toStdString()),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[PushSync] Reusing device_key=" + deviceKey.toStdString()),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[PushSync] trigger=login_bind platform=macos device_key=" + deviceKey.toStdString() +
                          " android=false iosJpush=false iosApns=false macosApns=false"),
            lines.end());
}

// The push sync answers 500 for both triggers, yet persisting still succeeds. Both syncs are still
// attempted, and the user record still loads and supplies the byok URL.
TEST_F(AuthRepositoryTest, FailingPushSyncDoesNotFailTheSignIn) {
  serveAccount();
  service.answer("POST /api/push/device/sync", 500, R"({"success":false})");
  loadedAppInfo();
  const std::exception_ptr failure =
      failureOf(repository()->PersistSessionFromLoginData(boost::json::object{{"id", 42}, {"username", "alice"}}));
  EXPECT_FALSE(failure) << textOf(failure);
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "42");
  EXPECT_EQ(service.requestsTo("/api/push/device/sync").size(), 2u);  // both triggers tried
  EXPECT_EQ(service.requestsTo("/api/user/self").size(), 1u);         // the remaining steps ran
  EXPECT_EQ(VexMoraConfigLoader::EffectiveByokBaseUrlForProvider("openai"), std::optional<QString>("https://o"));
}

// One login data object and the id and username expected to be stored from it.
struct LoginDataCase {
  const char* data;
  const char* userId;
  const char* username;
};

class LoginDataTest : public AuthRepositoryTest, public ::testing::WithParamInterface<LoginDataCase> {};

TEST_P(LoginDataTest, StoresIdAndName) {
  // A stored username of "previous" lets each case show whether the old name is overwritten or
  // cleared.
  setPref(Preferences::newApiAuthUsername, "previous");
  sync(repository()->PersistSessionFromLoginData(boost::json::parse(GetParam().data).as_object()));
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), GetParam().userId);
  EXPECT_EQ(pref(Preferences::newApiAuthUsername), GetParam().username);
}

// Traced cases: {"id":42} stores "42" and clears the name to "". A string id is kept as text, and
// an empty username wins over display_name. A missing username falls back to display_name "D", and
// so does a null username. An empty object clears both values.
INSTANTIATE_TEST_SUITE_P(Data, LoginDataTest,
                         ::testing::Values(LoginDataCase{R"({"id": 42})", "42", ""},
                                           LoginDataCase{R"({"id": "abc", "username": "", "display_name": "D"})",
                                                         "abc", ""},
                                           LoginDataCase{R"({"display_name": "D"})", "", "D"},
                                           LoginDataCase{R"({"id": 7, "username": null, "display_name": "D"})", "7",
                                                         "D"},
                                           LoginDataCase{"{}", "", ""}));

// One raw login answer and the service error message it must produce.
struct LoginAnswerCase {
  const char* name;
  int status;
  const char* body;
  const char* error;  // nullptr: accepted
};

class LoginAnswerTest : public AuthRepositoryTest, public ::testing::WithParamInterface<LoginAnswerCase> {};

TEST_P(LoginAnswerTest, RefusalsCarryTheServiceMessage) {
  // The fake labels every answer as text/plain, so the repository has to parse the body whatever
  // the content type says.
  service.on("POST /api/user/login", [](const FakeRequest&) {
    FakeResponse response;
    response.status = GetParam().status;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = GetParam().body;
    return response;
  });
  const std::exception_ptr failure = failureOf(repository()->LoginWithPassword("pw", "alice"));
  if (!GetParam().error) {
    EXPECT_FALSE(failure) << textOf(failure);
    return;
  }
  // A refusal must arrive as a NewApiServiceError with exactly the expected message; any other
  // exception type fails the case.
  try {
    std::rethrow_exception(failure);
  } catch (const NewApiServiceError& e) {
    EXPECT_EQ(e.message(), GetParam().error);
  } catch (...) {
    ADD_FAILURE() << textOf(failure);
  }
  EXPECT_EQ(tick(), 0);  // a refused sign-in is no lost login
}

// The message is trimmed, so "  wrong password  " becomes "wrong password". A 401 still yields the
// service's message, and a refusal without a message gives "". Data given as a list, success given
// as the string "true", and an HTML page each fail with "". JSON padded with spaces and served as
// text is accepted.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoginAnswerTest,
    ::testing::Values(LoginAnswerCase{"PaddedMessage", 200, R"({"success":false,"message":"  wrong password  "})",
                                      "wrong password"},
                      LoginAnswerCase{"Unauthorized", 401, R"({"success":false,"message":"bad"})", "bad"},
                      LoginAnswerCase{"NoMessage", 200, R"({"success":false})", ""},
                      LoginAnswerCase{"DataList", 200, R"({"success":true,"data":[1]})", ""},
                      LoginAnswerCase{"SuccessText", 200, R"({"success":"true","data":{}})", ""},
                      LoginAnswerCase{"NotJson", 200, "<html>", ""},
                      LoginAnswerCase{"JsonAsText", 200, R"(  {"success":true,"data":{"id":1}} )", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A 502 is not turned into a service error; the client's NewApiDioException reaches the caller as
// it is.
TEST_F(AuthRepositoryTest, ServerErrorOfASignInKeepsTheClientError) {
  service.answer("POST /api/user/login", 502, "{}");
  const std::exception_ptr failure = failureOf(repository()->LoginWithPassword("pw", "alice"));
  EXPECT_THROW(std::rethrow_exception(failure), NewApiDioException);
}

// With user 9 already stored, the Google login request goes out without the user header, while the
// Apple request carries "9". Each body holds only the id_token.
TEST_F(AuthRepositoryTest, GoogleAndAppleSignInPostTheirTokens) {
  signIn("9");
  service.answer("POST /api/user/login/google", 200, R"({"success":true,"data":{"id":1}})");
  service.answer("POST /api/user/login/apple", 200, R"({"success":true,"data":{"id":2}})");
  EXPECT_EQ(sync(repository()->LoginWithGoogleIdToken("g-token")).at("id"), boost::json::value(1));
  EXPECT_EQ(sync(repository()->LoginWithAppleIdToken("a-token")).at("id"), boost::json::value(2));
  const auto google = service.requestsTo("/api/user/login/google").at(0);
  const auto apple = service.requestsTo("/api/user/login/apple").at(0);
  EXPECT_EQ(google.body, R"({"id_token":"g-token"})");
  EXPECT_EQ(apple.body, R"({"id_token":"a-token"})");
  EXPECT_EQ(google.header("new-api-user"), "");
  EXPECT_EQ(apple.header("new-api-user"), "9");
}

// With no push token yet, an app_open sync sends nothing and logs why, but it still creates the
// device key.
TEST_F(AuthRepositoryTest, AppOpenSyncWaitsForAToken) {
  loadedAppInfo();
  service.answer("POST /api/push/device/sync", 200, "{}");
  sync(repository()->SyncMobilePushInfoToCloud(kPushSyncAppOpen));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(pref(Preferences::vexMoraPushDeviceKey).isEmpty());  // made on the first attempt
  const auto lines = diagnostics();
  EXPECT_EQ(lines.back(), "[PushSync] Skipping app_open sync: no token yet for platform=macos");

  // The token is written with spaces around it, and the container is rebuilt so the token
  // preference reads it from the keychain. The body then carries the trimmed macOS token under the
  // app_open trigger, and no iOS token key.
  sync(keychain->write("secure_vex_mora_macos_apns_device_token", " apns-token "));
  container = makeContainer();
  loadedAppInfo();
  // The token preference loads from the keychain asynchronously, so the test waits for it before
  // syncing.
  ASSERT_TRUE(waitUntil([&] { return container->read(Preferences::vexMoraMacosApnsDeviceToken)->isLoaded(); }));
  sync(repository()->SyncMobilePushInfoToCloud(kPushSyncAppOpen));
  const auto syncs = service.requestsTo("/api/push/device/sync");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(bodyOf(syncs[0]).at("macos_apns_device_token"), "apns-token");
  EXPECT_EQ(bodyOf(syncs[0]).at("mobile_push_sync_trigger"), "app_open");
  EXPECT_FALSE(bodyOf(syncs[0]).as_object().contains("ios_apns_device_token"));
}

// The container is built with an app info platform whose package info throws. A login sync then
// sends no request and does not even create a device key.
TEST_F(AuthRepositoryTest, PushSyncBeforeAppInfoIsLoadedSendsNothing) {
  container = std::make_unique<StateContainer>(std::vector<ProviderOverride>{
      overrideWithValue(sharedPreferencesProvider, store), overrideWithValue<Keychain>(keychainProvider, keychain),
      overrideProvider<AppInfo>(appInfoProvider, [](StateContainer&) {
        struct Throwing : AppInfoPlatform {
          PackageInfo packageInfo() override { throw std::runtime_error("not yet"); }
          DeviceDetails deviceDetails() override { return {}; }
          std::string runtimeOsVersion() override { return {}; }
        };
        return std::make_shared<AppInfo>(std::make_shared<Throwing>(), Environment::prod);
      })});
  sync(repository()->SyncMobilePushInfoToCloud(kPushSyncLogin));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(pref(Preferences::vexMoraPushDeviceKey).isEmpty());
}

// The logout request fails with 500 and the Google sign-out also fails, yet Logout succeeds. The
// request still carries user 42, and the local user, username, avatar and byok URLs are all
// cleared. The cookie jar still holds its one cookie, and the user-changed signal fires once. A
// single Google sign-in object is made with default options, and the client ends with no user.
TEST_F(AuthRepositoryTest, LogoutAlwaysSignsOutLocallyAndKeepsTheCookies) {
  signIn("42");
  setPref(Preferences::newApiAuthUsername, "alice");
  setPref(Preferences::newApiAuthAvatarUrl, "https://a");
  VexMoraConfigLoader::ApplyRemoteByokProviderBaseUrls(boost::json::parse(R"({"openai":"https://o"})"));
  auto jar = container->read(NewApiCookieJarProvider);
  jar->insertCookie(QNetworkCookie::parseCookies("session=abc; Domain=127.0.0.1; Path=/").first());
  service.answer("GET /api/user/logout", 500, "{}");
  google->failSignOut = true;
  QSignalSpy userChanged(container->read(NewApiSessionEventsProvider).get(), &NewApiSessionEvents::sessionUserChanged);

  const std::exception_ptr failure = failureOf(repository()->Logout());
  EXPECT_FALSE(failure) << textOf(failure);
  EXPECT_EQ(service.requestsTo("/api/user/logout").at(0).header("new-api-user"), "42");
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "");
  EXPECT_EQ(pref(Preferences::newApiAuthUsername), "");
  EXPECT_EQ(pref(Preferences::newApiAuthAvatarUrl), "");
  EXPECT_TRUE(VexMoraConfigLoader::RemoteByokProviderBaseUrls().empty());
  EXPECT_EQ(jar->storedCookies().size(), 1);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(userChanged.count(), 1);
  EXPECT_EQ(google->signOutCalls, 1);
  ASSERT_EQ(google->created.size(), 1u);
  EXPECT_EQ(google->created[0], GoogleSignInOptions{});
  EXPECT_EQ(dio()->userId(), "");

  // Without any service at all.
  signIn("43");
  // The base URL now points at a free loopback port and the container is rebuilt, so the logout
  // request has no service to reach. The local sign-out must still happen.
  sync(store->setString("new_api_base_url", QString("http://127.0.0.1:%1").arg(freeLoopbackPort())));
  container = makeContainer();
  EXPECT_FALSE(failureOf(repository()->Logout()));
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "");
}

// The answer to the delete request and the error text expected from it.
struct DeleteCase {
  const char* name;
  int status;
  const char* body;
  const char* error;  // nullptr: deleted
};

class DeleteAccountTest : public AuthRepositoryTest, public ::testing::WithParamInterface<DeleteCase> {};

// Only a confirmed deletion is followed by a logout request and a cleared user. Every other answer
// fails with the given text and leaves user 42 stored.
TEST_P(DeleteAccountTest, SignsOutOnlyAfterAConfirmedDeletion) {
  signIn("42");
  service.answer("DELETE /api/user/self", GetParam().status, GetParam().body);
  service.answer("GET /api/user/logout", 200, "{}");
  const std::exception_ptr failure = failureOf(repository()->DeleteAccount());
  if (!GetParam().error) {
    EXPECT_FALSE(failure) << textOf(failure);
    EXPECT_EQ(pref(Preferences::newApiAuthUserId), "");
    EXPECT_EQ(service.requestsTo("/api/user/logout").size(), 1u);
    return;
  }
  EXPECT_EQ(textOf(failure), GetParam().error);
  EXPECT_EQ(pref(Preferences::newApiAuthUserId), "42");
}

// Only status 200 with success true counts as confirmed; 202 with success true still fails. A
// service message such as "balance left" is passed through, while a 500 without a message and an
// HTML page both give "Delete account failed".
INSTANTIATE_TEST_SUITE_P(
    Answers, DeleteAccountTest,
    ::testing::Values(DeleteCase{"Confirmed", 200, R"({"success":true})", nullptr},
                      DeleteCase{"ServerErrorWithoutMessage", 500, R"({"success":false})", "Delete account failed"},
                      DeleteCase{"Refused", 200, R"({"success":false,"message":"balance left"})", "balance left"},
                      DeleteCase{"SuccessWithOtherStatus", 202, R"({"success":true})", "Delete account failed"},
                      DeleteCase{"HtmlPage", 200, "<html>gone</html>", "Delete account failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The configured server client id is trimmed, so " server-id " becomes "server-id". The scopes are
// email and profile, and the last option is false. A client id of only spaces gives no client id
// at all.
TEST_F(AuthRepositoryTest, GoogleSignInObjectUsesTheConfiguredClientId) {
  setPref(Preferences::newApiGoogleServerClientId, " server-id ");
  auto signInObject = repository()->BuildGoogleSignIn();
  EXPECT_EQ(signInObject->options(),
            (GoogleSignInOptions{{"email", "profile"}, std::string("server-id"), false}));
  setPref(Preferences::newApiGoogleServerClientId, "  ");
  EXPECT_EQ(repository()->BuildGoogleSignIn()->options().serverClientId, std::nullopt);
}

// Runs without the fixture. Sign-in through the unavailable Google factory and the Apple
// credential request both throw SignInUnavailableError. Google sign-out completes without error,
// and Apple reports itself unavailable.
TEST(SignInPlatformTest, LinuxHasNeitherGoogleNorAppleSignIn) {
  UnavailableGoogleSignInFactory factory;
  auto google = factory.create({});
  EXPECT_THROW(sync(google->signIn()), SignInUnavailableError);
  EXPECT_NO_THROW(sync(google->signOut()));
  UnavailableAppleSignIn apple;
  EXPECT_FALSE(apple.isAvailable());
  EXPECT_THROW(sync(apple.requestCredential()), SignInUnavailableError);
}

// The /api/status answer and the legal URLs expected from it.
struct LegalCase {
  const char* name;
  int status;
  const char* body;
  const char* privacy;  // nullptr: the default
  const char* terms;
};

class LegalUrlsTest : public AuthRepositoryTest, public ::testing::WithParamInterface<LegalCase> {};

// Whatever URL is not given as text in the status data comes from DefaultVexMoraLegalUrls.
TEST_P(LegalUrlsTest, FallsBackToTheDefaults) {
  service.answer("GET /api/status", GetParam().status, GetParam().body);
  const VexMoraLegalUrls defaults = DefaultVexMoraLegalUrls();
  const VexMoraLegalUrls urls = sync(LoadVexMoraLegalUrls(*container));
  EXPECT_EQ(urls.privacyUrl, GetParam().privacy ? QString(GetParam().privacy) : defaults.privacyUrl);
  EXPECT_EQ(urls.termsUrl, GetParam().terms ? QString(GetParam().terms) : defaults.termsUrl);
}

// A blank privacy URL falls back to the default while the padded terms URL is trimmed and used. A
// number as the privacy URL makes both URLs fall back, even though the terms URL is valid text.
// Success false or a 500 gives both defaults.
INSTANTIATE_TEST_SUITE_P(
    Answers, LegalUrlsTest,
    ::testing::Values(
        LegalCase{"BlankPrivacy", 200,
                  R"({"success":true,"data":{"privacy_policy_url":"  ","user_agreement_url":" https://t/terms "}})",
                  nullptr, "https://t/terms"},
        LegalCase{"Both", 200, R"({"success":true,"data":{"privacy_policy_url":"https://p","user_agreement_url":"https://t"}})",
                  "https://p", "https://t"},
        LegalCase{"NonText", 200, R"({"success":true,"data":{"privacy_policy_url":5,"user_agreement_url":"https://t"}})",
                  nullptr, nullptr},
        LegalCase{"Refused", 200, R"({"success":false,"data":{"privacy_policy_url":"https://p"}})", nullptr, nullptr},
        LegalCase{"ServerError", 500, "{}", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The provider caches its result, so two reads cause one status request. After InvalidateNewApiDio
// the next read asks again. The defaults end in the privacy-policy and user-agreement paths.
TEST_F(AuthRepositoryTest, LegalUrlsAreLoadedOncePerClient) {
  service.answer("GET /api/status", 200, R"({"success":true,"data":{"privacy_policy_url":"https://p"}})");
  auto source = container->read(vexMoraLegalUrlsProvider);
  EXPECT_EQ(sync(source->value()).privacyUrl, "https://p");
  EXPECT_EQ(sync(source->value()).privacyUrl, "https://p");
  EXPECT_EQ(service.requestsTo("/api/status").size(), 1u);
  InvalidateNewApiDio(*container);
  sync(source->value());
  EXPECT_EQ(service.requestsTo("/api/status").size(), 2u);
  EXPECT_TRUE(DefaultVexMoraLegalUrls().privacyUrl.endsWith("/privacy-policy"));
  EXPECT_TRUE(DefaultVexMoraLegalUrls().termsUrl.endsWith("/user-agreement"));
}

}  // namespace
}  // namespace vexmora::test
