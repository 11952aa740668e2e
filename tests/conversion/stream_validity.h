/*
 * Two checkers walk converted stream text as small state machines and return the first rule
 * broken. anthropicStreamProblem reads each event as an event line, a data line and a blank line.
 * It requires one message_start first, content blocks opened one at a time with indexes 0, 1, 2
 * and so on, deltas whose type fits their block, message_delta only while no block is open, and
 * message_stop only after that. openAIStreamProblem reads data lines, each followed by a blank
 * line, and requires one string finish_reason and nothing after [DONE]. Passing complete as false
 * drops the end-of-stream checks, so a partial stream can be judged.
 */
#pragma once
// Checks that a converted stream is a well-formed event sequence of its protocol; returns the
// first problem found, or the empty text.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/json/json_writer.h"

namespace vexmora::local_proxy::test {

inline std::string anthropicStreamProblem(std::string_view out, bool complete = true) {
  // Block types by index, so a later delta can be matched against the type its block started with.
  std::map<std::int64_t, std::string> started;  // index -> block type
  std::set<std::int64_t> stopped;
  std::int64_t nextIndex = 0;
  std::int64_t open = -1;  // the open block, -1 for none
  bool messageStarted = false, messageDelta = false, messageStopped = false;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t e1 = out.find('\n', pos);
    // End of the data line; it stays npos when the event line has no newline.
    std::size_t e2 = e1 == std::string_view::npos ? e1 : out.find('\n', e1 + 1);
    // The data line's newline must be followed at once by a second newline, the blank line that
    // ends each event.
    if (e2 == std::string_view::npos || e2 + 1 > out.size() || out.substr(e2 + 1, 1) != "\n")
      return "malformed event at " + std::to_string(pos);
    std::string_view eventLine = out.substr(pos, e1 - pos), dataLine = out.substr(e1 + 1, e2 - e1 - 1);
    pos = e2 + 2;
    if (eventLine.substr(0, 7) != "event: " || dataLine.substr(0, 6) != "data: ") return "bad lines";
    bool ok = false;
    auto v = vexmora::json::parse(dataLine.substr(6), &ok);
    if (!ok || !v.is_object()) return "data is not an object";
    const auto& o = v.get_object();
    std::string type(eventLine.substr(7));
    // The data's type field must equal the event name; for example, event: ping needs
    // {"type":"ping"}.
    if (!o.contains("type") || o.at("type") != boost::json::value(type)) return "type mismatch " + type;
    // Checked before any dispatch, so even a second message_start after the stop is reported this
    // way.
    if (messageStopped) return "event after message_stop";
    if (type == "message_start") {
      if (messageStarted) return "second message_start";
      messageStarted = true;
      continue;
    }
    if (!messageStarted) return type + " before message_start";
    // Once message_delta is seen, only message_stop may follow.
    if (messageDelta && type != "message_stop") return type + " after message_delta";
    if (type == "message_delta") {
      if (open >= 0) return "message_delta with block " + std::to_string(open) + " open";
      messageDelta = true;
    } else if (type == "message_stop") {
      if (!messageDelta) return "message_stop without message_delta";
      messageStopped = true;
    } else {
      // Block events need an integer index; a missing or non-integer one makes boost::json throw
      // instead of returning a problem.
      std::int64_t index = o.at("index").as_int64();
      if (type == "content_block_start") {
        if (open >= 0) return "block " + std::to_string(index) + " starts while " + std::to_string(open) + " is open";
        // Indexes must run 0, 1, 2 without gaps: after blocks 0 and 1, the next start must say 2.
        if (index != nextIndex) return "block index " + std::to_string(index) + " out of order";
        started[index] = std::string(o.at("content_block").at("type").as_string());
        open = index;
        ++nextIndex;
      } else if (type == "content_block_delta") {
        if (!started.count(index)) return "delta for block " + std::to_string(index) + " never started";
        std::string_view deltaType = o.at("delta").at("type").as_string();
        const std::string& blockType = started[index];
        const bool matches = (deltaType == "text_delta" && blockType == "text") ||
                             (deltaType == "thinking_delta" && blockType == "thinking") ||
                             (deltaType == "input_json_delta" && blockType == "tool_use");
        if (!matches) return std::string(deltaType) + " for a " + blockType + " block";
        // Tool arguments are keyed by index: a late fragment of an earlier call still finds its block.
        if (open != index && blockType != "tool_use") return "delta for closed block " + std::to_string(index);
      } else if (type == "content_block_stop") {
        if (open != index) return "stop for block " + std::to_string(index) + " that is not open";
        if (!stopped.insert(index).second) return "second stop for block " + std::to_string(index);
        open = -1;
      } else {
        return "unknown event " + type;
      }
    }
  }
  if (complete && !messageStopped) return "no message_stop";
  return "";
}

inline std::string openAIStreamProblem(std::string_view out, bool complete = true) {
  bool done = false, finishSeen = false;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t e = out.find('\n', pos);
    // Each data line must be followed by a blank line.
    if (e == std::string_view::npos || out.substr(e + 1, 1) != "\n") return "malformed chunk";
    std::string_view line = out.substr(pos, e - pos);
    pos = e + 2;
    if (done) return "chunk after [DONE]";
    if (line == "data: [DONE]") {
      done = true;
      continue;
    }
    if (line.substr(0, 6) != "data: ") return "not a data line";
    bool ok = false;
    auto v = vexmora::json::parse(line.substr(6), &ok);
    if (!ok || !v.is_object()) return "chunk is not an object";
    const auto& o = v.get_object();
    if (o.at("object") != "chat.completion.chunk") return "not a chunk";
    // Only the first choice is inspected.
    const auto& choice = o.at("choices").as_array().at(0).as_object();
    if (!choice.contains("delta")) return "chunk without delta";
    // The key's presence is what counts, so a null finish_reason fails as not a text.
    if (choice.contains("finish_reason")) {
      if (finishSeen) return "second finish reason";
      if (!choice.at("finish_reason").is_string()) return "finish reason is not a text";
      finishSeen = true;
    } else if (finishSeen) {
      return "content after the finish reason";
    }
  }
  // A complete stream needs both a finish reason and [DONE].
  if (complete && (!done || !finishSeen)) return "stream not finished";
  return "";
}

}  // namespace vexmora::local_proxy::test
