// The classifiers on errors that did not come from Qt (texts of other runtimes, wrapped
// errors) and the exact diagnostic texts.
#include "core/diagnostics/diagnostics.h"
#include "core/http_client/dio_error_diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace vexmora::http {
namespace {

using ::testing::ElementsAre;

const DioRequestOptions kOptions{"GET", QUrl("https://relay.example.test/api/user/self")};

// Builds an error of the given kind, with an optional message and an optional wrapped inner
// exception, as the classifiers and formatters take it.
DioException dio(DioExceptionType type, std::optional<std::string> message = std::nullopt,
                 std::exception_ptr inner = nullptr) {
  return DioException(type, kOptions, std::move(message), std::move(inner));
}

std::exception_ptr runtimeError(const std::string& text) { return std::make_exception_ptr(std::runtime_error(text)); }

// One table row: how to build the error and the expected TLS and reachability verdicts. The name
// is also used to name the generated test.
struct ClassifyCase {
  const char* name;
  std::function<DioException()> make;
  bool tls;
  bool reachability;
};

class ClassifierTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifierTest, TlsAndReachability) {
  const DioException e = GetParam().make();
  EXPECT_EQ(IsTlsCertificateVerificationFailure(e), GetParam().tls);
  EXPECT_EQ(IsNewApiReachabilityFailure(e), GetParam().reachability);
}

// Host-lookup text counts as a reachability failure on connectionError or inside a wrapped inner
// error, but not on receiveTimeout. Matching ignores case, and a cancelled request never counts.
// Every TLS verification failure also counts for reachability. A reset connection and a bad
// response count as neither.
INSTANTIATE_TEST_SUITE_P(
    Errors, ClassifierTest,
    ::testing::Values(
        ClassifyCase{"hostLookupMessageOnConnectionError",
                     [] { return dio(DioExceptionType::connectionError, "Failed host lookup: 'relay.example.test'"); },
                     false, true},
        ClassifyCase{"hostLookupMessageOnReceiveTimeout",
                     [] { return dio(DioExceptionType::receiveTimeout, "Failed host lookup: 'relay.example.test'"); },
                     false, false},
        ClassifyCase{"hostLookupInInnerError",
                     [] {
                       return dio(DioExceptionType::unknown, std::nullopt,
                                  runtimeError("getaddrinfo: nodename nor servname provided"));
                     },
                     false, true},
        ClassifyCase{"refusedInAnyCase",
                     [] { return dio(DioExceptionType::unknown, std::nullopt, runtimeError("CONNECTION REFUSED")); },
                     false, true},
        ClassifyCase{"unreachableNetworkInMessage",
                     [] { return dio(DioExceptionType::connectionError, "Network is unreachable"); }, false, true},
        ClassifyCase{"refusedButCancelled",
                     [] { return dio(DioExceptionType::cancel, "connection refused"); }, false, false},
        ClassifyCase{"handshakeErrorWrappedAsUnknown",
                     [] {
                       return dio(DioExceptionType::unknown, std::nullopt,
                                  std::make_exception_ptr(TlsHandshakeError(QNetworkReply::SslHandshakeFailedError,
                                                                            "SSL handshake failed")));
                     },
                     true, true},
        ClassifyCase{"badCertificateKind", [] { return dio(DioExceptionType::badCertificate); }, true, true},
        ClassifyCase{"verifyFailedText",
                     [] {
                       return dio(DioExceptionType::unknown, "Handshake error in client",
                                  runtimeError("CERTIFICATE_VERIFY_FAILED: unable to get local issuer"));
                     },
                     true, true},
        ClassifyCase{"verifyFailedTextOnTimeoutStillTls",
                     [] { return dio(DioExceptionType::receiveTimeout, "HandshakeException"); }, true, true},
        ClassifyCase{"badResponse", [] { return dio(DioExceptionType::badResponse, "HTTP status 500"); }, false,
                     false},
        ClassifyCase{"plainConnectionError",
                     [] { return dio(DioExceptionType::connectionError, "Connection reset by peer"); }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The classifier accepts an exception pointer, optional text or an exception object, and an empty
// pointer or empty optional is never a DNS failure.
TEST(DnsClassifier, NothingAndTexts) {
  EXPECT_FALSE(IsDnsHostLookupFailure(std::exception_ptr()));
  EXPECT_FALSE(IsDnsHostLookupFailure(std::optional<std::string>()));
  EXPECT_TRUE(IsDnsHostLookupFailure(std::optional<std::string>("No address associated with hostname")));
  EXPECT_TRUE(IsDnsHostLookupFailure(std::runtime_error("Name or service not known")));
  EXPECT_FALSE(IsDnsHostLookupFailure(std::runtime_error("Connection refused")));
  // Qt's own text does not say it; the code does.
  EXPECT_TRUE(IsDnsHostLookupFailure(SocketError(QNetworkReply::HostNotFoundError, "Host x.invalid not found")));
}

// Any thrown object is judged by its text, even a thrown std::string. Wording about certificate
// expiry does not count as a verification failure.
TEST(TlsClassifier, AnyObjectByItsText) {
  EXPECT_FALSE(IsTlsCertificateVerificationFailure(std::exception_ptr()));
  EXPECT_TRUE(IsTlsCertificateVerificationFailure(runtimeError("application verification failure")));
  EXPECT_FALSE(IsTlsCertificateVerificationFailure(runtimeError("certificate expired soon")));
  EXPECT_TRUE(IsTlsCertificateVerificationFailure(std::make_exception_ptr(std::string("HandshakeException"))));
}

TEST(TlsHint, FirewallOrGeneric) {
  const auto handshake = [](const std::string& text) {
    return dio(DioExceptionType::unknown, std::nullopt,
               std::make_exception_ptr(TlsHandshakeError(QNetworkReply::SslHandshakeFailedError, text)));
  };
  // Upper-case vendor text still gets the firewall hint, so the match ignores case. "unknown
  // Certificate Authority" gets the same hint as the vendor's name.
  EXPECT_EQ(*TlsVerificationFailureUserHint(handshake("issuer FORTINET CA")),
            "检测到企业防火墙/HTTPS 解密证书（如 Fortinet），系统未信任该 CA；请在网络设置中关闭 HTTPS 检查，"
            "或将签发 CA 安装到「系统」钥匙串并设为始终信任。");
  EXPECT_EQ(*TlsVerificationFailureUserHint(handshake("unknown Certificate Authority")),
            *TlsVerificationFailureUserHint(handshake("Fortinet")));
  // Handshake text that names neither falls back to the generic hint.
  EXPECT_EQ(*TlsVerificationFailureUserHint(handshake("self signed")),
            "HTTPS 证书校验失败：请确认未使用会替换证书的代理/VPN，或联系网络管理员；本地开发可临时使用 "
            "-DVEX_MORA_INSECURE_SSL=true（勿用于上架包）。");
  // An error that is not a TLS failure gets no hint, even when its text names the vendor.
  EXPECT_FALSE(TlsVerificationFailureUserHint(dio(DioExceptionType::connectionError, "fortinet")));
  EXPECT_FALSE(TlsVerificationFailureUserHint(std::exception_ptr()));
}

TEST(FormatDiagnostics, Lines) {
  // An absent or empty message adds no line, so only the dioType line is left.
  EXPECT_EQ(FormatDioErrorDiagnostics(dio(DioExceptionType::connectionError)), "dioType=connectionError");
  EXPECT_EQ(FormatDioErrorDiagnostics(dio(DioExceptionType::receiveTimeout, "")), "dioType=receiveTimeout");
  EXPECT_EQ(FormatDioErrorDiagnostics(dio(DioExceptionType::unknown, "bad", runtimeError("boom"))),
            "dioType=unknown\n    message=bad\n    underlying=std::runtime_error: boom");
  // A socket error adds a socketOsError line, printed as null when no OS error is present.
  EXPECT_EQ(FormatDioErrorDiagnostics(dio(DioExceptionType::connectionError, std::nullopt,
                                          std::make_exception_ptr(
                                              SocketError(QNetworkReply::RemoteHostClosedError, "closed")))),
            "dioType=connectionError\n    underlying=SocketError: closed\n    socketOsError=null");
  // A TLS error carrying an OS error prints it twice, in the underlying line and as osError, and
  // then the hint line. Each later line is indented by four spaces.
  EXPECT_EQ(
      FormatDioErrorDiagnostics(dio(DioExceptionType::badCertificate, std::nullopt,
                                    std::make_exception_ptr(TlsHandshakeError(
                                        QNetworkReply::SslHandshakeFailedError, "SSL handshake failed", "untrusted")))),
      "dioType=badCertificate\n    underlying=TlsHandshakeError: SSL handshake failed (OS Error: untrusted)\n"
      "    osError=untrusted\n    hint=" +
          *TlsVerificationFailureUserHint(dio(DioExceptionType::badCertificate)));
}

TEST(LogDiagnostics, OneLineWithThePrefix) {
  std::vector<std::string> lines;
  // The sink is swapped for a collector and restored afterwards, so other tests log as before.
  auto previous = setDiagnosticsSink([&](const std::string& line) { lines.push_back(line); });
  LogDioErrorDiagnostics("[LocalProxyProviders]", dio(DioExceptionType::connectionError, "refused"));
  LogDioErrorDiagnostics("LocalProxyProviders", dio(DioExceptionType::cancel));
  setDiagnosticsSink(previous);
  // A prefix without brackets gets them added, and each error becomes one entry whose internal
  // lines stay joined by newlines.
  EXPECT_THAT(lines, ElementsAre("[LocalProxyProviders]    diagnostics: dioType=connectionError\n    message=refused",
                                 "[LocalProxyProviders]    diagnostics: dioType=cancel"));
}

TEST(HostFromOptions, NothingForAnInvalidUri) {
  EXPECT_EQ(HostFromDioRequestOptions(kOptions)->host(), "relay.example.test");
  // A URL that fails to parse yields no host rather than an empty one.
  EXPECT_FALSE(HostFromDioRequestOptions(DioRequestOptions{"GET", QUrl("http://[::1")}));
}

}  // namespace
}  // namespace vexmora::http
