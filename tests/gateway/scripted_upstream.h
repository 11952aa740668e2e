#pragma once
// A fake vendor API on 127.0.0.1 whose streamed answers stop at a gate: each answer sends its
// first events, waits until the test opens the gate, then sends the rest. While it waits it
// watches the connection, so a test can see that the gateway dropped the upstream request.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace vexmora::test {

class ScriptedUpstream {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "text/event-stream"}};
    std::vector<std::string> beforeGate;  // one chunk each
    std::vector<std::string> afterGate;
  };
  using Handler = std::function<Reply(const FakeRequest&)>;

  explicit ScriptedUpstream(Handler handler);
  ~ScriptedUpstream();

  unsigned short port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void openGate();
  int waitingAtGate() const { return waiting_; }
  int droppedWhileWaiting() const { return dropped_; }
  int finished() const { return finished_; }
  std::vector<FakeRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::atomic<int> waiting_{0};
  std::atomic<int> dropped_{0};
  std::atomic<int> finished_{0};
};

}  // namespace vexmora::test
