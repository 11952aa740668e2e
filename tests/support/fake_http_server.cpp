/*
 * Backs FakeHttpServer with a LoopbackAcceptor whose worker threads each run serve on one
 * connection. serve reads requests in a loop, records each one under the mutex, asks the handler
 * for a response and writes it by hand as HTTP/1.1, with either a length or chunked framing. The
 * handler is copied under the lock and called outside it, so setHandler can swap it while a
 * request is being served.
 */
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
  mutable std::mutex mutex;
  Handler handler;
  std::vector<FakeRequest> requests;
  std::atomic<int> openConnections{0};
  std::unique_ptr<LoopbackAcceptor> listener;

  void serve(std::shared_ptr<tcp::socket> socket) {
    ++openConnections;
    // Decrements the open-connection count on every return path out of serve.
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
      // When no handler is set, the answer is a 404 with an empty JSON object.
      FakeResponse resp = h ? h(fr) : FakeResponse::json(404, "{}");
      if (resp.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resp.delayMs));
      // Also closes without answering once the acceptor is stopping, so no new answers are written
      // during shutdown.
      if (resp.dropConnection || listener->stopping()) {
        socket->shutdown(tcp::socket::shutdown_both, ec);
        socket->close(ec);
        return;
      }
      // The reason phrase is always Status; only the number varies.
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
          // An empty chunk would frame as size 0, which ends a chunked body early, so empty
          // entries are skipped.
          if (c.empty()) continue;
          asio::write(*socket, asio::buffer(chunkFrame(c)), ec);
          if (ec) return;
        }
        asio::write(*socket, asio::buffer(std::string("0\r\n\r\n")), ec);
      } else {
        asio::write(*socket, asio::buffer(resp.body), ec);
      }
      // With keep-alive the loop reads the next request, reusing buffer so bytes already read past
      // this request are kept.
      if (ec || !keepAlive) {
        socket->shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // The raw Impl pointer stays valid because the destructor stops the listener, joining every
  // worker, before impl_ is freed.
  impl_->listener = std::make_unique<LoopbackAcceptor>([impl = impl_.get()](LoopbackAcceptor::Socket s) { impl->serve(s); });
  port_ = impl_->listener->port();
}

FakeHttpServer::~FakeHttpServer() { impl_->listener->stop(); }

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
  // Port 0 lets the OS pick a free port. The acceptor closes on return, so the port can be taken
  // by someone else afterwards.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace vexmora::test
