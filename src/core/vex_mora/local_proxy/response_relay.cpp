/*
 * Keeps size-bounded copies of a relayed answer and reframes a streamed upstream answer from one
 * protocol into the other. ResponseCapture records the head of what went to the client, for a
 * preview and the log, and the tail of what came from the upstream. SseRelayConverter buffers
 * decoded text, cuts it into blocks at blank lines, and collects each block's event and data
 * fields. It then hands them to the protocol converter chosen at construction. feed is called for
 * each arriving chunk, and finish once at the end to flush the last unterminated block.
 */
#include "core/vex_mora/local_proxy/response_relay.h"

#include <vector>

#include "core/vex_mora/local_proxy/conversion/stream_conversion.h"
#include "core/vex_mora/local_proxy/gateway_diagnostics.h"

namespace vexmora::local_proxy {

void ResponseCapture::addSent(const QByteArray& bytes) {
  totalBytes += bytes.size();
  // Only what still fits is appended, so each copy stops growing at its limit while totalBytes
  // keeps counting.
  if (previewBytes.size() < kPreviewLimit) previewBytes.append(bytes.left(kPreviewLimit - previewBytes.size()));
  if (fullResponseForLog.size() < kFullLimit) fullResponseForLog.append(bytes.left(kFullLimit - fullResponseForLog.size()));
  // Set once more bytes were sent than the preview holds; e.g. 70000 bytes sent keeps 65536 and
  // sets truncated.
  truncated = totalBytes > previewBytes.size();
}

void ResponseCapture::addReceived(const QByteArray& bytes) {
  // A chunk at least as large as the limit replaces the tail with its own last 96 KiB. A smaller
  // chunk is appended and the front trimmed back to the limit.
  if (bytes.size() >= kTailLimit) {
    tailForUsage = bytes.right(kTailLimit);
    return;
  }
  tailForUsage.append(bytes);
  if (tailForUsage.size() > kTailLimit) tailForUsage.remove(0, tailForUsage.size() - kTailLimit);
}

ResponseCapture ResponseCapture::ofWhole(const QByteArray& sent, const QByteArray& received) {
  ResponseCapture c;
  c.addSent(sent);
  c.addReceived(received);
  return c;
}

bool SseRelayConverter::converts(ApiProtocol inbound, ApiProtocol upstream) { return inbound != upstream; }

SseRelayConverter::SseRelayConverter(ApiProtocol inbound, ApiProtocol upstream, std::string streamId)
    : upstream_(upstream) {
  // Only these two pairs get a converter; for any other pair neither pointer is set and
  // convertBlock emits nothing.
  if (inbound == ApiProtocol::anthropic && upstream == ApiProtocol::openai)
    toAnthropic_ = std::make_unique<OpenAIToAnthropicStreamConverter>(streamId);
  else if (inbound == ApiProtocol::openai && upstream == ApiProtocol::anthropic)
    toOpenAI_ = std::make_unique<AnthropicToOpenAIStreamConverter>(streamId);
}

SseRelayConverter::~SseRelayConverter() = default;

std::string SseRelayConverter::feed(const QByteArray& raw) {
  // The decoder keeps state, so a UTF-8 sequence split across two chunks is completed on the next
  // call.
  buffer_ += QString(decoder_.decode(raw)).toStdString();
  std::string out;
  for (;;) {
    // Each search resumes where the last one stopped, backed off so a separator split across
    // chunks is still found: one byte back for "\n\n", three for "\r\n\r\n".
    size_t at = buffer_.find("\n\n", lfScan_);
    size_t sepLen = 2;
    if (at == std::string::npos) {
      lfScan_ = buffer_.size() > 0 ? buffer_.size() - 1 : 0;
      // A "\n\n" anywhere in the buffer wins, even when a "\r\n\r\n" appears earlier.
      at = buffer_.find("\r\n\r\n", crlfScan_);
      sepLen = 4;
      if (at == std::string::npos) {
        crlfScan_ = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
        break;
      }
    }
    std::string block = buffer_.substr(0, at);
    buffer_.erase(0, at + sepLen);
    // The buffer now starts afresh after the cut, so both scan positions restart at zero.
    lfScan_ = 0;
    crlfScan_ = 0;
    convertBlock(std::move(block), out);
  }
  return out;
}

std::string SseRelayConverter::finish() {
  buffer_ += QString(decoder_.decode(QByteArray())).toStdString();
  std::string out;
  // The leftover is trimmed, so a buffer holding only whitespace produces no block.
  auto rest = trimmed(buffer_);
  buffer_.clear();
  if (!rest.empty()) convertBlock(std::move(rest), out);
  return out;
}

void SseRelayConverter::appendLines(const std::vector<std::string>& lines, std::string& out) {
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
}

void SseRelayConverter::convertBlock(std::string block, std::string& out) {
  std::string text;
  text.reserve(block.size());
  // Turns "\r\n" and a lone "\r" into "\n", so "a\r\nb\rc" becomes "a\nb\nc".
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\r') {
      text += '\n';
      if (i + 1 < block.size() && block[i + 1] == '\n') ++i;
    } else {
      text += block[i];
    }
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    // Trailing whitespace is stripped, and empty lines and comment lines starting with ':' are
    // dropped.
    if (!line.empty() && line.front() != ':') lines.push_back(std::move(line));
    start = end + 1;
  }
  if (lines.empty()) return;
  auto fieldValue = [](const std::string& line, size_t nameLength) {
    std::string v = line.substr(nameLength);
    if (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  };
  std::string data;
  bool anyData = false;
  std::string eventName;
  for (const auto& line : lines) {
    if (line.rfind("data:", 0) == 0) {
      // Several data lines are joined with "\n", so "data: a" and "data: b" give "a\nb". One
      // optional space after the colon is removed.
      if (anyData) data += '\n';
      data += fieldValue(line, 5);
      anyData = true;
    } else if (line.rfind("event:", 0) == 0) {
      // Only the last event line of a block counts.
      eventName = fieldValue(line, 6);
    }
  }
  // Toward the anthropic side only the data is passed on. Toward openai the event name goes first
  // as its own chunk, then the data.
  if (toAnthropic_) {
    if (anyData) appendLines(toAnthropic_->convertChunk("data: " + data), out);
  } else if (toOpenAI_) {
    if (!eventName.empty()) appendLines(toOpenAI_->convertChunk("event: " + eventName), out);
    if (anyData) appendLines(toOpenAI_->convertChunk("data: " + data), out);
  }
}

}  // namespace vexmora::local_proxy
