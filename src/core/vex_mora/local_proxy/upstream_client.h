#pragma once
// The shared upstream HTTP client of the gateway. Qt opens at most six HTTP/1.1 connections per
// host and manager, and queues the rest; so requests to one host are spread over as many managers
// as it takes for none of them to wait for a connection (a long stream must not hold up others).
#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QNetworkAccessManager;

namespace vexmora::local_proxy {

class HttpExchange;
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

class UpstreamClient {
 public:
  // A manager with no request in flight for `idleClose` drops its pooled connections.
  explicit UpstreamClient(std::chrono::milliseconds idleClose = std::chrono::seconds(90));
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Sends at once on a manager that has a free connection for the request's host.
  QNetworkReply* send(const QNetworkRequest& request, const QByteArray& method, const QByteArray& body);
  // Aborts every request still running and drops the connections.
  void closeWithForce();
  int managerCount() const { return static_cast<int>(managers_.size()); }

 private:
  struct Manager;
  std::chrono::milliseconds idleClose_;
  std::vector<std::unique_ptr<Manager>> managers_;
};

// Incremental gzip decoding of an answer body.
class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;
  // Throws std::runtime_error on corrupt input.
  QByteArray feed(const QByteArray& compressed);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The tool went away while its request was upstream.
class ClientGoneError : public std::runtime_error {
 public:
  ClientGoneError() : std::runtime_error("Client closed the connection") {}
};

// One upstream request as the forwarding step awaits it: the answer head within a time limit,
// then the body chunk by chunk (gzip decoded). The request is aborted at once when the tool's
// connection closes, and when this object goes away.
class UpstreamCall : public QObject {
  Q_OBJECT
 public:
  enum class Head { received, timedOut, failed, clientGone };

  UpstreamCall(QNetworkReply* reply, std::shared_ptr<HttpExchange> client, std::chrono::milliseconds headerTimeout,
               std::chrono::milliseconds connectTimeout);
  ~UpstreamCall() override;

  QCoro::Task<Head> waitForHead();
  std::string errorText() const;
  int status() const;
  const HttpHeaderList& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view lowerName) const;

  // The next decoded chunk of the body; none at its end. Throws on a transport or decoding
  // failure, and ClientGoneError.
  QCoro::Task<std::optional<QByteArray>> nextChunk();
  // The whole rest of the body into `into`, which keeps what arrived when this throws (also
  // when the body grows beyond `limit`).
  QCoro::Task<void> readAllInto(QByteArray& into, qsizetype limit);

 private:
  // Per relayed event this is the hot path: one waiting coroutine, resumed from the event loop
  // (never inside the reply's signal), with nothing allocated or connected per wait.
  struct Change {
    UpstreamCall* call;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { call->waiter_ = handle; }
    void await_resume() const noexcept {}
  };
  Change nextChange() { return Change{this}; }
  void wake();

  bool hasStatus() const;
  std::coroutine_handle<> waiter_;
  bool resumePosted_ = false;
  QPointer<QNetworkReply> reply_;
  std::shared_ptr<HttpExchange> client_;
  QTimer headerTimer_;
  QTimer connectTimer_;
  std::chrono::milliseconds connectTimeout_;
  bool timedOut_ = false;
  bool connectTimedOut_ = false;
  bool clientGone_ = false;
  HttpHeaderList headers_;
  std::unique_ptr<GzipInflater> inflater_;
};

}  // namespace vexmora::local_proxy
