#include "http/http_test_support.h"

#include "support/async_test.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <stdexcept>

namespace vexmora::test {

TestCertificate makeSelfSignedCertificate(const QString& subject) {
  QTemporaryDir dir;
  const QString keyPath = dir.filePath("key.pem");
  const QString certPath = dir.filePath("cert.pem");
  QProcess openssl;
  openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", keyPath, "-out", certPath, "-days", "2", "-subj", subject});
  if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
    throw std::runtime_error("openssl could not make a test certificate: " +
                             openssl.readAllStandardError().toStdString());
  }
  QFile keyFile(keyPath);
  QFile certFile(certPath);
  keyFile.open(QIODevice::ReadOnly);
  certFile.open(QIODevice::ReadOnly);
  TestCertificate result{QSslCertificate(certFile.readAll(), QSsl::Pem),
                         QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem)};
  if (result.certificate.isNull() || result.key.isNull()) throw std::runtime_error("unreadable test certificate");
  return result;
}

LocalTlsServer::LocalTlsServer(const TestCertificate& certificate) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(certificate.certificate);
  config.setPrivateKey(certificate.key);
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  server_.setSslConfiguration(config);
  if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("TLS test server cannot listen");
}

QString LocalTlsServer::url(const QString& path) const {
  return QString("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

SilentTcpServer::SilentTcpServer() {
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      ++connections_;
      socket->setParent(&server_);
    }
  });
  if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("silent test server cannot listen");
}

namespace {
QCoro::Task<void> recordWait(WaitRecorder* recorder, std::chrono::milliseconds wait) {
  recorder->waits.push_back(wait.count());
  if (recorder->onWait) recorder->onWait();
  co_return;
}
}  // namespace

http::DioHttpClient::RetryWait WaitRecorder::wait() {
  return [this](std::chrono::milliseconds wait) { return recordWait(this, wait); };
}

QCoro::Task<std::optional<http::DioException>> failureOf(QCoro::Task<http::HttpResponse> task) {
  try {
    co_await std::move(task);
  } catch (const http::DioException& error) {
    co_return error;
  }
  co_return std::nullopt;
}

std::optional<http::DioException> runForFailure(QCoro::Task<http::HttpResponse>&& task) {
  return run(failureOf(std::move(task)));
}

}  // namespace vexmora::test
