#pragma once
// Plain-socket HTTP/1.1 helpers for the gateway bench: a fake OpenAI upstream and a blocking
// keep-alive client. Both stay clear of Qt so that the only event loop measured is the gateway's.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexmora::bench {

// Request header asking for a pause (microseconds) before each streamed event, as a model that
// generates tokens at a steady pace; the gateway passes it on like any other tool header.
inline constexpr char kEventGapHeader[] = "x-bench-event-gap-us";

// Answers every POST at once: a whole chat completion, or (when the body asks for a stream) a
// chunked SSE stream of `streamEvents` completion chunks and "[DONE]", one write per event the
// way a vendor flushes tokens. One thread per connection: the bench never holds more than a few
// dozen, and a blocking loop adds no scheduling of its own to the numbers.
class FakeOpenAiUpstream {
 public:
  explicit FakeOpenAiUpstream(int streamEvents);
  ~FakeOpenAiUpstream();
  FakeOpenAiUpstream(const FakeOpenAiUpstream&) = delete;
  FakeOpenAiUpstream& operator=(const FakeOpenAiUpstream&) = delete;

  unsigned short port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Worker {
    std::thread thread;
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void acceptLoop();
  void serve(int fd) const;

  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::string wholeAnswer_;
  std::string streamHead_;
  std::vector<std::string> streamFrames_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Worker> workers_;
  std::thread acceptThread_;
};

struct ClientResponse {
  int status = 0;
  std::string body;  // chunked framing removed
  int frames = 0;    // chunks of a chunked body, as the sender wrote them
  bool closeAfter = false;
  int sseEvents() const;
};

// One keep-alive connection to 127.0.0.1; reconnects when the server asked to close.
class BlockingClient {
 public:
  explicit BlockingClient(unsigned short port);
  ~BlockingClient();
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  // Sends `request` and reads the whole answer; false when the connection failed.
  bool exchange(const std::string& request, ClientResponse& response);

 private:
  bool connectNow();
  bool fill();
  void disconnect();

  unsigned short port_;
  int fd_ = -1;
  std::string buffer_;
  size_t pos_ = 0;
};

// A POST with a JSON body, as a coding tool sends it.
std::string jsonPost(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body);

}  // namespace vexmora::bench
