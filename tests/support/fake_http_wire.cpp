/*
 * Blocking pieces the loopback servers build on: reading one HTTP request with Beast, framing a
 * chunk, and an accept thread that hands each connection to a worker thread of its own. stop
 * undoes this in order: stop accepting, wake and join the accept thread, shut every socket so
 * blocked reads return, then join the workers.
 */
#include "support/fake_http_wire.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <cstdio>

namespace vexmora::test {

std::optional<FakeRequest> readFakeRequest(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                           bool* keepAlive) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  // A body over 64 MiB makes the read fail, which returns none just like a closed or garbled
  // connection.
  parser.body_limit(64 * 1024 * 1024);
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return std::nullopt;
  auto& req = parser.get();
  FakeRequest fr;
  fr.method = std::string(req.method_string());
  fr.target = std::string(req.target());
  // Without a query, find gives npos and the whole target is kept.
  fr.path = fr.target.substr(0, fr.target.find('?'));
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Header names are lower-cased, and a repeated header keeps only its last value.
    fr.headers[name] = std::string(field.value());
  }
  fr.body = req.body();
  if (keepAlive) *keepAlive = req.keep_alive();
  return fr;
}

std::string chunkFrame(const std::string& chunk) {
  char size[32];
  // The size is written in hex: a 26-byte chunk frames as 1a, CRLF, the bytes, CRLF.
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  return size + chunk + "\r\n";
}

LoopbackAcceptor::LoopbackAcceptor(std::function<void(Socket)> serve) : serve_(std::move(serve)) {
  using tcp = boost::asio::ip::tcp;
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // The wake-up connection made by stop is accepted here and then dropped, because stopping_
      // is already set.
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      workers_.emplace_back([this, socket] { serve_(socket); });
    }
  });
}

LoopbackAcceptor::~LoopbackAcceptor() { stop(); }

void LoopbackAcceptor::stop() {
  using tcp = boost::asio::ip::tcp;
  // exchange makes the body run once even when stop is called by both the server and the
  // destructor.
  if (stopping_.exchange(true)) return;
  boost::system::error_code ec;
  acceptor_.close(ec);
  // Wake the blocking accept with a connection of our own.
  {
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& s : sockets_) {
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    // The accept thread is already joined, so no worker can be added after the swap, and the joins
    // below run without holding the lock.
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

}  // namespace vexmora::test
