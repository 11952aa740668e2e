#pragma once
// The gateway's HTTP/1.1 server layer: a QTcpServer whose connections are parsed incrementally
// (keep-alive, chunked uploads, a bounded body) and whose answers are written by the gateway
// itself, either whole or as a chunked stream that leaves the socket as soon as it is written.
// Everything runs on the thread that owns the listener (the main loop).
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QTcpServer;

namespace vexmora::local_proxy {

// Names in lower case, in arrival (or insertion) order; a name may repeat.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxRequestBodyBytes = 33554432;  // 32 MiB

class HttpSendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class RequestBodyTooLargeError : public std::runtime_error {
 public:
  RequestBodyTooLargeError() : std::runtime_error("RequestBodyTooLarge") {}
};
class RequestBodyTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpConnection;

// One request and its answer. Shared between the connection and the handler, so either may go
// first: after the client has gone, writes throw HttpSendError and the body read fails.
class HttpExchange : public QObject {
  Q_OBJECT
 public:
  ~HttpExchange() override;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // path and query as sent
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }   // without "?"
  const HttpHeaderList& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view lowerName) const;
  std::optional<std::string> queryParameter(std::string_view name) const;
  // Query parameters decoded, one value per name (the last one wins).
  std::vector<std::pair<std::string, std::string>> queryParameters() const;

  // The whole body. Throws RequestBodyTooLargeError above 32 MiB, RequestBodyTimeoutError when
  // the client has not finished within `timeout`, std::runtime_error when the connection fails.
  QCoro::Task<QByteArray> readBody(std::chrono::milliseconds timeout);

  int status() const { return status_; }
  void setStatus(int status) { status_ = status; }
  const HttpHeaderList& responseHeaders() const { return responseHeaders_; }
  void setHeader(const std::string& name, const std::string& value);  // replaces every value
  void addHeader(const std::string& name, const std::string& value);
  bool headersSent() const { return headersSent_; }
  bool isChunked() const { return chunked_; }
  bool isClosed() const { return closed_; }
  bool clientGone() const { return clientGone_; }

  // Streams: the head goes out first (chunked), then each write at once.
  void write(const QByteArray& bytes);
  // Ends the answer; a head not yet sent goes out with an empty body.
  void close();
  // The whole answer with its length, then closed.
  void send(const QByteArray& body);
  // Waits while the client is slower than the writes (bounded socket buffer).
  QCoro::Task<void> waitForDrain();

 Q_SIGNALS:
  void bodyUpdated();
  void clientDisconnected();
  void writeProgress();
  void finished();

 private:
  friend class HttpConnection;
  explicit HttpExchange(HttpConnection* connection);
  void sendHead(bool streaming, qint64 contentLength);
  void requireOpen(const char* what) const;
  void sendRaw(const QByteArray& bytes);
  void detach();
  bool bodyAllowed() const;

  HttpConnection* connection_ = nullptr;
  std::string method_, target_, path_, query_;
  HttpHeaderList headers_;
  int version_ = 11;
  bool keepAlive_ = true;

  enum class BodyState { receiving, complete, tooLarge, failed };
  BodyState bodyState_ = BodyState::receiving;
  QByteArray body_;
  std::string bodyError_;
  bool bodyAbandoned_ = false;

  int status_ = 200;
  HttpHeaderList responseHeaders_;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool rawStream_ = false;
  bool closed_ = false;
  bool clientGone_ = false;
};

class HttpListener : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(std::shared_ptr<HttpExchange>)>;
  explicit HttpListener(Handler handler, QObject* parent = nullptr);
  ~HttpListener() override;

  bool listen(const QHostAddress& address, quint16 port);
  QString errorString() const { return errorString_; }
  bool isListening() const;
  quint16 port() const;
  // Stops accepting and drops every open connection.
  void closeWithForce();
  int connectionCount() const { return static_cast<int>(connections_.size()); }
  // How long a closing connection keeps reading what the client still sends.
  void setLingerTimeout(std::chrono::milliseconds t) { lingerTimeout_ = t; }

  std::function<void(const QString& error)> onError;

 private:
  friend class HttpConnection;
  void onNewConnection();
  void forget(HttpConnection* connection);

  Handler handler_;
  QTcpServer* server_ = nullptr;
  QString errorString_;
  std::vector<HttpConnection*> connections_;
  std::chrono::milliseconds lingerTimeout_{2000};
};

}  // namespace vexmora::local_proxy
