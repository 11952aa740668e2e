#include "support/fake_http_wire.h"

#include <boost/beast/http.hpp>

#include <cctype>
#include <cstdio>

namespace vexmora::test {

std::optional<FakeRequest> readFakeRequest(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                           bool* keepAlive) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return std::nullopt;
  auto& req = parser.get();
  FakeRequest fr;
  fr.method = std::string(req.method_string());
  fr.target = std::string(req.target());
  fr.path = fr.target.substr(0, fr.target.find('?'));
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fr.headers[name] = std::string(field.value());
  }
  fr.body = req.body();
  if (keepAlive) *keepAlive = req.keep_alive();
  return fr;
}

std::string chunkFrame(const std::string& chunk) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  return size + chunk + "\r\n";
}

}  // namespace vexmora::test
