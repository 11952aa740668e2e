#pragma once
// The chat history's records as the rest of the chat sees them, the JSON form of message
// attachments, and the error-kind line that rides at the head of the reasoning column.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <boost/json/fwd.hpp>

#include <optional>
#include <vector>

namespace vexmora::db {
struct AiChatConversationRow;
struct AiChatMessageRow;
}  // namespace vexmora::db

namespace vexmora::ai_chat {

struct AiChatMessageTextFile {
  QString name;
  QString content;

  bool operator==(const AiChatMessageTextFile&) const = default;
  boost::json::object toJson() const;
  // Both members must be present and texts.
  static std::optional<AiChatMessageTextFile> fromJson(const boost::json::value& value);
};

// The creation time is not carried.
struct AiChatConversation {
  QString id;
  QString title;
  std::optional<QString> modelId;
  std::optional<QString> channelLabel;
  QDateTime updatedAt;
  bool pinned = false;
  bool archived = false;

  bool operator==(const AiChatConversation&) const = default;
  static AiChatConversation fromRow(const db::AiChatConversationRow& row);
};

// The conversation id is not carried; `reasoning` never holds the error-kind line.
struct AiChatMessage {
  QString id;
  QString role;
  QString content;
  std::optional<QString> reasoning;
  std::optional<qint64> reasoningDurationMs;
  std::optional<QString> modelId;
  std::optional<qint64> responseDurationMs;
  std::optional<QDateTime> completedAt;
  QStringList images;  // data URLs
  std::vector<AiChatMessageTextFile> textFiles;
  QStringList outputImages;
  bool isError = false;
  std::optional<QString> errorKind;
  qint64 sequence = 0;
  QDateTime createdAt;

  bool operator==(const AiChatMessage&) const = default;
  static AiChatMessage fromRow(const db::AiChatMessageRow& row);
};

inline constexpr char kErrorKindMarker[] = "__error_kind__:";

// The reasoning column for a reasoning and an error kind: "__error_kind__:<kind>", then a line
// feed and the trimmed reasoning when there is one; none when both are empty.
std::optional<QString> mergeErrorKind(const std::optional<QString>& reasoning, const std::optional<QString>& kind);
// The kind of a column that starts with the marker, trimmed.
std::optional<QString> extractErrorKind(const std::optional<QString>& column);
// The column without its error-kind line (empty when the line is all there is).
std::optional<QString> stripErrorKind(const std::optional<QString>& column);

// Compact JSON arrays; an empty list is stored as NULL.
std::optional<QString> encodeStringList(const QStringList& list);
std::optional<QString> encodeTextFiles(const std::vector<AiChatMessageTextFile>& files);
// Lenient: bad text reads as an empty list, elements of the wrong kind are skipped, and one
// malformed text-file object empties the whole text-file list.
QStringList decodeStringList(const std::optional<QString>& json);
std::vector<AiChatMessageTextFile> decodeTextFiles(const std::optional<QString>& json);

}  // namespace vexmora::ai_chat
