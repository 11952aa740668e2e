#pragma once
// Server-sent events of a streamed chat answer, fed with the body bytes as they arrive (split
// anywhere, also inside a UTF-8 sequence or a line break). Bytes are decoded as strict UTF-8 and
// split into lines at "\n", "\r\n" and "\r". "event:" names the event, "data:" lines are
// collected (joined by "\n"), an empty line dispatches: the data must be one JSON object, which
// gets the event name as "_event"; other data is skipped, except under the event "error", which
// gives {"_event": "error", "_rawData": data, "type": "error"}. "data: [DONE]" dispatches what
// is collected and ends the events.
#include <QByteArray>
#include <QString>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vexmora::ai_chat {

class SseChunkParser {
 public:
  // The chunks completed by these bytes, in order. Malformed UTF-8 stops the parser after the
  // text before it (error() then says why).
  std::vector<boost::json::object> feed(const QByteArray& bytes);
  // End of the body: the last line and any collected data; a sequence cut off at the end is
  // malformed.
  std::vector<boost::json::object> finish();
  // "[DONE]" was seen, or the bytes were malformed; later bytes are ignored.
  bool isDone() const { return done_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void takeText(const QString& text, std::vector<boost::json::object>& out);
  void line(const QString& line, std::vector<boost::json::object>& out);
  void dispatch(std::vector<boost::json::object>& out);

  QByteArray undecoded_;  // the start of a UTF-8 sequence cut by the last chunk
  QString partialLine_;
  bool skipLineFeed_ = false;  // the last chunk ended in "\r"
  QString eventName_;
  std::optional<QString> data_;
  bool done_ = false;
  std::optional<std::string> error_;
};

}  // namespace vexmora::ai_chat
