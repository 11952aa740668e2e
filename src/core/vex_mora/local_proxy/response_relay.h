#pragma once
// Bounded copies of a relayed answer, and the event-block conversion of a streamed answer.
#include <QByteArray>
#include <QStringDecoder>

#include <memory>
#include <string>

#include "core/vex_mora/local_proxy/conversion/api_protocol.h"

namespace vexmora::local_proxy {

class OpenAIToAnthropicStreamConverter;
class AnthropicToOpenAIStreamConverter;

struct ResponseCapture {
  static constexpr qsizetype kFullLimit = 2097152;
  static constexpr qsizetype kPreviewLimit = 65536;
  static constexpr qsizetype kTailLimit = 98304;

  QByteArray fullResponseForLog;  // first 2 MiB sent to the client
  QByteArray previewBytes;        // first 64 KiB sent to the client
  QByteArray tailForUsage;        // last 96 KiB received from the upstream
  qint64 totalBytes = 0;          // bytes sent to the client
  bool truncated = false;

  void addSent(const QByteArray& bytes);
  void addReceived(const QByteArray& bytes);
  // A whole answer: `sent` went to the client, `received` came from the upstream.
  static ResponseCapture ofWhole(const QByteArray& sent, const QByteArray& received);
};

// Converts a raw upstream event stream block by block as its bytes arrive. Blocks end at the
// first "\n\n" of the buffer, or, when it has none, at the first "\r\n\r\n".
class SseRelayConverter {
 public:
  SseRelayConverter(ApiProtocol inbound, ApiProtocol upstream, std::string streamId);
  ~SseRelayConverter();
  // Whether this pair of protocols is converted at all.
  static bool converts(ApiProtocol inbound, ApiProtocol upstream);

  // Output bytes for what has become complete.
  std::string feed(const QByteArray& raw);
  // The rest of the buffer as a last block.
  std::string finish();

 private:
  void convertBlock(std::string block, std::string& out);
  void appendLines(const std::vector<std::string>& lines, std::string& out);

  ApiProtocol upstream_;
  QStringDecoder decoder_{QStringDecoder::Utf8};
  std::string buffer_;
  size_t lfScan_ = 0;
  size_t crlfScan_ = 0;
  std::unique_ptr<OpenAIToAnthropicStreamConverter> toAnthropic_;
  std::unique_ptr<AnthropicToOpenAIStreamConverter> toOpenAI_;
};

}  // namespace vexmora::local_proxy
