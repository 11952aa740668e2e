/*
 * Fakes a streaming upstream: for each connection the LoopbackAcceptor hands over, Impl::serve
 * reads a request, records it, asks the handler for a Reply, and writes a chunked head followed by
 * the beforeGate chunks. If there are afterGate chunks, it parks in waitForGate until openGate or
 * destruction, then writes them and the final empty chunk. The owner's atomic counters let a test
 * see how many answers are waiting, were dropped at the gate or finished. The handler, the
 * recorded requests, gateOpen and stopping are shared across threads under the one mutex.
 */
#include "scripted_upstream.h"

#include "support/fake_http_wire.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <thread>

namespace vexmora::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ScriptedUpstream::Impl {
  bool stopping = false;  // under the mutex
  mutable std::mutex mutex;
  std::condition_variable gateChanged;
  bool gateOpen = false;
  Handler handler;
  std::vector<FakeRequest> requests;
  ScriptedUpstream* owner = nullptr;
  std::unique_ptr<LoopbackAcceptor> listener;

  // Waits for the gate; false when the peer closed the connection meanwhile.
  bool waitForGate(tcp::socket& socket) {
    // Wakes at least every 10 ms. Between waits it peeks at one byte without consuming it; a
    // readable socket whose peek gives 0 or an error means the gateway closed the connection.
    // Stopping also returns false.
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (gateOpen || stopping) return !stopping;
        gateChanged.wait_for(lock, std::chrono::milliseconds(10));
        if (gateOpen) return true;
      }
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char c;
        if (::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
      }
    }
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    boost::beast::flat_buffer buffer;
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
        // The handler is copied under the lock so that the call below runs without holding it.
        h = handler;
      }
      const Reply reply = h(fr);
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      head += "transfer-encoding: chunked\r\n\r\n";
      asio::write(*socket, asio::buffer(head), ec);
      for (const auto& c : reply.beforeGate) asio::write(*socket, asio::buffer(chunkFrame(c)), ec);
      if (ec) return;
      if (!reply.afterGate.empty()) {
        ++owner->waiting_;
        const bool open = waitForGate(*socket);
        --owner->waiting_;
        if (!open) {
          ++owner->dropped_;
          return;
        }
        for (const auto& c : reply.afterGate) asio::write(*socket, asio::buffer(chunkFrame(c)), ec);
      }
      asio::write(*socket, asio::buffer(std::string("0\r\n\r\n")), ec);
      ++owner->finished_;
      // With keep-alive, the loop goes back to read the next request on the same connection.
      if (ec || !keepAlive) return;
    }
  }
};

ScriptedUpstream::ScriptedUpstream(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->owner = this;
  impl_->listener = std::make_unique<LoopbackAcceptor>([impl = impl_.get()](LoopbackAcceptor::Socket s) { impl->serve(s); });
  port_ = impl_->listener->port();
}

ScriptedUpstream::~ScriptedUpstream() {
  {
    std::lock_guard lock(impl_->mutex);
    // Stopping is set and every waiter is woken before the listener stops, so any serve call
    // parked in waitForGate returns within one wake-up.
    impl_->stopping = true;
  }
  impl_->gateChanged.notify_all();
  impl_->listener->stop();
}

void ScriptedUpstream::openGate() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->gateOpen = true;
  }
  impl_->gateChanged.notify_all();
}

std::vector<FakeRequest> ScriptedUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace vexmora::test
