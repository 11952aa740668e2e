#pragma once
// Server-sent event streams between the two protocols. The line converters take one input line
// each and return output lines (every line is written followed by "\n", so an empty line ends an
// event); SseStreamConverter wraps one of them for a raw upstream byte stream.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vex_mora/local_proxy/conversion/api_protocol.h"

namespace vexmora::local_proxy {

// Chat-completion chunks in, the Anthropic message event sequence out. A chunk that does not
// decode, or holds a field of the wrong type, produces nothing and changes no state.
class OpenAIToAnthropicStreamConverter {
 public:
  explicit OpenAIToAnthropicStreamConverter(std::string messageId);
  // `line` is "data: " and a chunk or "[DONE]"; anything else gives nothing. Never throws.
  std::vector<std::string> convertChunk(std::string_view line);
  bool finished() const { return finished_; }

 private:
  struct Chunk;
  void apply(const Chunk& chunk, std::vector<std::string>& out);
  void finalize(std::vector<std::string>& out);
  void closeBlock(std::vector<std::string>& out);
  void startMessage(std::vector<std::string>& out);

  std::string messageId_;
  std::string model_ = "unknown";
  bool messageStarted_ = false;
  bool blockOpen_ = false;
  std::int64_t blockIndex_ = 0;
  std::string blockType_ = "text";
  bool thinkingStarted_ = false;
  bool thinkingClosed_ = false;
  std::map<std::int64_t, std::int64_t> toolBlockByCall_;
  std::vector<std::int64_t> openToolBlocks_;
  std::int64_t inputTokens_ = 0;
  std::int64_t outputTokens_ = 0;
  std::optional<std::string> finishReason_;
  bool finished_ = false;
};

// Anthropic events in, chat-completion chunks out, ending with "data: [DONE]".
class AnthropicToOpenAIStreamConverter {
 public:
  explicit AnthropicToOpenAIStreamConverter(std::string chunkId);
  AnthropicToOpenAIStreamConverter(std::string chunkId, std::int64_t createdSeconds);
  // `line` is "event: <name>" (ignored) or "data: " and an event. Never throws.
  std::vector<std::string> convertChunk(std::string_view line);
  bool finished() const { return finished_; }

 private:
  std::string chunk(const std::string& deltaJson, std::optional<std::string_view> finishReason) const;

  std::string chunkId_;
  std::string model_ = "unknown";
  std::int64_t created_;
  std::int64_t blockIndex_ = 0;
  // OpenAI clients index tool calls by their position in the message, not by content block:
  // the official library fails on a stream whose first call has index 1.
  std::map<std::int64_t, std::int64_t> toolCallByBlock_;
  bool finishSent_ = false;
  bool finished_ = false;
};

// Cuts a byte stream fed in arbitrary slices into SSE event blocks. Lines end with "\r\n", "\n"
// or "\r"; an empty line ends a block. Lines are raw bytes (a character split between two slices
// comes out whole).
class SseBlockSplitter {
 public:
  using Block = std::vector<std::string>;
  std::vector<Block> feed(std::string_view bytes);
  // The last block when the stream ended without its blank line.
  std::optional<Block> finish();

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;  // start of the line not yet complete
  std::size_t scanned_ = 0;   // no line end before this position
  Block current_;
};

// One converted streamed answer: raw upstream bytes in, bytes for the tool out. With equal
// protocols the bytes pass unchanged. A stream that ends without the upstream's own terminator
// gets no closing events: the tool sees a cut stream, not a finished one.
class SseStreamConverter {
 public:
  // `streamId` is the message id (Anthropic tool) or chunk id (OpenAI tool); see newStreamId.
  SseStreamConverter(ApiProtocol inbound, ApiProtocol upstream, std::string streamId,
                     std::optional<std::int64_t> createdSeconds = std::nullopt);
  ~SseStreamConverter();
  SseStreamConverter(SseStreamConverter&&) noexcept;
  SseStreamConverter& operator=(SseStreamConverter&&) noexcept;

  std::string feed(std::string_view bytes);
  std::string finish();
  bool converts() const;

 private:
  void convertBlock(const SseBlockSplitter::Block& block, std::string& out);

  SseBlockSplitter splitter_;
  std::unique_ptr<OpenAIToAnthropicStreamConverter> toAnthropic_;
  std::unique_ptr<AnthropicToOpenAIStreamConverter> toOpenAI_;
};

// "msg_" (Anthropic tool) or "chatcmpl-" (OpenAI tool) followed by the milliseconds.
std::string newStreamId(ApiProtocol inbound, std::optional<std::int64_t> nowMillis = std::nullopt);

}  // namespace vexmora::local_proxy
