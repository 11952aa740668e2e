#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests (fake relay service, fake vendor APIs).
// It runs on its own thread, so the code under test can keep the main event loop busy.
// The handler runs on the server's threads: keep shared test state behind a mutex.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexmora::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent chunked, one write per entry, with a pause between them.
  std::vector<std::string> chunks;
  int chunkDelayMs = 0;
  int delayMs = 0;              // before the status line
  bool dropConnection = false;  // close without answering

  static FakeResponse json(int status, std::string body) {
    FakeResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
  static FakeResponse sse(std::vector<std::string> events, int delayMs = 0) {
    FakeResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunks = std::move(events);
    r.chunkDelayMs = delayMs;
    return r;
  }
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  unsigned short port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> requests() const;
  size_t requestCount() const;
  // Connections whose client has not closed them yet.
  int openConnections() const;
  void setHandler(Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// A free TCP port on 127.0.0.1 at the time of the call.
unsigned short freeLoopbackPort();

}  // namespace vexmora::test
