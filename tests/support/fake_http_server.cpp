#include "support/fake_http_server.h"
#include "support/fake_http_wire.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

namespace vexmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  Handler handler;
  std::vector<FakeRequest> requests;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;
  std::atomic<int> openConnections{0};

  void serve(std::shared_ptr<tcp::socket> socket) {
    ++openConnections;
    struct Closed {
      std::atomic<int>& n;
      ~Closed() { --n; }
    } closed{openConnections};
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      bool keepAlive = false;
      auto parsed = readFakeRequest(*socket, buffer, &keepAlive);
      if (!parsed) return;
      FakeRequest fr = std::move(*parsed);
      Handler h;
      {
        std::lock_guard lock(mutex);
        requests.push_back(fr);
        h = handler;
      }
      FakeResponse resp = h ? h(fr) : FakeResponse::json(404, "{}");
      if (resp.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resp.delayMs));
      if (resp.dropConnection || stopping) {
        socket->shutdown(tcp::socket::shutdown_both, ec);
        socket->close(ec);
        return;
      }
      std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " Status\r\n";
      bool chunked = !resp.chunks.empty();
      for (auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
      if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
      else
        head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      head += "\r\n";
      asio::write(*socket, asio::buffer(head), ec);
      if (ec) return;
      if (chunked) {
        for (size_t i = 0; i < resp.chunks.size(); ++i) {
          if (i > 0 && resp.chunkDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resp.chunkDelayMs));
          const auto& c = resp.chunks[i];
          if (c.empty()) continue;
          asio::write(*socket, asio::buffer(chunkFrame(c)), ec);
          if (ec) return;
        }
        asio::write(*socket, asio::buffer(std::string("0\r\n\r\n")), ec);
      } else {
        asio::write(*socket, asio::buffer(resp.body), ec);
      }
      if (ec || !keepAlive) {
        socket->shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(*socket, ec);
      if (ec || impl->stopping) return;
      std::lock_guard lock(impl->mutex);
      impl->sockets.push_back(socket);
      impl->workers.emplace_back([impl, socket] { impl->serve(socket); });
    }
  });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->stopping = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  // Wake the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  } catch (...) {
  }
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->sockets) {
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    workers.swap(impl_->workers);
  }
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int FakeHttpServer::openConnections() const { return impl_->openConnections; }

size_t FakeHttpServer::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

unsigned short freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace vexmora::test
