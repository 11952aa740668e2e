#pragma once
// Local servers and helpers for the HTTP client tests: a TLS server with a self-signed
// certificate made at test time, a TCP server that accepts and never speaks, and recorders for
// the client's retry waits.
#include "core/http_client/dio_http_client.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexmora::test {

struct TestCertificate {
  QSslCertificate certificate;
  QSslKey key;
};
// Self-signed certificate for `subject` ("/O=.../CN=..."), made with the openssl command.
TestCertificate makeSelfSignedCertificate(const QString& subject);

// TLS on 127.0.0.1 with the given certificate; it runs on the main loop, like the client.
class LocalTlsServer {
 public:
  explicit LocalTlsServer(const TestCertificate& certificate);
  quint16 port() const { return server_.serverPort(); }
  QString url(const QString& path = "/") const;

 private:
  QSslServer server_;
};

// Accepts connections and never answers: requests and TLS handshakes hang.
class SilentTcpServer {
 public:
  SilentTcpServer();
  quint16 port() const { return server_.serverPort(); }
  int connections() const { return connections_; }

 private:
  QTcpServer server_;
  int connections_ = 0;
};

// Records the waits the client asks for and returns at once.
struct WaitRecorder {
  std::vector<long long> waits;
  std::function<void()> onWait;  // runs inside each wait
  http::DioHttpClient::RetryWait wait();
};

QCoro::Task<std::optional<http::DioException>> failureOf(QCoro::Task<http::HttpResponse> task);
std::optional<http::DioException> runForFailure(QCoro::Task<http::HttpResponse>&& task);

}  // namespace vexmora::test
