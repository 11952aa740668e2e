/*
 * Converts between chat turn lists, the relay's message history and stored message records, and
 * reconciles an in-memory copy of a conversation with the stored copy. Stored messages are ordered
 * by sequence and then creation time, mapped one by one to turns, and finally re-sorted by each
 * turn's own time. Merging pairs turns by index and keeps the richer turn of each pair through
 * pickRicherChatTurn. A separate path handles a stored copy that only adds replies after a
 * trailing user turn. The replace/append edits first drop or overwrite the tail turn, then adjust
 * the user turn just before the new tail through copyWith.
 */
#include "features/ai_chat/util/ai_chat_routing.h"

#include <boost/json.hpp>

#include <algorithm>
#include <numeric>

namespace vexmora::ai_chat {
namespace {

// The byte count is passed explicitly, so the copy covers all of the UTF-8 bytes, embedded NULs
// included.
boost::json::string toJson(const QString& s) {
  const QByteArray utf8 = s.toUtf8();
  return boost::json::string(utf8.constData(), size_t(utf8.size()));
}

// Only trailing whitespace is removed, unlike trimmed(). For example, "  a\n\n" becomes "  a", so
// the leading indentation survives.
QString trimmedEnd(const QString& s) {
  qsizetype end = s.size();
  while (end > 0 && s.at(end - 1).isSpace()) --end;
  return s.left(end);
}

// User turns sort by sentAt and assistant turns by completedAt. The result is a reference into the
// turn, so it must not outlive that turn.
const std::optional<QDateTime>& sortTime(const ChatTurn& turn) { return turn.isUser ? turn.sentAt : turn.completedAt; }

// Each input or output image counts as 512 characters. A turn with one image and 100 characters of
// text scores 612 and beats a text-only turn of 600 characters.
qsizetype contentScore(const ChatTurn& turn) {
  return turn.text.size() + turn.reasoning.size() + 512 * qsizetype(turn.images.size()) +
         512 * turn.outputImages.size();
}

bool sameTurn(const ChatTurn& a, const ChatTurn& b) {
  return a.isUser == b.isUser && a.text == b.text && a.reasoning == b.reasoning && a.isError == b.isError &&
         a.isStreaming == b.isStreaming && a.isModelApiPausedError == b.isModelApiPausedError &&
         a.isCloudForwardingDisabledByUserError == b.isCloudForwardingDisabledByUserError &&
         a.isInsufficientQuotaError == b.isInsufficientQuotaError && a.userSendFailed == b.userSendFailed &&
         a.images == b.images && a.textFiles == b.textFiles && a.outputImages == b.outputImages &&
         a.sentAt == b.sentAt && a.modelId == b.modelId && a.responseDurationMs == b.responseDurationMs &&
         a.completedAt == b.completedAt;
}

// A non-error assistant turn that is still streaming, still preparing, or has no visible text,
// reasoning or output image. An incoming error turn replaces turns like this.
bool isEphemeralAssistantTail(const ChatTurn& turn) {
  if (turn.isUser || turn.isError) return false;
  if (turn.isStreaming || turn.assistantDraftPhase == AssistantDraftPhase::preparing) return true;
  return turn.text.trimmed().isEmpty() && turn.reasoning.trimmed().isEmpty() && turn.outputImages.isEmpty();
}

// The only caller reaches this when stored is longer than memory. Fast path: memory ends with a
// user turn and the stored extras contain no user turn. For example, memory [u1, u2] and stored
// [u1', u2', a2] give [u1, u2, a2], and memory's own turns are kept without comparison.
ChatTurnList mergeDifferentLengths(const ChatTurnList& memory, const ChatTurnList& stored) {
  if (memory.empty()) return sortChatTurnsChronologically(stored);
  if (stored.empty()) return memory;
  if (stored.size() > memory.size() && memory.back().isUser) {
    const ChatTurnList tail(stored.begin() + qsizetype(memory.size()), stored.end());
    const bool tailHasUser = std::any_of(tail.begin(), tail.end(), [](const ChatTurn& t) { return t.isUser; });
    if (!tail.empty() && !tailHasUser) {
      ChatTurnList joined = memory;
      joined.insert(joined.end(), tail.begin(), tail.end());
      return sortChatTurnsChronologically(joined);
    }
  }
  // Otherwise the lists are paired up to the shorter length, and the longer list's extra turns are
  // copied after them unchanged.
  const size_t n = std::min(memory.size(), stored.size());
  ChatTurnList merged;
  merged.reserve(std::max(memory.size(), stored.size()));
  for (size_t i = 0; i < n; ++i) merged.push_back(pickRicherChatTurn(memory[i], stored[i]));
  const ChatTurnList& longer = memory.size() > stored.size() ? memory : stored;
  merged.insert(merged.end(), longer.begin() + qsizetype(n), longer.end());
  return sortChatTurnsChronologically(merged);
}

}  // namespace

boost::json::array buildHistoryFromTurns(const ChatTurnList& turns) {
  boost::json::array history;
  for (const ChatTurn& turn : turns) {
    if (turn.isError || turn.isStreaming) continue;
    if (!turn.isUser && turn.assistantDraftPhase == AssistantDraftPhase::preparing) continue;
    boost::json::object message;
    if (turn.isUser) {
      // Attached text files are folded into the text before plain or part-list content is chosen.
      const QString content = composeUserContentForApi(turn.text, turn.textFiles);
      message["role"] = "user";
      if (turn.images.empty()) {
        message["content"] = toJson(content);
      } else {
        boost::json::array parts;
        // Blank text adds no text entry: the images go alone.
        if (!content.trimmed().isEmpty()) parts.push_back(boost::json::object{{"type", "text"}, {"text", toJson(content)}});
        for (const AttachedImage& image : turn.images)
          parts.push_back(
              boost::json::object{{"type", "image_url"}, {"image_url", boost::json::object{{"url", toJson(image.dataUrl)}}}});
        message["content"] = std::move(parts);
      }
    } else {
      // Only the assistant's text is sent back. Its reasoning and output images are not part of
      // the history.
      message["role"] = "assistant";
      message["content"] = toJson(turn.text);
    }
    history.push_back(std::move(message));
  }
  return history;
}

QString composeUserContentForApi(const QString& text, const std::vector<AttachedTextFile>& textFiles) {
  if (textFiles.empty()) return text;
  QString buffer;
  const QString trimmed = text.trimmed();
  // Whitespace-only text adds nothing, so the first file header starts the buffer with no blank
  // line before it. For example, text " hi " with file a.txt "x\n" gives "hi\n\n--- a.txt ---\nx".
  if (!trimmed.isEmpty()) buffer += trimmed;
  for (const AttachedTextFile& file : textFiles) {
    if (!buffer.isEmpty()) buffer += QStringLiteral("\n\n");
    buffer += QStringLiteral("--- ") + file.name + QStringLiteral(" ---\n");
    buffer += file.content;
  }
  return trimmedEnd(buffer);
}

ChatTurnList chatTurnsFromAiChatMessages(const std::vector<AiChatMessage>& messages) {
  std::vector<AiChatMessage> sorted = messages;
  // Equal sequences fall back to createdAt. The result is sorted again by turn time at the end, so
  // this order only decides ties there.
  std::stable_sort(sorted.begin(), sorted.end(), [](const AiChatMessage& a, const AiChatMessage& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.createdAt < b.createdAt;
  });
  ChatTurnList turns;
  turns.reserve(sorted.size());
  for (const AiChatMessage& m : sorted) {
    ChatTurn t;
    // Any role other than "user" becomes a non-user turn. Only "assistant" also gets the model,
    // duration and completion fields.
    t.isUser = m.role == QLatin1String("user");
    t.text = m.content;
    t.reasoning = m.reasoning.value_or(QString());
    t.isError = m.isError;
    const QString kind = m.errorKind.value_or(QString());
    // Unknown or absent error kinds leave all three flags false.
    if (kind == QLatin1String("model_api_paused")) t.isModelApiPausedError = true;
    else if (kind == QLatin1String("cloud_forwarding_disabled")) t.isCloudForwardingDisabledByUserError = true;
    else if (kind == QLatin1String("insufficient_user_quota")) t.isInsufficientQuotaError = true;
    for (const QString& url : m.images) {
      // The MIME type is taken from the data URL. For example, "data:image/png;base64,..." gives
      // "data:image/png" before the ';', and then "image/png". A URL with no ';' is used whole as
      // the starting text.
      QString mime = url.section(QLatin1Char(';'), 0, 0);
      const qsizetype at = mime.indexOf(QLatin1String("data:"));
      if (at >= 0) mime.remove(at, 5);
      t.images.push_back(AttachedImage{url, mime});
    }
    for (const AiChatMessageTextFile& f : m.textFiles) t.textFiles.push_back(AttachedTextFile{f.name, f.content});
    t.outputImages = m.outputImages;
    if (m.role == QLatin1String("assistant")) {
      // Reasoning is rebuilt as starting at createdAt and lasting the stored duration.
      if (m.reasoningDurationMs) {
        t.reasoningStartedAt = m.createdAt;
        t.reasoningEndedAt = m.createdAt.addMSecs(*m.reasoningDurationMs);
      }
      t.modelId = m.modelId;
      t.responseDurationMs = m.responseDurationMs;
      // Falling back to createdAt gives every assistant turn from storage a sort time.
      t.completedAt = m.completedAt ? *m.completedAt : m.createdAt;
    }
    if (t.isUser) t.sentAt = m.createdAt;
    turns.push_back(std::move(t));
  }
  return sortChatTurnsChronologically(turns);
}

ChatTurnList sortChatTurnsChronologically(const ChatTurnList& turns) {
  ChatTurnList sorted = turns;
  if (sorted.size() < 2) return sorted;
  // When both turns have a time, the earlier comes first. A timed turn comes before an untimed
  // one. Two untimed turns compare equal, so the stable sort keeps their input order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ChatTurn& a, const ChatTurn& b) {
    const auto& ta = sortTime(a);
    const auto& tb = sortTime(b);
    if (ta && tb) return *ta < *tb;
    return ta.has_value() && !tb.has_value();
  });
  return sorted;
}

ChatTurn pickRicherChatTurn(const ChatTurn& a, const ChatTurn& b) {
  // An error turn always wins. With mismatched roles, the earlier time wins, and without two
  // distinct times the user turn wins. Otherwise the higher content score wins, and a tie goes to
  // b, the stored turn.
  if (a.isError != b.isError) return a.isError ? a : b;
  if (a.isUser != b.isUser) {
    const auto& ta = sortTime(a);
    const auto& tb = sortTime(b);
    if (ta && tb && *ta != *tb) return *ta < *tb ? a : b;
    return a.isUser ? a : b;
  }
  return contentScore(a) > contentScore(b) ? a : b;
}

ChatTurnList mergeConversationTurnSnapshots(const ChatTurnList& memory, const ChatTurnList& stored) {
  // An empty stored copy returns memory as is (unsorted). When memory is longer, the stored copy
  // is ignored entirely.
  if (stored.empty()) return memory;
  if (memory.empty()) return sortChatTurnsChronologically(stored);
  if (memory.size() == stored.size()) {
    ChatTurnList merged;
    merged.reserve(memory.size());
    for (size_t i = 0; i < memory.size(); ++i) merged.push_back(pickRicherChatTurn(memory[i], stored[i]));
    return sortChatTurnsChronologically(merged);
  }
  if (stored.size() > memory.size()) return mergeDifferentLengths(memory, stored);
  return memory;
}

bool chatTurnListEquals(const ChatTurnList& a, const ChatTurnList& b) {
  if (&a == &b) return true;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!sameTurn(a[i], b[i])) return false;
  return true;
}

// Applies only when the last turn is a finished non-error assistant turn and the turn before it is
// a user turn with userSendFailed set. That user turn is then replaced by its
// copyWith(std::nullopt, false) copy.
ChatTurnList turnsWithUserSendFailureClearedAfterSuccessfulAssistant(const ChatTurnList& turns) {
  if (turns.size() < 2) return turns;
  const ChatTurn& last = turns.back();
  const ChatTurn& before = turns[turns.size() - 2];
  if (last.isUser || last.isError || last.isStreaming) return turns;
  if (!before.isUser || !before.userSendFailed) return turns;
  ChatTurnList out = turns;
  out[out.size() - 2] = before.copyWith(std::nullopt, false);
  return out;
}

// Applies only when the list ends with a non-user error turn right after a user turn. That user
// turn becomes its copyWith(std::nullopt, true) copy.
ChatTurnList turnsWithUserSendFailedForErrorTail(const ChatTurnList& turns) {
  if (turns.size() < 2) return turns;
  const ChatTurn& last = turns.back();
  const ChatTurn& before = turns[turns.size() - 2];
  if (!last.isError || last.isUser || !before.isUser) return turns;
  ChatTurnList out = turns;
  out[out.size() - 2] = before.copyWith(std::nullopt, true);
  return out;
}

ChatTurnList replaceOrAppendFinalizedAssistantTurn(const ChatTurnList& turns, const ChatTurn& finished) {
  // The check runs on the list before finished replaces the tail. A streaming tail therefore makes
  // the check leave the list unchanged.
  ChatTurnList out = turnsWithUserSendFailureClearedAfterSuccessfulAssistant(turns);
  // A non-user tail, such as a streaming draft, is overwritten. An empty list or a trailing user
  // turn gets finished appended instead.
  if (!out.empty() && !out.back().isUser) out.back() = finished;
  else out.push_back(finished);
  return out;
}

ChatTurnList replaceOrAppendAssistantErrorTurn(const ChatTurnList& turns, const ChatTurn& errorTurn) {
  ChatTurnList out = turns;
  while (!out.empty() && isEphemeralAssistantTail(out.back())) out.pop_back();
  if (!out.empty() && out.back().isError) out.pop_back();
  out.push_back(errorTurn);
  return turnsWithUserSendFailedForErrorTail(out);
}

}  // namespace vexmora::ai_chat
