#pragma once
// The wire side shared by the loopback test servers: accepting connections, reading one request
// off a socket and framing one chunk of a chunked answer.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"

namespace vexmora::test {

// The next request on the connection, or none when the peer closed it or sent garbage.
std::optional<FakeRequest> readFakeRequest(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                           bool* keepAlive);

std::string chunkFrame(const std::string& chunk);

// Listens on a free 127.0.0.1 port and serves each connection on a thread of its own.
class LoopbackAcceptor {
 public:
  using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;
  explicit LoopbackAcceptor(std::function<void(Socket)> serve);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  unsigned short port() const { return port_; }
  bool stopping() const { return stopping_; }
  // Stops accepting, closes every connection and waits for their threads.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::function<void(Socket)> serve_;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Socket> sockets_;
  std::vector<std::thread> workers_;
  unsigned short port_ = 0;
};

}  // namespace vexmora::test
