/*
 * Implements the fake upstream and the blocking client over raw POSIX sockets on 127.0.0.1. The
 * upstream builds its whole answer and every stream frame in the constructor. An accept thread
 * then starts one worker per connection, and each worker runs serve until its peer closes. The
 * destructor shuts the sockets down to wake blocked calls before joining the threads. The client
 * keeps one connection and a read buffer with a cursor, so bytes already read past one response
 * stay there for the next exchange.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace vexmora::bench {
namespace {

// Port 0 lets bind choose a free port, which the constructor then reads back.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Small writes must leave at once: Nagle plus delayed acks would put 40 ms stalls into a stream.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// send may take fewer bytes than offered, so the loop resends the rest. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Casting to unsigned char first keeps negative char values out of tolower.
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The value of a header in a raw head ("name: value\r\n"), names compared without case.
std::string_view headerValue(std::string_view head, std::string_view lowerName) {
  // The search starts after the first CRLF, so the request or status line is never taken for a
  // header. A missing header yields an empty view, which callers parse as 0.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const size_t colon = line.find(':');
    // The colon must sit exactly at the name's length, so a longer name with the same prefix does
    // not match.
    if (colon == lowerName.size()) {
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i) same = lowerChar(line[i]) == lowerName[i];
      if (same) {
        // The returned view points into head and is only valid while that storage lives.
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
      }
    }
    at = end;
  }
  return {};
}

// lowerB must already be lower case; only a is folded.
bool equalsIgnoringCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerChar(a[i]) != lowerB[i]) return false;
  return true;
}

// HTTP chunked framing: hex size, CRLF, data, CRLF. For example, 26 bytes of data give
// "1a\r\n…\r\n".
std::string chunk(const std::string& data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Chunk 0 carries the assistant role with empty content, and later chunks carry "token N". Only
// index == last sets finish_reason to "stop".
std::string completionChunk(int index, int last) {
  std::string delta = index == 0 ? R"({"role":"assistant","content":""})" : R"({"content":"token )" + std::to_string(index) + R"( "})";
  const std::string finish = index == last ? R"("stop")" : "null";
  return R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FakeOpenAiUpstream::FakeOpenAiUpstream(int streamEvents) {
  const std::string whole =
      R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help you today?"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":9,"total_tokens":18}})";
  // Content-Length is fixed here, so the same bytes answer every non-streaming request.
  wholeAnswer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(whole.size()) +
                 "\r\n\r\n" + whole;
  streamHead_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                "Transfer-Encoding: chunked\r\n\r\n";
  // One chunk per event, sent as its own write. The last frame joins the [DONE] chunk and the
  // zero-size terminating chunk, so it goes out in a single write.
  for (int i = 0; i < streamEvents; ++i) streamFrames_.push_back(chunk(completionChunk(i, streamEvents - 1)));
  streamFrames_.push_back(chunk("data: [DONE]\n\n") + "0\r\n\r\n");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto address = loopback(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 256) != 0)
    throw std::runtime_error(std::string("fake upstream: ") + std::strerror(errno));
  // Reads back the port that the kernel assigned to the bind on port 0.
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeOpenAiUpstream::~FakeOpenAiUpstream() {
  // Set before the shutdown so that acceptLoop, on seeing accept fail, returns instead of
  // retrying.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocking accept
  acceptThread_.join();
  ::close(listenFd_);
  // The accept thread is already joined, so no worker can be added. Shutting each socket down
  // makes its blocked recv return and lets serve exit before the join.
  std::lock_guard lock(mutex_);
  for (auto& w : workers_) {
    ::shutdown(w.fd, SHUT_RDWR);
    w.thread.join();
    ::close(w.fd);
  }
}

void FakeOpenAiUpstream::acceptLoop() {
  for (;;) {
    // Failed accepts are retried unless the destructor has set stopping_.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    noDelay(fd);
    std::lock_guard lock(mutex_);
    // Every bench run opens fresh client connections; join the threads of the closed ones.
    std::erase_if(workers_, [](Worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      ::close(w.fd);
      return true;
    });
    // Held through a shared_ptr so the flag stays valid while the Worker moves around inside the
    // vector.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          *done = true;
                        }),
                        fd, done});
  }
}

void FakeOpenAiUpstream::serve(int fd) const {
  // The default 50 us timer slack would double the short gaps between events.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  std::string in;
  char buffer[65536];
  for (;;) {
    size_t headEnd;
    // Reads until the blank line that ends the head. Bytes of a following request stay in `in`.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
    }
    const std::string_view head(in.data(), headEnd);
    // A missing Content-Length parses as 0, which means an empty body.
    const size_t bodyLength = std::strtoul(std::string(headerValue(head, "content-length")).c_str(), nullptr, 10);
    const size_t total = headEnd + 4 + bodyLength;
    while (in.size() < total) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
    }
    // Streaming is chosen by the literal text "stream":true appearing in the body.
    const bool stream = std::string_view(in).substr(headEnd + 4, bodyLength).find(R"("stream":true)") != std::string_view::npos;
    // With no gap header the value is 0 and no pause happens.
    const std::chrono::microseconds gap(std::strtol(std::string(headerValue(head, kEventGapHeader)).c_str(), nullptr, 10));
    in.erase(0, total);
    if (!stream) {
      if (!sendAll(fd, wholeAnswer_)) return;
      continue;
    }
    if (!sendAll(fd, streamHead_)) return;
    for (const auto& frame : streamFrames_) {
      // The pause also comes before the final [DONE] frame.
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
      if (!sendAll(fd, frame)) return;
    }
  }
}

// ---------------------------------------------------------------------------------------------

int ClientResponse::sseEvents() const {
  int n = 0;
  // Counts blank-line separators. With 64 events plus [DONE], a full stream counts 65.
  for (size_t at = body.find("\n\n"); at != std::string::npos; at = body.find("\n\n", at + 2)) ++n;
  return n;
}

BlockingClient::BlockingClient(unsigned short port) : port_(port) { connectNow(); }

BlockingClient::~BlockingClient() { disconnect(); }

// disconnect first closes any old socket and drops buffered bytes that belonged to it.
bool BlockingClient::connectNow() {
  disconnect();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = loopback(port_);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    disconnect();
    return false;
  }
  noDelay(fd_);
  return true;
}

void BlockingClient::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  pos_ = 0;
}

bool BlockingClient::fill() {
  // Resets the buffer only once it is fully consumed, so it does not grow across keep-alive
  // exchanges.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool BlockingClient::exchange(const std::string& request, ClientResponse& response) {
  // Reconnects lazily after a server-requested close or a failed connect.
  if (fd_ < 0 && !connectNow()) return false;
  response = ClientResponse{};
  if (!sendAll(fd_, request)) return false;

  size_t headEnd;
  // Searches from pos_, because earlier bytes belong to answers already read.
  while ((headEnd = buffer_.find("\r\n\r\n", pos_)) == std::string::npos)
    if (!fill()) return false;
  const std::string_view head(buffer_.data() + pos_, headEnd - pos_);
  // "HTTP/1.1 200" is 12 characters, and the status code starts at offset 9.
  if (head.size() < 12) return false;
  response.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  response.closeAfter = equalsIgnoringCase(headerValue(head, "connection"), "close");
  const bool chunked = equalsIgnoringCase(headerValue(head, "transfer-encoding"), "chunked");
  const auto lengthText = headerValue(head, "content-length");
  pos_ = headEnd + 4;

  if (!chunked) {
    // A missing Content-Length reads as an empty body.
    const size_t length = std::strtoul(std::string(lengthText).c_str(), nullptr, 10);
    while (buffer_.size() - pos_ < length)
      if (!fill()) return false;
    response.body.assign(buffer_, pos_, length);
    pos_ += length;
  } else {
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n", pos_)) == std::string::npos)
        if (!fill()) return false;
      // strtoul stops at the CR, so it parses just the hex size.
      const size_t size = std::strtoul(buffer_.c_str() + pos_, nullptr, 16);
      // The zero-size chunk is "0\r\n\r\n", so the answer ends 4 bytes past lineEnd.
      if (size == 0) {
        // No trailers are sent: the empty line follows at once.
        while (buffer_.size() < lineEnd + 4)
          if (!fill()) return false;
        pos_ = lineEnd + 4;
        break;
      }
      // Waits for the data and its trailing CRLF before taking the chunk.
      while (buffer_.size() < lineEnd + 2 + size + 2)
        if (!fill()) return false;
      response.body.append(buffer_, lineEnd + 2, size);
      // Counts chunks as they arrived, so coalescing by the sender shows up as fewer frames.
      ++response.frames;
      pos_ = lineEnd + 2 + size + 2;
    }
  }
  // The next exchange reconnects because fd_ is now -1.
  if (response.closeAfter) disconnect();
  return true;
}

std::string jsonPost(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body) {
  std::string r = "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) r += name + ": " + value + "\r\n";
  r += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

}  // namespace vexmora::bench
