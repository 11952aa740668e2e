#pragma once
// A raw HTTP/1.1 client on QTcpSocket for the gateway tests: it writes exactly the bytes a test
// gives it and parses the answer as it arrives, so tests can stall uploads, hold many requests
// open at once and watch a streamed answer grow.
#include <QTcpSocket>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexmora::test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;                                          // decoded (chunked framing removed)
  bool complete = false;
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
  int headerCount(const std::string& name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += k == name;
    return n;
  }
};

class RawHttpConnection {
 public:
  explicit RawHttpConnection(unsigned short port);
  ~RawHttpConnection();

  bool connected() const;
  void send(const std::string& bytes);
  // Spins the event loop until a whole answer is in, or the time runs out.
  RawResponse read(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // What has arrived of the answer so far (head and the body decoded up to now).
  const RawResponse& current();
  bool waitForHead(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool waitForBodyContaining(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool waitForClose(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool closedByPeer() const { return closed_; }
  void disconnect();

 private:
  void pump();
  struct Parser;
  QTcpSocket socket_;
  std::unique_ptr<Parser> parser_;
  RawResponse response_;
  bool closed_ = false;
};

// A request text with the given head lines and a content-length body.
std::string httpRequest(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = {});

// One whole exchange on a fresh connection.
RawResponse roundTrip(unsigned short port, const std::string& request,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Spins the event loop until `done` holds or the time runs out.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace vexmora::test
