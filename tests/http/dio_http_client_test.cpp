#include "core/diagnostics/diagnostics.h"
#include "core/http_client/dio_http_client.h"
#include "core/http_client/dio_http_json.h"
#include "http/http_test_support.h"
#include "support/async_test.h"
#include "support/fake_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <mutex>

namespace vexmora::http {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::runForFailure;
using test::WaitRecorder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr auto kShortTimeout = std::chrono::milliseconds(300);
const std::string kUserAgent = "VexMora/1.0.0 (Linux) Device/desktop";

// Answers attempt i with statuses[i] (the last one repeats).
FakeHttpServer::Handler scripted(std::vector<int> statuses, std::shared_ptr<std::atomic<int>> attempts) {
  return [statuses, attempts](const FakeRequest&) {
    const int i = attempts->fetch_add(1);
    const int status = statuses[std::min<size_t>(i, statuses.size() - 1)];
    return FakeResponse::json(status, "{\"attempt\":" + std::to_string(i) + "}");
  };
}

struct LadderCase {
  const char* name;
  std::vector<int> statuses;
  int attempts;
  std::vector<long long> waits;
  std::optional<int> failedWith;  // nothing: the last attempt succeeds
};

class RetryLadderTest : public ::testing::TestWithParam<LadderCase> {};

TEST_P(RetryLadderTest, AttemptsAndWaitsFollowTheStatus) {
  const LadderCase& c = GetParam();
  auto attempts = std::make_shared<std::atomic<int>>(0);
  FakeHttpServer server(scripted(c.statuses, attempts));
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  WaitRecorder recorder;
  client.setRetryWait(recorder.wait());

  auto failure = runForFailure(client.get(QString::fromStdString(server.baseUrl() + "/list")));

  EXPECT_EQ(server.requestCount(), static_cast<size_t>(c.attempts));
  EXPECT_THAT(recorder.waits, ElementsAreArray(c.waits));
  if (c.failedWith) {
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->type(), DioExceptionType::badResponse);
    ASSERT_TRUE(failure->response());
    EXPECT_EQ(failure->response()->statusCode, *c.failedWith);
    EXPECT_EQ(failure->response()->text().toStdString(), "{\"attempt\":" + std::to_string(c.attempts - 1) + "}");
  } else {
    EXPECT_FALSE(failure) << failure->what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RetryLadderTest,
    ::testing::Values(LadderCase{"s503", {503}, 4, {1000, 2000, 3000}, 503},
                      LadderCase{"s408", {408}, 4, {1000, 2000, 3000}, 408},
                      LadderCase{"s429", {429}, 4, {1000, 2000, 3000}, 429},
                      LadderCase{"s527", {527}, 4, {1000, 2000, 3000}, 527},
                      LadderCase{"s599", {599}, 4, {1000, 2000, 3000}, 599},
                      LadderCase{"s501", {501}, 1, {}, 501}, LadderCase{"s505", {505}, 1, {}, 505},
                      LadderCase{"s526", {526}, 1, {}, 526}, LadderCase{"s404", {404}, 1, {}, 404},
                      LadderCase{"s401", {401}, 1, {}, 401},
                      LadderCase{"recoversOnThirdAttempt", {503, 502, 200}, 3, {1000, 2000}, std::nullopt},
                      LadderCase{"stopsRetryingAtNonRetryable", {503, 404}, 2, {1000}, 404},
                      LadderCase{"s200", {200}, 1, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DioHttpClientRetry, RefusedConnectionIsRetriedThreeTimes) {
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  WaitRecorder recorder;
  client.setRetryWait(recorder.wait());
  auto failure = runForFailure(client.get(QString("http://127.0.0.1:%1/").arg(test::freeLoopbackPort())));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type(), DioExceptionType::connectionError);
  EXPECT_THAT(recorder.waits, ElementsAre(1000, 2000, 3000));
}

TEST(DioHttpClientRetry, TimeoutsAreRetried) {
  test::SilentTcpServer silent;
  DioHttpClient client(false, std::chrono::milliseconds(100), kUserAgent);
  WaitRecorder recorder;
  client.setRetryWait(recorder.wait());
  auto failure = runForFailure(client.get(QString("http://127.0.0.1:%1/").arg(silent.port())));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type(), DioExceptionType::receiveTimeout);
  EXPECT_EQ(recorder.waits.size(), 3u);
  EXPECT_EQ(silent.connections(), 4);
}

TEST(DioHttpClientRetry, CancelBeforeStartSendsNothing) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  FakeHttpServer server(scripted({200}, attempts));
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  QTemporaryDir dir;
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  auto failure = runForFailure(
      client.download(QString::fromStdString(server.baseUrl() + "/f"), dir.filePath("f"), token));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type(), DioExceptionType::cancel);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(QFile::exists(dir.filePath("f")));
}

TEST(DioHttpClientRetry, CancelInFlightIsNotRetried) {
  test::SilentTcpServer silent;
  DioHttpClient client(false, std::chrono::seconds(30), kUserAgent);
  WaitRecorder recorder;
  client.setRetryWait(recorder.wait());
  QTemporaryDir dir;
  auto token = std::make_shared<CancelToken>();
  QTimer::singleShot(50, token.get(), [token] { token->cancel(); });
  auto failure = runForFailure(
      client.download(QString("http://127.0.0.1:%1/f").arg(silent.port()), dir.filePath("f"), token));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type(), DioExceptionType::cancel);
  EXPECT_TRUE(recorder.waits.empty());
  EXPECT_EQ(silent.connections(), 1);
}

TEST(DioHttpClientRetry, CancelDuringTheWaitPassesTheFirstErrorOn) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  FakeHttpServer server(scripted({503, 200}, attempts));
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  auto token = std::make_shared<CancelToken>();
  WaitRecorder recorder;
  recorder.onWait = [token] { token->cancel(); };
  client.setRetryWait(recorder.wait());
  QTemporaryDir dir;
  auto failure = runForFailure(
      client.download(QString::fromStdString(server.baseUrl() + "/f"), dir.filePath("f"), token));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type(), DioExceptionType::badResponse);
  EXPECT_EQ(failure->response()->statusCode, 503);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(DioHttpClientRetry, UnparsableJsonIsNotRetried) {
  std::atomic<int> calls = 0;
  FakeHttpServer server([&](const FakeRequest&) {
    ++calls;
    return FakeResponse::json(200, "{\"country_code\": ");
  });
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  WaitRecorder recorder;
  client.setRetryWait(recorder.wait());
  auto json = [&]() -> QCoro::Task<HttpResponse> {
    co_return (co_await getJson(client, QString::fromStdString(server.baseUrl()))).response;
  };
  auto failure = runForFailure(json());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type(), DioExceptionType::unknown);
  EXPECT_THROW(std::rethrow_exception(failure->error()), FormatError);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(recorder.waits.empty());
}

TEST(DioHttpClientJson, DecodesAJsonBody) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse::json(200, "{\"country_code\":\"DE\"}"); });
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  JsonResponse r = test::run(getJson(client, QString::fromStdString(server.baseUrl() + "/json")));
  EXPECT_EQ(r.response.statusCode, 200);
  EXPECT_EQ(r.data.as_object().at("country_code").as_string(), "DE");
}

struct AuthCase {
  const char* name;
  std::string userInfo;       // written before the host, without the "@"
  std::string authorization;  // expected header; empty: none
};

class BasicAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(BasicAuthTest, UserInfoBecomesTheAuthorizationHeader) {
  const AuthCase& c = GetParam();
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  const std::string at = c.userInfo.empty() ? "" : c.userInfo + "@";
  const QString url = QString::fromStdString("http://" + at + "127.0.0.1:" + std::to_string(server.port()) + "/sub?x=1");
  QTemporaryDir dir;
  test::run(client.download(url, dir.filePath("sub.txt")));
  test::run(client.get(url));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const FakeRequest& request : requests) {
    EXPECT_EQ(request.header("authorization"), c.authorization);
    EXPECT_EQ(request.target, "/sub?x=1");
    EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, BasicAuthTest,
    ::testing::Values(AuthCase{"userAndPassword", "user:pass", "Basic dXNlcjpwYXNz"},
                      AuthCase{"userOnly", "user", "Basic dXNlcg=="},
                      // The user-info is encoded exactly as written, escapes included.
                      AuthCase{"escapedAsWritten", "us%40er:p%3Ass", "Basic dXMlNDBlcjpwJTNBc3M="},
                      AuthCase{"none", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DioHttpClient, UserAgentIsTheDefaultUnlessADownloadNamesOne) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  QTemporaryDir dir;
  const QString url = QString::fromStdString(server.baseUrl() + "/");
  test::run(client.get(url));
  test::run(client.download(url, dir.filePath("a")));
  test::run(client.download(url, dir.filePath("b"), nullptr, "ProfileFetcher/2"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("user-agent"), kUserAgent);
  EXPECT_EQ(requests[1].header("user-agent"), kUserAgent);
  EXPECT_EQ(requests[2].header("user-agent"), "ProfileFetcher/2");
}

TEST(DioHttpClient, DownloadStreamsTheBodyIntoTheFile) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.headers = {{"Content-Type", "text/plain"}, {"Subscription-Userinfo", "upload=1; download=2"}};
    r.chunks = {"line one\n", "line two\n", "line three\n"};
    r.chunkDelayMs = 20;
    return r;
  });
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  QTemporaryDir dir;
  const QString target = dir.filePath("nested/profiles/p1.txt");
  HttpResponse r = test::run(client.download(QString::fromStdString(server.baseUrl() + "/p1"), target));
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_THAT(r.headers["subscription-userinfo"], ElementsAre("upload=1; download=2"));
  QFile file(target);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll().toStdString(), "line one\nline two\nline three\n");
}

TEST(DioHttpClient, FailedDownloadLeavesNoFileAndKeepsTheErrorBody) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse::json(404, "{\"error\":\"gone\"}"); });
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  QTemporaryDir dir;
  const QString target = dir.filePath("p.txt");
  auto failure = runForFailure(client.download(QString::fromStdString(server.baseUrl() + "/p"), target));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type(), DioExceptionType::badResponse);
  EXPECT_EQ(failure->response()->text().toStdString(), "{\"error\":\"gone\"}");
  EXPECT_FALSE(QFile::exists(target));
}

TEST(DioHttpClient, IgnoresTheApplicationProxy) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse::json(200, "{\"direct\":true}"); });
  const QNetworkProxy previous = QNetworkProxy::applicationProxy();
  // A proxy nobody listens on: going through it would fail.
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", test::freeLoopbackPort()));
  DioHttpClient client(false, kShortTimeout, kUserAgent);
  WaitRecorder recorder;
  client.setRetryWait(recorder.wait());
  auto failure = runForFailure(client.get(QString::fromStdString(server.baseUrl() + "/")));
  QNetworkProxy::setApplicationProxy(previous);
  EXPECT_FALSE(failure) << failure->what();
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(DioHttpClient, DebugLinesNameStatusMethodAndUrlWithoutUserInfo) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  FakeHttpServer server(scripted({503, 200}, attempts));
  std::vector<std::string> lines;
  std::mutex mutex;
  auto previous = setDiagnosticsSink([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  DioHttpClient client(true, kShortTimeout, kUserAgent);
  WaitRecorder recorder;
  client.setRetryWait(recorder.wait());
  const std::string port = std::to_string(server.port());
  test::run(client.get(QString::fromStdString("http://user:secret@127.0.0.1:" + port + "/list")));

  DioHttpClient quiet(false, kShortTimeout, kUserAgent);
  quiet.setRetryWait(recorder.wait());
  attempts->store(0);
  test::run(quiet.get(QString::fromStdString(server.baseUrl() + "/list")));
  setDiagnosticsSink(previous);

  const std::string uri = "http://127.0.0.1:" + port + "/list";
  EXPECT_THAT(lines, ElementsAre("[DioHttp] !! <= 503 GET " + uri,
                                 "[DioHttp] !! GET " + uri + " — HTTP status 503 Status"));
}

}  // namespace
}  // namespace vexmora::http
