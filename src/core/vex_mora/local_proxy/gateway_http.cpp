/*
 * A small HTTP/1.x server on Qt sockets, with Boost.Beast parsing the requests. HttpListener
 * accepts sockets and wraps each one in an HttpConnection, which feeds incoming bytes to a parser
 * and, once a header is complete, creates an HttpExchange and posts it to the handler on a later
 * event-loop turn. Body bytes flow into the exchange as they are parsed, and readBody waits on
 * bodyUpdated until the body is complete, too large or failed. The handler answers with send, or
 * with write calls ended by close; either one calls responseFinished, which readies the connection
 * for its next request or half-closes it and then aborts after a linger time.
 */
#include "core/vex_mora/local_proxy/gateway_http.h"

#include "core/vex_mora/local_proxy/signal_wait.h"
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace vexmora::local_proxy {

namespace http = boost::beast::http;

namespace {

// kHeaderLimit caps a request's header bytes, and going over it is answered with 431;
// kDrainThreshold is the unsent backlog above which waitForDrain keeps waiting.
constexpr std::size_t kHeaderLimit = 256 * 1024;
constexpr qint64 kDrainThreshold = 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string reasonPhrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  // A code Beast has no phrase for is sent as "Unknown".
  if (text.empty() || text == "<unknown-status>") return "Unknown";
  return std::string(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection: feeds the socket's bytes to the parser, one request at a time.

class HttpConnection : public QObject {
 public:
  HttpConnection(QTcpSocket* socket, HttpListener* listener) : socket_(socket), listener_(listener) {
    // The socket becomes the connection's Qt child, so it is deleted with the connection; low
    // delay sends small streamed chunks without waiting to fill a packet.
    socket_->setParent(this);
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { pump(); });
    QObject::connect(socket_, &QTcpSocket::disconnected, this, [this] { onGone(); });
    QObject::connect(socket_, &QTcpSocket::bytesWritten, this, [this] { onBytesWritten(); });
  }

  ~HttpConnection() override {
    // Nulls the exchange's back-pointer so a handler that still holds the exchange finds no
    // connection rather than a deleted one.
    if (current_) current_->detach();
  }

  void start() { pump(); }

  void abortNow() {
    // gone_ makes repeated calls, and a disconnected signal raised by the abort, do nothing.
    if (gone_) return;
    socket_->abort();
    onGone();
  }

  qint64 pendingBytes() const { return socket_->bytesToWrite(); }

  void sendRaw(const QByteArray& bytes) {
    if (gone_ || bytes.isEmpty()) return;
    socket_->write(bytes);
  }

  // Whether the connection can carry another request after the current answer.
  bool reusable() const { return current_ && current_->keepAlive_ && !parseFailed_ && !current_->bodyAbandoned_; }

  void responseFinished() {
    if (!current_) return;
    responseDone_ = true;
    if (!reusable()) {
      startClosing();
      return;
    }
    // If the request body is still arriving, pump recycles once it is complete; takeBody drops
    // those bytes because responseDone_ is already set.
    if (messageDone_) recycle();
    // Otherwise the rest of the body is read and dropped before the next request.
  }

 private:
  void recycle() {
    if (current_) current_->detach();
    current_.reset();
    responseDone_ = false;
    messageDone_ = false;
    // Scheduled rather than called, so the next request is parsed outside the caller's send or
    // close; its bytes may already sit in the socket, and readyRead would not announce them again.
    QTimer::singleShot(0, this, [this] { pump(); });
  }

  void pump() {
    if (gone_) return;
    if (closing_ || parseFailed_) {
      // After closing starts or parsing fails, input is read and dropped so the client's upload
      // never stalls.
      socket_->readAll();
      return;
    }
    // While an answer is pending for a complete request, later bytes wait in the socket.
    if (current_ && messageDone_) return;
    inbuf_.append(socket_->readAll().toStdString());
    while (!inbuf_.empty() && !gone_ && !closing_ && !parseFailed_) {
      if (!parser_) {
        // A pipelined next request stays in inbuf_ until recycle clears current_.
        if (current_) return;
        parser_ = std::make_unique<http::request_parser<http::dynamic_body>>();
        parser_->header_limit(kHeaderLimit);
        // The header alone first: the body limit is set once the request is known.
        parser_->body_limit(boost::none);
        // Not eager: put stops after the header, so beginExchange can set the body limit before
        // any body byte is parsed.
        parser_->eager(false);
      }
      boost::system::error_code ec;
      // put returns how many bytes it consumed; the rest stays in inbuf_ for the next round.
      const std::size_t used = parser_->put(boost::asio::buffer(inbuf_.data(), inbuf_.size()), ec);
      inbuf_.erase(0, used);
      // need_more only means the parser wants more input.
      if (ec == http::error::need_more) ec = {};
      if (ec) {
        onParseError(ec);
        return;
      }
      if (parser_->is_header_done() && !current_) beginExchange();
      if (parseFailed_) return;
      takeBody();
      // The request is complete: its parser is dropped, and any bytes after it wait in inbuf_
      // until the exchange is recycled.
      if (parser_->is_done()) {
        parser_.reset();
        messageDone_ = true;
        if (current_->bodyState_ == HttpExchange::BodyState::receiving) {
          current_->bodyState_ = HttpExchange::BodyState::complete;
          Q_EMIT current_->bodyUpdated();
        }
        if (responseDone_) recycle();
        return;
      }
      // No progress means the parser needs more bytes than have arrived.
      if (used == 0) return;
    }
  }

  void beginExchange() {
    auto& msg = parser_->get();
    auto ex = std::shared_ptr<HttpExchange>(new HttpExchange(this));
    ex->method_ = std::string(msg.method_string());
    ex->target_ = std::string(msg.target());
    const auto q = ex->target_.find('?');
    ex->path_ = ex->target_.substr(0, q);
    // The path is the target up to the first '?', the query everything after it; a target without
    // '?' gets an empty query.
    ex->query_ = q == std::string::npos ? std::string() : ex->target_.substr(q + 1);
    // Names are lowercased and kept in order, duplicates included, which is why header() is looked
    // up by lower-case name.
    for (const auto& field : msg) ex->headers_.emplace_back(lower(field.name_string()), std::string(field.value()));
    ex->version_ = static_cast<int>(msg.version());
    ex->keepAlive_ = parser_->keep_alive();
    current_ = ex;
    responseDone_ = false;
    messageDone_ = false;
    // A declared length over the limit fails the body without reading it; the handler still gets
    // the exchange and sees the failure from readBody. A body with no declared length is held to
    // the limit by the parser and fails through onParseError.
    if (parser_->content_length() && *parser_->content_length() > kMaxRequestBodyBytes) {
      failBody(HttpExchange::BodyState::tooLarge, {});
    } else {
      parser_->body_limit(kMaxRequestBodyBytes);
      parser_->eager(true);
    }
    auto* listener = listener_;
    // Run on a later event-loop turn; the copied shared_ptr keeps the exchange alive until the
    // handler has it, and nothing runs when no handler is set.
    QTimer::singleShot(0, listener, [listener, ex] {
      if (listener->handler_) listener->handler_(ex);
    });
  }

  void takeBody() {
    auto& body = parser_->get().body();
    if (body.size() == 0) return;
    // Body bytes are kept only while the body is receiving and no answer has been finished;
    // otherwise they are drained and dropped.
    if (!responseDone_ && current_->bodyState_ == HttpExchange::BodyState::receiving) {
      const auto data = body.data();
      for (const auto b : boost::beast::buffers_range_ref(data))
        current_->body_.append(static_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
      Q_EMIT current_->bodyUpdated();
    }
    body.consume(body.size());
  }

  void failBody(HttpExchange::BodyState state, std::string error) {
    // parseFailed_ makes pump drop all further input and keeps the connection from being reused;
    // closing waits for responseFinished unless the answer is already done.
    parseFailed_ = true;
    parser_.reset();
    inbuf_.clear();
    if (current_ && current_->bodyState_ == HttpExchange::BodyState::receiving) {
      current_->bodyState_ = state;
      current_->bodyError_ = std::move(error);
      Q_EMIT current_->bodyUpdated();
    }
    if (responseDone_) startClosing();
  }

  void onParseError(boost::system::error_code ec) {
    // Once a header was read, the error is reported through the exchange's body state; before that
    // there is no exchange, so the connection answers 431 or 400 itself and closes.
    if (current_) {
      if (ec == http::error::body_limit)
        failBody(HttpExchange::BodyState::tooLarge, {});
      else
        failBody(HttpExchange::BodyState::failed, "Malformed request body: " + ec.message());
      return;
    }
    // A request we cannot read at all: answer plainly and close.
    parseFailed_ = true;
    parser_.reset();
    inbuf_.clear();
    const int status = ec == http::error::header_limit ? 431 : 400;
    sendRaw(QByteArray::fromStdString("HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                                      "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"));
    startClosing();
  }

  // Closes after the answer has left: stop sending, keep reading (and dropping) what the client
  // still sends for a moment, so that an unread upload does not reset the answer away.
  void startClosing() {
    if (closing_ || gone_) return;
    closing_ = true;
    if (current_) current_->detach();
    current_.reset();
    lingerTimer_.setSingleShot(true);
    // startClosing runs at most once per connection, so this timer is connected only once.
    QObject::connect(&lingerTimer_, &QTimer::timeout, this, [this] { abortNow(); });
    // While the answer is still being written, onBytesWritten half-closes once the write buffer
    // empties.
    if (socket_->bytesToWrite() == 0) halfClose();
  }

  void halfClose() {
    if (halfClosed_ || gone_) return;
    halfClosed_ = true;
    socket_->flush();
    ::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR);
    socket_->readAll();
    lingerTimer_.start(listener_->lingerTimeout_);
  }

  void onBytesWritten() {
    // writeProgress wakes waitForDrain to check the backlog again.
    if (current_) Q_EMIT current_->writeProgress();
    if (closing_ && socket_->bytesToWrite() == 0) halfClose();
  }

  void onGone() {
    if (gone_) return;
    gone_ = true;
    lingerTimer_.stop();
    // A pending readBody is woken with a failed body, and waitForDrain and other waiters are woken
    // too; the exchange is detached before the signals, so a send from a signal handler throws
    // HttpSendError.
    if (auto ex = current_) {
      current_.reset();
      ex->clientGone_ = true;
      if (ex->bodyState_ == HttpExchange::BodyState::receiving) {
        ex->bodyState_ = HttpExchange::BodyState::failed;
        ex->bodyError_ = "Client closed the connection before the body was complete";
      }
      ex->connection_ = nullptr;
      Q_EMIT ex->bodyUpdated();
      Q_EMIT ex->writeProgress();
      Q_EMIT ex->clientDisconnected();
    }
    listener_->forget(this);
    // Deleted later, not now, because this runs from the socket's own signal.
    deleteLater();
  }

  QTcpSocket* socket_;
  HttpListener* listener_;
  std::unique_ptr<http::request_parser<http::dynamic_body>> parser_;
  std::string inbuf_;
  std::shared_ptr<HttpExchange> current_;
  QTimer lingerTimer_;
  bool messageDone_ = false;
  bool responseDone_ = false;
  bool parseFailed_ = false;
  bool closing_ = false;
  bool halfClosed_ = false;
  bool gone_ = false;
};

// ---------------------------------------------------------------------------------------------
// Exchange

HttpExchange::HttpExchange(HttpConnection* connection) : connection_(connection) {}

HttpExchange::~HttpExchange() = default;

void HttpExchange::detach() { connection_ = nullptr; }

// Returns the first header with that name; the name must be in lower case to match.
std::optional<std::string> HttpExchange::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers_)
    if (name == lowerName) return value;
  return std::nullopt;
}

// Decodes every pair; a repeated key keeps its first position and takes the last value:
// "a=1&b=2&a=3" gives [a=3, b=2].
std::vector<std::pair<std::string, std::string>> HttpExchange::queryParameters() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (query_.empty()) return out;
  QUrlQuery q(QString::fromStdString(query_));
  for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded)) {
    auto key = k.toStdString();
    auto value = v.toStdString();
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
    if (it != out.end())
      it->second = value;
    else
      out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<std::string> HttpExchange::queryParameter(std::string_view name) const {
  // Rebuilds the whole parameter list on each call.
  for (const auto& [k, v] : queryParameters())
    if (k == name) return v;
  return std::nullopt;
}

QCoro::Task<QByteArray> HttpExchange::readBody(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, so each wait gets only the time left.
  const auto deadline = clock::now() + timeout;
  while (bodyState_ == BodyState::receiving) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      // Marks the body as abandoned so reusable() is false and the connection closes after the
      // answer; the message rounds down to seconds, so a 1500 ms timeout reads "1s".
      bodyAbandoned_ = true;
      throw RequestBodyTimeoutError("Client did not finish sending body within " +
                                    std::to_string(timeout.count() / 1000) + "s");
    }
    co_await waitForSignal(this, &HttpExchange::bodyUpdated, left);
  }
  if (bodyState_ == BodyState::tooLarge) throw RequestBodyTooLargeError();
  if (bodyState_ == BodyState::failed) throw std::runtime_error(bodyError_);
  // The body is handed over and emptied, so a second call after completion returns an empty array.
  co_return std::exchange(body_, QByteArray());
}

void HttpExchange::setHeader(const std::string& name, const std::string& value) {
  const auto key = lower(name);
  // Replaces every header of the same name; addHeader appends one more instead.
  std::erase_if(responseHeaders_, [&](const auto& h) { return h.first == key; });
  responseHeaders_.emplace_back(key, value);
}

void HttpExchange::addHeader(const std::string& name, const std::string& value) {
  responseHeaders_.emplace_back(lower(name), value);
}

void HttpExchange::requireOpen(const char* what) const {
  if (closed_) throw HttpSendError(std::string("HTTP response already closed (") + what + ")");
  if (clientGone_ || !connection_) throw HttpSendError(std::string("Client connection closed (") + what + ")");
}

bool HttpExchange::bodyAllowed() const {
  // HEAD answers and 1xx, 204 and 304 answers carry no body bytes.
  return method_ != "HEAD" && status_ >= 200 && status_ != 204 && status_ != 304;
}

void HttpExchange::sendRaw(const QByteArray& bytes) {
  if (connection_) connection_->sendRaw(bytes);
}

void HttpExchange::sendHead(bool streaming, qint64 contentLength) {
  // A stream to an HTTP/1.0 client has no chunked framing, so only closing the connection can mark
  // its end.
  const bool keepOpen = connection_ && connection_->reusable() && !(streaming && version_ < 11);
  std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + reasonPhrase(status_) + "\r\n";
  for (const auto& [name, value] : responseHeaders_) {
    // Framing and the connection's life are this writer's business, not the handler's.
    if (name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive")
      continue;
    head += name + ": " + value + "\r\n";
  }
  // Ignores the method, so a HEAD answer still states the content-length of the body it would have
  // had.
  const bool hasBody = status_ >= 200 && status_ != 204 && status_ != 304;
  if (hasBody) {
    if (!streaming)
      head += "content-length: " + std::to_string(contentLength) + "\r\n";
    else if (version_ >= 11)
      head += "transfer-encoding: chunked\r\n";
  }
  if (!keepOpen) head += "connection: close\r\n";
  head += "\r\n";
  headersSent_ = true;
  chunked_ = streaming && hasBody && version_ >= 11;
  rawStream_ = streaming && hasBody && version_ < 11;
  // Clearing keepAlive_ makes reusable() false, so responseFinished closes the connection.
  if (!keepOpen) keepAlive_ = false;
  sendRaw(QByteArray::fromStdString(head));
}

void HttpExchange::write(const QByteArray& bytes) {
  requireOpen("write");
  // The first write sends a streaming head, chunked for HTTP/1.1 clients and raw for older ones.
  if (!headersSent_) sendHead(true, 0);
  if (bytes.isEmpty() || !bodyAllowed()) return;
  if (chunked_) {
    char size[24];
    // The chunk size is written in hex: a 300-byte write goes out as "12c\r\n", the bytes, then
    // "\r\n".
    std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(bytes.size()));
    QByteArray frame;
    frame.reserve(bytes.size() + 32);
    frame.append(size).append(bytes).append("\r\n");
    sendRaw(frame);
  } else if (rawStream_) {
    sendRaw(bytes);
  }
}

void HttpExchange::close() {
  if (closed_) return;
  if (clientGone_ || !connection_) {
    closed_ = true;
    Q_EMIT finished();
    return;
  }
  // Closing before any output sends a non-streamed head, with content-length 0 when the answer
  // carries a body.
  if (!headersSent_)
    sendHead(false, 0);
  else if (chunked_)
    sendRaw(QByteArrayLiteral("0\r\n\r\n"));
  closed_ = true;
  auto* c = connection_;
  Q_EMIT finished();
  // responseFinished runs only if the exchange is still attached to the same connection after the
  // finished signal.
  if (c == connection_ && c) c->responseFinished();
}

void HttpExchange::send(const QByteArray& body) {
  requireOpen("send");
  if (headersSent_) {
    write(body);
    close();
    return;
  }
  // A HEAD answer reports the body's length but sends none of it.
  sendHead(false, bodyAllowed() || method_ == "HEAD" ? body.size() : 0);
  if (bodyAllowed()) sendRaw(body);
  closed_ = true;
  auto* c = connection_;
  Q_EMIT finished();
  if (c == connection_ && c) c->responseFinished();
}

QCoro::Task<void> HttpExchange::waitForDrain() {
  // Rechecks at least once a second, and stops when the client is gone or the exchange is
  // detached.
  while (connection_ && !clientGone_ && connection_->pendingBytes() > kDrainThreshold)
    co_await waitForSignal(this, &HttpExchange::writeProgress, std::chrono::milliseconds(1000));
}

// ---------------------------------------------------------------------------------------------
// Listener

HttpListener::HttpListener(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {}

HttpListener::~HttpListener() { closeWithForce(); }

bool HttpListener::listen(const QHostAddress& address, quint16 port) {
  // A new listen drops any earlier server and aborts its open connections.
  closeWithForce();
  server_ = new QTcpServer(this);
  QObject::connect(server_, &QTcpServer::newConnection, this, [this] { onNewConnection(); });
  // Accept errors are reported through onError only; the server keeps listening.
  QObject::connect(server_, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
    const auto text = server_ ? server_->errorString() : QStringLiteral("accept failed");
    if (onError) onError(text);
  });
  if (!server_->listen(address, port)) {
    errorString_ = server_->errorString();
    delete server_;
    server_ = nullptr;
    return false;
  }
  errorString_.clear();
  return true;
}

bool HttpListener::isListening() const { return server_ && server_->isListening(); }

quint16 HttpListener::port() const { return server_ ? server_->serverPort() : 0; }

void HttpListener::closeWithForce() {
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
  // Iterates over a copy because abortNow reaches forget, which erases from connections_.
  auto open = connections_;
  for (auto* c : open) c->abortNow();
  connections_.clear();
}

void HttpListener::onNewConnection() {
  while (server_ && server_->hasPendingConnections()) {
    QTcpSocket* socket = server_->nextPendingConnection();
    if (!socket) break;
    // Caps what Qt buffers per socket at 1 MiB of unread input.
    socket->setReadBufferSize(1024 * 1024);
    auto* connection = new HttpConnection(socket, this);
    connection->setParent(this);
    connections_.push_back(connection);
    connection->start();
  }
}

void HttpListener::forget(HttpConnection* connection) { std::erase(connections_, connection); }

}  // namespace vexmora::local_proxy
