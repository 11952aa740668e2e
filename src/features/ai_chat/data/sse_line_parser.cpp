/*
 * Decodes streamed body bytes as strict UTF-8, keeping a cut-off trailing sequence in undecoded_
 * for the next feed. takeText splits the text into lines across chunk boundaries using
 * partialLine_ and skipLineFeed_; line() handles each SSE field and dispatch() turns collected
 * data into JSON objects. done_ is set by "[DONE]", by malformed bytes or by finish(); it stops
 * processing mid-chunk and makes later calls return nothing.
 */
#include "features/ai_chat/data/sse_line_parser.h"

#include <boost/json.hpp>

#include "features/ai_chat/util/chat_json_text.h"

namespace vexmora::ai_chat {
namespace {

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot start one.
int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Continuation bytes 0x80–0xBF, the overlong leads 0xC0 and 0xC1, and 0xF5 and above start no
  // sequence.
  return 0;
}

// Where the trailing incomplete sequence starts (the size when the bytes end on a boundary).
qsizetype completePrefix(const QByteArray& bytes) {
  const qsizetype size = bytes.size();
  // At most three bytes are examined, the longest incomplete tail; e.g. bytes ending E2 82: back 1
  // is a continuation, back 2 has length 3 > 2, so the cut is at size-2.
  for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const int length = sequenceLength(byte);
    // A complete sequence or an invalid lead leaves the cut at the end, so an invalid byte is
    // reported by firstMalformed rather than held back.
    return length > back ? size - back : size;
  }
  return size;
}

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence (the size when
// all are well-formed; a sequence cut off at the end counts as malformed).
qsizetype firstMalformed(const QByteArray& bytes) {
  const qsizetype size = bytes.size();
  qsizetype i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int length = sequenceLength(lead);
    // An invalid lead or a sequence running past the end is reported at its lead byte.
    if (length == 0 || i + length > size) return i;
    for (int k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      unsigned char low = 0x80, high = 0xBF;
      if (k == 1) {
        if (lead == 0xE0) low = 0xA0;        // overlong
        if (lead == 0xED) high = 0x9F;       // surrogates
        if (lead == 0xF0) low = 0x90;        // overlong
        if (lead == 0xF4) high = 0x8F;       // above U+10FFFF
      }
      if (b < low || b > high) return i;
    }
    i += length;
  }
  return size;
}

const char kMalformed[] = "FormatException: Malformed UTF-8 in the event stream";

}  // namespace

std::vector<boost::json::object> SseChunkParser::feed(const QByteArray& bytes) {
  std::vector<boost::json::object> out;
  if (done_) return out;
  undecoded_ += bytes;
  const qsizetype cut = completePrefix(undecoded_);
  // Validity is checked only up to the cut; the text before the first bad byte is still delivered,
  // then the parser stops with an error.
  const qsizetype valid = firstMalformed(undecoded_.left(cut));
  takeText(QString::fromUtf8(undecoded_.constData(), valid), out);
  // The !done_ check keeps the error away when "[DONE]" was already reached in the valid text
  // before the bad bytes.
  if (valid < cut && !done_) {
    error_ = kMalformed;
    done_ = true;
  }
  // Only the incomplete tail after the cut stays for the next feed.
  undecoded_.remove(0, cut);
  return out;
}

std::vector<boost::json::object> SseChunkParser::finish() {
  std::vector<boost::json::object> out;
  if (done_) return out;
  done_ = true;
  // Leftover bytes mean the stream ended inside a UTF-8 sequence; nothing more is dispatched.
  if (!undecoded_.isEmpty()) {
    error_ = "FormatException: Unfinished UTF-8 sequence at the end of the event stream";
    return out;
  }
  // The last line needs no line break; data still collected is dispatched even without a closing
  // empty line.
  if (!partialLine_.isEmpty()) {
    const QString last = partialLine_;
    partialLine_.clear();
    line(last, out);
  }
  if (data_) dispatch(out);
  return out;
}

void SseChunkParser::takeText(const QString& text, std::vector<boost::json::object>& out) {
  qsizetype start = 0;
  for (qsizetype i = 0; i < text.size() && !done_; ++i) {
    const QChar c = text.at(i);
    // A "\r" that ended the previous chunk already closed a line, so a "\n" opening this chunk is
    // skipped; a split "\r\n" gives one break, not an extra empty line that would dispatch.
    if (skipLineFeed_) {
      skipLineFeed_ = false;
      if (c == QLatin1Char('\n')) {
        start = i + 1;
        continue;
      }
    }
    if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
    // Text carried over from earlier chunks plus this chunk up to the break.
    const QString complete = partialLine_ + text.mid(start, i - start);
    partialLine_.clear();
    start = i + 1;
    if (c == QLatin1Char('\r')) {
      if (i + 1 < text.size()) {
        if (text.at(i + 1) == QLatin1Char('\n')) {
          ++i;
          start = i + 1;
        }
      } else {
        // The chunk ends in "\r": whether a "\n" follows is only known from the next chunk.
        skipLineFeed_ = true;
      }
    }
    line(complete, out);
  }
  // Text after the last break waits in partialLine_; after done_ it is dropped.
  if (!done_) partialLine_ += text.mid(start);
}

void SseChunkParser::line(const QString& text, std::vector<boost::json::object>& out) {
  // An empty line ends an event: collected data is dispatched and the event name resets for the
  // next one.
  if (text.isEmpty()) {
    if (data_) dispatch(out);
    eventName_.clear();
    return;
  }
  if (text.startsWith(QLatin1String("event:"))) {
    // The field name must start the line exactly; the value is trimmed, e.g. "event: error" gives
    // "error".
    eventName_ = text.mid(6).trimmed();
    return;
  }
  // Any other line, such as "id:" or a ":" comment, is ignored.
  if (!text.startsWith(QLatin1String("data:"))) return;
  const QString value = text.mid(5).trimmed();
  if (value == QLatin1String("[DONE]")) {
    if (data_) dispatch(out);
    done_ = true;
    partialLine_.clear();
    return;
  }
  // Data lines join with "\n", e.g. "data: {" and "data: }" give "{\n}".
  if (data_)
    *data_ += QLatin1Char('\n') + value;
  else
    data_ = value;
}

void SseChunkParser::dispatch(std::vector<boost::json::object>& out) {
  // The buffer is cleared before parsing, so a payload that fails is dropped, not carried into the
  // next event.
  const QString data = data_.value_or(QString());
  data_.reset();
  auto decoded = parseJson(data);
  if (decoded && decoded->is_object()) {
    boost::json::object chunk = std::move(decoded->get_object());
    // The event name goes under "_event", replacing any such key in the payload.
    if (!eventName_.isEmpty()) chunk["_event"] = js(eventName_);
    out.push_back(std::move(chunk));
  } else if (eventName_ == QLatin1String("error")) {
    out.push_back(boost::json::object{{"_event", "error"}, {"_rawData", js(data)}, {"type", "error"}});
  }
}

}  // namespace vexmora::ai_chat
