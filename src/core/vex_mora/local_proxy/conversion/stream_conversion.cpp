/*
 * Converts a server-sent-event byte stream between the two protocols as chunks arrive.
 * SseBlockSplitter buffers bytes across feeds and cuts them into blocks of lines separated by
 * blank lines, accepting "\n", "\r\n" or a lone "\r" as a line end. SseStreamConverter collects
 * each complete block's data and event fields and passes them to the converter for its direction,
 * appending the lines it returns. finish must follow the last feed to flush a final block that has
 * no closing blank line. Without a converter, bytes pass through unchanged and finish yields
 * nothing.
 */
#include "core/vex_mora/local_proxy/conversion/stream_conversion.h"

#include <algorithm>

#include "core/vex_mora/local_proxy/conversion/json_support.h"

namespace vexmora::local_proxy {

using namespace detail;

// consumed_ marks the start of the first unprocessed line. scanned_ marks where the search for a
// line end may resume, so bytes already searched are not scanned again.
std::vector<SseBlockSplitter::Block> SseBlockSplitter::feed(std::string_view bytes) {
  std::vector<Block> blocks;
  buffer_.append(bytes);
  std::size_t pos = consumed_;
  while (true) {
    std::size_t end = buffer_.find_first_of("\r\n", std::max(pos, scanned_));
    if (end == std::string::npos) {
      // A partial line stays in the buffer until a later feed completes it.
      scanned_ = buffer_.size();
      break;
    }
    std::size_t next = end + 1;
    if (buffer_[end] == '\r') {
      // A "\r" at the very end may be the first half of "\r\n": wait for the next byte.
      if (next == buffer_.size()) {
        // scanned_ stays on the '\r', so the next feed re-examines it together with the byte that
        // follows.
        scanned_ = end;
        break;
      }
      // "\r\n" counts as a single line end, and a lone '\r' also ends a line.
      if (buffer_[next] == '\n') ++next;
    }
    // A blank line closes the current block. Several blank lines in a row produce no empty blocks.
    if (end == pos) {
      if (!current_.empty()) blocks.push_back(std::move(current_));
      current_.clear();
    } else {
      // Lines are copied out of the buffer, so they survive the compaction below.
      current_.emplace_back(buffer_, pos, end - pos);
    }
    pos = next;
  }
  consumed_ = pos;
  // Keep the buffer small on long streams without moving bytes on every feed.
  if (consumed_ > 4096 && consumed_ * 2 > buffer_.size()) {
    buffer_.erase(0, consumed_);
    scanned_ -= consumed_;
    consumed_ = 0;
  }
  return blocks;
}

std::optional<SseBlockSplitter::Block> SseBlockSplitter::finish() {
  // The unterminated last line is kept, without a trailing '\r'.
  std::string_view rest = std::string_view(buffer_).substr(consumed_);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  if (!rest.empty()) current_.emplace_back(rest);
  buffer_.clear();
  consumed_ = 0;
  scanned_ = 0;
  if (current_.empty()) return std::nullopt;
  Block last = std::move(current_);
  current_.clear();
  return last;
}

SseStreamConverter::SseStreamConverter(ApiProtocol inbound, ApiProtocol upstream, std::string streamId,
                                       std::optional<std::int64_t> createdSeconds) {
  // Only the two mixed pairs create a converter; any other pair leaves both null, and the stream
  // passes through.
  if (inbound == ApiProtocol::anthropic && upstream == ApiProtocol::openai) {
    toAnthropic_ = std::make_unique<OpenAIToAnthropicStreamConverter>(std::move(streamId));
  } else if (inbound == ApiProtocol::openai && upstream == ApiProtocol::anthropic) {
    toOpenAI_ = createdSeconds ? std::make_unique<AnthropicToOpenAIStreamConverter>(std::move(streamId), *createdSeconds)
                               : std::make_unique<AnthropicToOpenAIStreamConverter>(std::move(streamId));
  }
}

SseStreamConverter::~SseStreamConverter() = default;
SseStreamConverter::SseStreamConverter(SseStreamConverter&&) noexcept = default;
SseStreamConverter& SseStreamConverter::operator=(SseStreamConverter&&) noexcept = default;

bool SseStreamConverter::converts() const { return toAnthropic_ || toOpenAI_; }

std::string SseStreamConverter::feed(std::string_view bytes) {
  if (!converts()) return std::string(bytes);
  std::string out;
  // Output is the concatenation of all blocks completed by these bytes, in order.
  for (const auto& block : splitter_.feed(bytes)) convertBlock(block, out);
  return out;
}

std::string SseStreamConverter::finish() {
  std::string out;
  if (!converts()) return out;
  auto last = splitter_.finish();
  if (!last) return out;
  // The rest of a stream that lacks its closing blank line counts trimmed.
  std::string joined;
  for (const auto& line : *last) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  // The leftover lines are joined, trimmed as a whole and split again, so blank space around the
  // stream's tail is removed.
  std::string_view text = trimAscii(joined);
  SseBlockSplitter::Block block;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    block.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  convertBlock(block, out);
  return out;
}

namespace {

// The value of a "data:" or "event:" field: the rest after the colon, less one leading blank.
std::string_view fieldValue(std::string_view line, std::size_t nameLength) {
  std::string_view value = line.substr(nameLength);
  // Only one space is removed: "data:  x" gives " x".
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

void appendLines(const std::vector<std::string>& lines, std::string& out) {
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
}

}  // namespace

void SseStreamConverter::convertBlock(const SseBlockSplitter::Block& block, std::string& out) {
  std::string data, event;
  bool anyData = false;
  for (const auto& raw : block) {
    std::string clean = sanitizeUtf8(raw);
    std::string_view line = trimRightAscii(clean);
    // Each raw line is sanitized to UTF-8 and right-trimmed. Blank lines and comment lines
    // starting with ':' are skipped.
    if (line.empty() || line.front() == ':') continue;
    if (line.substr(0, 5) == "data:") {
      // Several data lines in one block are joined with '\n' into one payload.
      if (anyData) data += '\n';
      data += fieldValue(line, 5);
      anyData = true;
    } else if (line.substr(0, 6) == "event:") {
      // When a block has several event lines, the last one wins.
      event = std::string(fieldValue(line, 6));
    }
  }
  if (toAnthropic_) {
    // The OpenAI-to-Anthropic direction is fed only data; event names are dropped.
    if (anyData) appendLines(toAnthropic_->convertChunk("data: " + data), out);
    return;
  }
  // For an Anthropic upstream, the event line is fed before its data.
  if (!event.empty()) appendLines(toOpenAI_->convertChunk("event: " + event), out);
  if (anyData) appendLines(toOpenAI_->convertChunk("data: " + data), out);
}

std::string newStreamId(ApiProtocol inbound, std::optional<std::int64_t> now) {
  // The prefix follows the client protocol's id style: inbound Anthropic with now 1234 gives
  // "msg_1234".
  return (inbound == ApiProtocol::anthropic ? "msg_" : "chatcmpl-") + std::to_string(now ? *now : nowMillis());
}

}  // namespace vexmora::local_proxy
