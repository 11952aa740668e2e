// Real failures against local servers, classified end to end: the error kinds Qt's codes map
// to, the inner error, the DNS/TLS/reachability tests and the diagnostics text.
#include "core/http_client/dio_error_diagnostics.h"
#include "core/http_client/dio_http_client.h"
#include "http/http_test_support.h"
#include "support/async_test.h"
#include "support/fake_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace vexmora::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

enum class Target { refusedPort, unknownHost, selfSignedTls, fortinetTls, silentHttp, silentHttps, status503 };
enum class Hint { none, generic, firewall };

struct FailureCase {
  const char* name;
  Target target;
  DioExceptionType type;
  std::optional<NetworkCause> cause;  // of the inner NetworkError; nothing: no inner error
  bool dns;
  bool tls;
  bool reachability;
  Hint hint;
};

// Keeps the servers of one case alive while the request runs.
struct Fixture {
  std::unique_ptr<test::FakeHttpServer> http;
  std::unique_ptr<test::LocalTlsServer> tls;
  std::unique_ptr<test::SilentTcpServer> silent;

  QString urlFor(Target target) {
    switch (target) {
      case Target::refusedPort: return QString("http://127.0.0.1:%1/api/status").arg(test::freeLoopbackPort());
      case Target::unknownHost: return "http://vexmora-test.invalid/api/status";
      case Target::selfSignedTls:
        tls = std::make_unique<test::LocalTlsServer>(test::makeSelfSignedCertificate("/CN=127.0.0.1"));
        return tls->url("/api/status");
      case Target::fortinetTls:
        tls = std::make_unique<test::LocalTlsServer>(test::makeSelfSignedCertificate("/O=Fortinet/CN=FortiGate CA"));
        return tls->url("/api/status");
      case Target::silentHttp:
        silent = std::make_unique<test::SilentTcpServer>();
        return QString("http://127.0.0.1:%1/api/status").arg(silent->port());
      case Target::silentHttps:
        silent = std::make_unique<test::SilentTcpServer>();
        return QString("https://127.0.0.1:%1/api/status").arg(silent->port());
      case Target::status503:
        http = std::make_unique<test::FakeHttpServer>(
            [](const test::FakeRequest&) { return test::FakeResponse::json(503, "{}"); });
        return QString::fromStdString(http->baseUrl() + "/api/status");
    }
    return {};
  }
};

class RealFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RealFailureTest, IsClassifiedByItsKinds) {
  const FailureCase& c = GetParam();
  Fixture fixture;
  const QString url = fixture.urlFor(c.target);
  // Only the silent servers are meant to time out.
  const bool silent = c.target == Target::silentHttp || c.target == Target::silentHttps;
  DioHttpClient client(false, silent ? std::chrono::milliseconds(100) : std::chrono::milliseconds(10000),
                       "VexMora/1.0.0");
  test::WaitRecorder recorder;
  client.setRetryWait(recorder.wait());

  auto failure = test::runForFailure(client.get(url));
  ASSERT_TRUE(failure);
  const DioException& e = *failure;
  EXPECT_EQ(e.type(), c.type) << e.what();
  EXPECT_EQ(e.requestOptions().method, "GET");
  EXPECT_EQ(HostFromDioRequestOptions(e.requestOptions())->host(), QUrl(url).host());

  if (c.cause) {
    ASSERT_TRUE(e.error()) << e.what();
    try {
      std::rethrow_exception(e.error());
    } catch (const NetworkError& inner) {
      EXPECT_EQ(inner.cause(), *c.cause) << inner.what();
      EXPECT_EQ(networkErrorKinds(inner.code()).type, c.type);
    } catch (...) {
      ADD_FAILURE() << "inner error is not a NetworkError";
    }
  } else {
    EXPECT_FALSE(e.error()) << e.what();
  }

  EXPECT_EQ(IsDnsHostLookupFailure(e.error()) || IsDnsHostLookupFailure(e.message()), c.dns);
  EXPECT_EQ(IsTlsCertificateVerificationFailure(e), c.tls);
  EXPECT_EQ(IsNewApiReachabilityFailure(e), c.reachability);
  EXPECT_EQ(IsNewApiReachabilityFailure(std::make_exception_ptr(e)), c.reachability);

  const auto hint = TlsVerificationFailureUserHint(e);
  switch (c.hint) {
    case Hint::none: EXPECT_FALSE(hint); break;
    case Hint::generic:
      ASSERT_TRUE(hint);
      EXPECT_THAT(*hint, StartsWith("HTTPS 证书校验失败"));
      break;
    case Hint::firewall:
      ASSERT_TRUE(hint);
      EXPECT_THAT(*hint, StartsWith("检测到企业防火墙"));
      break;
  }

  const std::string diagnostics = FormatDioErrorDiagnostics(e);
  EXPECT_THAT(diagnostics, StartsWith("dioType=" + std::string(dioExceptionTypeName(c.type))));
  if (c.hint != Hint::none) {
    EXPECT_THAT(diagnostics, HasSubstr("\n    hint=" + *hint));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RealFailureTest,
    ::testing::Values(
        FailureCase{"refusedPort", Target::refusedPort, DioExceptionType::connectionError,
                    NetworkCause::connectionRefused, false, false, true, Hint::none},
        FailureCase{"unknownHost", Target::unknownHost, DioExceptionType::connectionError, NetworkCause::hostLookup,
                    true, false, true, Hint::none},
        FailureCase{"selfSignedCertificate", Target::selfSignedTls, DioExceptionType::badCertificate,
                    NetworkCause::tlsHandshake, false, true, true, Hint::generic},
        FailureCase{"firewallCertificate", Target::fortinetTls, DioExceptionType::badCertificate,
                    NetworkCause::tlsHandshake, false, true, true, Hint::firewall},
        FailureCase{"silentServer", Target::silentHttp, DioExceptionType::receiveTimeout, std::nullopt, false, false,
                    false, Hint::none},
        FailureCase{"hangingHandshake", Target::silentHttps, DioExceptionType::connectionTimeout, std::nullopt, false,
                    false, false, Hint::none},
        FailureCase{"status503", Target::status503, DioExceptionType::badResponse, std::nullopt, false, false, false,
                    Hint::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealFailureDiagnostics, RefusedConnectionNamesTheSocketError) {
  DioHttpClient client(false, std::chrono::seconds(5), "VexMora/1.0.0");
  test::WaitRecorder recorder;
  client.setRetryWait(recorder.wait());
  auto failure = test::runForFailure(client.get(QString("http://127.0.0.1:%1/").arg(test::freeLoopbackPort())));
  ASSERT_TRUE(failure);
  EXPECT_EQ(FormatDioErrorDiagnostics(*failure),
            "dioType=connectionError\n    message=Connection refused\n"
            "    underlying=SocketError: Connection refused (OS Error: ConnectionRefusedError (1))\n"
            "    socketOsError=ConnectionRefusedError (1)");
}

TEST(RealFailureDiagnostics, CertificateFailureListsTheVerificationErrorsAndIssuer) {
  test::LocalTlsServer server(test::makeSelfSignedCertificate("/O=Example Labs/CN=127.0.0.1"));
  DioHttpClient client(false, std::chrono::seconds(5), "VexMora/1.0.0");
  test::WaitRecorder recorder;
  client.setRetryWait(recorder.wait());
  auto failure = test::runForFailure(client.get(server.url()));
  ASSERT_TRUE(failure);
  const std::string text = FormatDioErrorDiagnostics(*failure);
  EXPECT_THAT(text, HasSubstr("\n    underlying=TlsHandshakeError: "));
  EXPECT_THAT(text, HasSubstr("\n    osError="));
  EXPECT_THAT(text, HasSubstr("self-signed"));
  EXPECT_THAT(text, HasSubstr("[issuer: O=Example Labs, CN=127.0.0.1]"));
  EXPECT_EQ(recorder.waits.size(), 3u);  // a TLS failure is retried like any transport error
}

}  // namespace
}  // namespace vexmora::http
