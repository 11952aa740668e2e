#pragma once
// The wire side shared by the loopback test servers: reading one request off a socket and
// framing one chunk of a chunked answer.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <string>

#include "support/fake_http_server.h"

namespace vexmora::test {

// The next request on the connection, or none when the peer closed it or sent garbage.
std::optional<FakeRequest> readFakeRequest(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                           bool* keepAlive);

std::string chunkFrame(const std::string& chunk);

}  // namespace vexmora::test
