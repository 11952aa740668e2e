#pragma once
// The per-request relay HTTP client: one per assistant request, owned by the caller, closed
// when the request is over (close(true) aborts what is still running). Base URL, the Bearer key
// and JSON headers are its defaults; no cookies and no app User-Agent are sent. Every answer with
// a status is returned as an answer (the operations check the status themselves); transport
// failures, time-outs and aborts throw http::DioException (kinds connectionTimeout,
// receiveTimeout, cancel, connectionError, ...).
//
//   auto client = forkRelayChatDio(baseUrl, key);                 // std::invalid_argument on empties
//   http::HttpResponse r = co_await client->send({.method = "POST", .target = "/v1/chat/completions",
//                                                 .body = bytes});
//   auto reply = client->open({...});  co_await reply->waitForChange();   // streamed bodies
#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/http_client/dio_exception.h"

class QNetworkAccessManager;

namespace vexmora::ai_chat {

struct RelayClientTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds receive{300000};  // longest silence while waiting for or reading the answer
};

struct RelayRequest {
  QByteArray method = "GET";
  QString target;  // a path under the base URL, or an absolute http(s) URL
  QByteArray body;
  std::vector<std::pair<QByteArray, QByteArray>> headers;  // replace defaults of the same name
  std::optional<std::chrono::milliseconds> receiveTimeout;
};

// One running request. The body is collected as it arrives; nothing here needs the network
// objects once the request has ended, so a reply may outlive its client.
class RelayReply : public QObject {
  Q_OBJECT
 public:
  ~RelayReply() override;

  bool hasHeaders() const { return response_.statusCode != 0 || finished_; }
  int statusCode() const { return response_.statusCode; }
  bool isFinished() const { return finished_; }
  // Bytes received since the last call.
  QByteArray takeBody();
  // After the end: the transport failure, time-out or abort, if any.
  const std::optional<http::DioException>& failure() const { return failure_; }
  const http::DioRequestOptions& options() const { return options_; }
  // The answer so far (status, headers; the body up to the last takeBody()).
  http::HttpResponse response() const;

  // Resumes after the next change (headers, bytes or the end); returns at once when ended.
  QCoro::Task<void> waitForChange();
  QCoro::Task<void> waitForHeaders();
  QCoro::Task<void> waitForFinished();
  // Stops the request; it ends with a failure of kind cancel.
  void cancel();

 Q_SIGNALS:
  void changed();

 private:
  friend class RelayHttpClient;
  enum class Abort { none, connectTimeout, receiveTimeout, cancel };
  RelayReply(QNetworkReply* reply, http::DioRequestOptions options, RelayClientTimeouts timeouts);
  void onProgress();
  void onHeaders();
  void onReadyRead();
  void onFinished();
  void abortWith(Abort reason);

  QPointer<QNetworkReply> reply_;
  http::DioRequestOptions options_;
  RelayClientTimeouts timeouts_;
  QTimer connectTimer_;
  QTimer receiveTimer_;
  Abort abort_ = Abort::none;
  QList<QSslError> sslErrors_;
  http::HttpResponse response_;
  QByteArray pending_;
  bool finished_ = false;
  std::optional<http::DioException> failure_;
};

class RelayHttpClient : public QObject {
  Q_OBJECT
 public:
  RelayHttpClient(QString baseUrl, QString bearer, RelayClientTimeouts timeouts = {});
  ~RelayHttpClient() override;  // aborts what is still running

  const QString& baseUrl() const { return baseUrl_; }
  const QString& bearer() const { return bearer_; }
  const RelayClientTimeouts& timeouts() const { return timeouts_; }

  // Starts the request; throws std::logic_error once the client is closed.
  std::unique_ptr<RelayReply> open(const RelayRequest& request);
  // The whole answer, whatever its status; throws http::DioException when there is none.
  QCoro::Task<http::HttpResponse> send(RelayRequest request);

  // No new requests; with `force`, running ones are aborted (kind cancel).
  void close(bool force = false);
  bool isClosed() const { return closed_; }

 private:
  QString baseUrl_;
  QString bearer_;
  RelayClientTimeouts timeouts_;
  std::unique_ptr<QNetworkAccessManager> manager_;
  std::vector<QPointer<RelayReply>> running_;
  bool closed_ = false;
};

// Trimmed, every trailing "/" removed.
QString normalizeRelayBaseUrl(const QString& url);

// A new client for one assistant request: the base URL normalised, the key by
// normalizeRelayBearerSk; std::invalid_argument "empty base url" / "empty bearer token".
std::unique_ptr<RelayHttpClient> forkRelayChatDio(const QString& baseUrl, const QString& key,
                                                  RelayClientTimeouts timeouts = {});

}  // namespace vexmora::ai_chat
