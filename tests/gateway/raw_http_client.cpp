/*
 * A small HTTP/1.1 client for tests: RawHttpConnection writes raw bytes to a loopback socket and
 * feeds what comes back into a Beast response parser. Tests can thus see a partial head, a body as
 * it streams, or a close. Its wait helpers poll through spinUntil, which keeps the Qt event loop
 * running so servers on the same thread can answer. read() hands back the current answer and
 * starts a fresh parser with any leftover bytes, so one connection can carry several exchanges.
 */
#include "raw_http_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <boost/beast/http.hpp>

#include <functional>

namespace vexmora::test {

namespace http = boost::beast::http;

// No body limit, and eager parsing so body bytes are taken as they arrive instead of waiting for
// the whole body.
struct RawHttpConnection::Parser {
  http::response_parser<http::string_body> p;
  std::string buffer;
  Parser() {
    p.body_limit(boost::none);
    p.eager(true);
  }
};

// Each pass handles events for up to 5 ms, runs pending deferred deletes and sleeps 200 µs. It
// returns false once the timeout has passed with done still false.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::usleep(200);
  }
  return true;
}

// Waits up to 5 s to connect but does not fail if it can't; callers check connected().
RawHttpConnection::RawHttpConnection(unsigned short port) : parser_(std::make_unique<Parser>()) {
  socket_.connectToHost(QStringLiteral("127.0.0.1"), port);
  QObject::connect(&socket_, &QTcpSocket::disconnected, [this] { closed_ = true; });
  spinUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState; }, std::chrono::milliseconds(5000));
}

RawHttpConnection::~RawHttpConnection() { socket_.abort(); }

bool RawHttpConnection::connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }

void RawHttpConnection::send(const std::string& bytes) {
  socket_.write(bytes.data(), static_cast<qint64>(bytes.size()));
  socket_.flush();
}

void RawHttpConnection::disconnect() { socket_.abort(); }

void RawHttpConnection::pump() {
  parser_->buffer += socket_.readAll().toStdString();
  // Feeds the buffer until the message is done, the parser needs more bytes, reports an error, or
  // consumes nothing. Consumed bytes are erased, and the rest waits for the next call or the next
  // message.
  while (!parser_->buffer.empty() && !parser_->p.is_done()) {
    boost::system::error_code ec;
    auto used = parser_->p.put(boost::asio::buffer(parser_->buffer), ec);
    parser_->buffer.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec) break;
    if (used == 0) break;
  }
  // A body framed neither by chunking nor by content-length ends only when the server closes, so
  // end-of-file is signalled to complete it.
  if (closed_ && !parser_->p.is_done() && parser_->p.is_header_done() && !parser_->p.chunked() &&
      !parser_->p.content_length()) {
    boost::system::error_code ec;
    parser_->p.put_eof(ec);
  }
  // The snapshot is rebuilt on every pump, with header names lowercased so tests can look them up
  // in lower case.
  if (parser_->p.is_header_done()) {
    const auto& msg = parser_->p.get();
    response_.status = static_cast<int>(msg.result_int());
    response_.headers.clear();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response_.headers.emplace_back(name, std::string(f.value()));
    }
    response_.body = msg.body();
    response_.complete = parser_->p.is_done();
  }
}

const RawResponse& RawHttpConnection::current() {
  pump();
  return response_;
}

bool RawHttpConnection::waitForHead(std::chrono::milliseconds timeout) {
  return spinUntil([this] { pump(); return parser_->p.is_header_done() || closed_; }, timeout) &&
         parser_->p.is_header_done();
}

bool RawHttpConnection::waitForBodyContaining(const std::string& text, std::chrono::milliseconds timeout) {
  return spinUntil([&] { pump(); return response_.body.find(text) != std::string::npos || response_.complete; },
                   timeout) &&
         response_.body.find(text) != std::string::npos;
}

bool RawHttpConnection::waitForClose(std::chrono::milliseconds timeout) {
  return spinUntil([this] { pump(); return closed_; }, timeout);
}

RawResponse RawHttpConnection::read(std::chrono::milliseconds timeout) {
  // Stops once the answer is complete or the socket closed with nothing left unread; on timeout
  // the answer may be incomplete.
  spinUntil([this] { pump(); return response_.complete || (closed_ && socket_.bytesAvailable() == 0); }, timeout);
  pump();
  RawResponse out = response_;
  // Ready for the next answer on the same connection.
  auto rest = std::move(parser_->buffer);
  parser_ = std::make_unique<Parser>();
  parser_->buffer = std::move(rest);
  response_ = RawResponse{};
  return out;
}

std::string httpRequest(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // The length is sent for any body and always for POST and PUT, so an empty POST carries
  // content-length: 0.
  if (!body.empty() || method == "POST" || method == "PUT") out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

RawResponse roundTrip(unsigned short port, const std::string& request, std::chrono::milliseconds timeout) {
  // Every round trip opens its own connection, which closes when the function returns.
  RawHttpConnection c(port);
  c.send(request);
  return c.read(timeout);
}

}  // namespace vexmora::test
