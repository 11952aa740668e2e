/*
 * Converts the chat tables' rows into the records the chat uses, and converts message attachments
 * to and from the JSON text stored in their columns. The reasoning column can start with an
 * error-kind line. mergeErrorKind builds that line on write, and fromRow splits it off again with
 * stripErrorKind and extractErrorKind, so a message's reasoning and errorKind stay separate.
 * Attachment lists encode to compact JSON arrays, or NULL when empty. They decode leniently
 * through decodeArray, so a damaged column yields an empty list rather than a failure.
 */
#include "features/ai_chat/data/conversation_records.h"

#include <boost/json.hpp>

#include "core/db/tables.h"
#include "core/json/json_writer.h"

namespace vexmora::ai_chat {
namespace {

// Passes the explicit byte count, so an embedded NUL byte does not cut the text short.
QString fromJsonString(const boost::json::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Goes through UTF-8, the encoding fromJsonString reads back, so a round trip keeps the text
// unchanged.
boost::json::string toJsonString(const QString& s) {
  const QByteArray utf8 = s.toUtf8();
  return boost::json::string(utf8.constData(), size_t(utf8.size()));
}

// The decoded array, or none for NULL, empty or undecodable text and for non-arrays.
std::optional<boost::json::array> decodeArray(const std::optional<QString>& json) {
  // A NULL column and empty text both mean no list, and are rejected before parsing.
  if (!json || json->isEmpty()) return std::nullopt;
  bool ok = false;
  const QByteArray utf8 = json->toUtf8();
  // Success is reported through ok and checked together with the array test below.
  boost::json::value value = json::parse(std::string_view(utf8.constData(), size_t(utf8.size())), &ok);
  if (!ok || !value.is_array()) return std::nullopt;
  return std::move(value.as_array());
}

// Precondition: the value must be a JSON string, since as_string throws on any other kind; every
// caller checks is_string first.
QString toQString(const boost::json::value& value) {
  return fromJsonString(value.as_string());
}

}  // namespace

boost::json::object AiChatMessageTextFile::toJson() const {
  boost::json::object o;
  o["name"] = toJsonString(name);
  o["content"] = toJsonString(content);
  return o;
}

std::optional<AiChatMessageTextFile> AiChatMessageTextFile::fromJson(const boost::json::value& value) {
  const boost::json::object* o = value.if_object();
  if (!o) return std::nullopt;
  const boost::json::value* name = o->if_contains("name");
  const boost::json::value* content = o->if_contains("content");
  // A missing member or a non-string one, as in {"name":"a.txt","content":3}, rejects the whole
  // object.
  if (!name || !name->is_string() || !content || !content->is_string()) return std::nullopt;
  return AiChatMessageTextFile{toQString(*name), toQString(*content)};
}

AiChatConversation AiChatConversation::fromRow(const db::AiChatConversationRow& row) {
  return AiChatConversation{row.id, row.title, row.modelId, row.channelLabel, row.updatedAt, row.pinned, row.archived};
}

AiChatMessage AiChatMessage::fromRow(const db::AiChatMessageRow& row) {
  AiChatMessage m;
  m.id = row.id;
  m.role = row.role;
  m.content = row.content;
  // Reasoning and errorKind both come from the one column: "__error_kind__:timeout\nthinking"
  // gives reasoning "thinking" and errorKind "timeout".
  m.reasoning = stripErrorKind(row.reasoning);
  m.reasoningDurationMs = row.reasoningDurationMs;
  m.modelId = row.modelId;
  m.responseDurationMs = row.responseDurationMs;
  m.completedAt = row.completedAt;
  // Malformed attachment JSON yields empty lists here instead of failing the whole row.
  m.images = decodeStringList(row.imagesJson);
  m.textFiles = decodeTextFiles(row.textFilesJson);
  m.outputImages = decodeStringList(row.outputImagesJson);
  m.isError = row.isError;
  m.errorKind = extractErrorKind(row.reasoning);
  m.sequence = row.sequence;
  m.createdAt = row.createdAt;
  return m;
}

std::optional<QString> stripErrorKind(const std::optional<QString>& column) {
  // A column without the marker, NULL included, is returned unchanged.
  if (!column || !column->startsWith(QLatin1String(kErrorKindMarker))) return column;
  const qsizetype lineFeed = column->indexOf(QLatin1Char('\n'));
  // The marker with no line feed means the column holds only the error line, so the result is an
  // empty string, not none.
  if (lineFeed < 0) return QString();
  return column->mid(lineFeed + 1);
}

std::optional<QString> extractErrorKind(const std::optional<QString>& column) {
  if (!column || column->isEmpty() || !column->startsWith(QLatin1String(kErrorKindMarker))) return std::nullopt;
  // sizeof counts the char array's trailing NUL, so subtracting 1 gives the marker's length, and
  // the kind starts right after it.
  const qsizetype start = qsizetype(sizeof(kErrorKindMarker) - 1);
  const qsizetype lineFeed = column->indexOf(QLatin1Char('\n'), start);
  // For example, "__error_kind__: net \nrest" takes " net ", which trimming turns into "net".
  const QString kind = lineFeed < 0 ? column->mid(start) : column->mid(start, lineFeed - start);
  return kind.trimmed();
}

std::optional<QString> mergeErrorKind(const std::optional<QString>& reasoning, const std::optional<QString>& kind) {
  // Any existing error line is stripped first, so merging an already merged column does not stack
  // two markers.
  const QString rest = stripErrorKind(reasoning).value_or(QString()).trimmed();
  if (kind && !kind->isEmpty()) {
    QString value = QLatin1String(kErrorKindMarker) + *kind;
    // For example, kind "net" with reasoning " why " gives "__error_kind__:net\nwhy".
    if (!rest.isEmpty()) value += QLatin1Char('\n') + rest;
    return value;
  }
  // Reasoning that is empty or all whitespace, with no kind, is stored as NULL.
  if (rest.isEmpty()) return std::nullopt;
  return rest;
}

std::optional<QString> encodeStringList(const QStringList& list) {
  if (list.isEmpty()) return std::nullopt;
  boost::json::array array;
  array.reserve(size_t(list.size()));
  for (const QString& s : list) array.emplace_back(toJsonString(s));
  return QString::fromStdString(json::write(array));
}

std::optional<QString> encodeTextFiles(const std::vector<AiChatMessageTextFile>& files) {
  if (files.empty()) return std::nullopt;
  boost::json::array array;
  array.reserve(files.size());
  for (const auto& f : files) array.emplace_back(f.toJson());
  return QString::fromStdString(json::write(array));
}

QStringList decodeStringList(const std::optional<QString>& json) {
  QStringList out;
  const auto array = decodeArray(json);
  if (!array) return out;
  // Elements that are not strings are dropped without error.
  for (const auto& element : *array)
    if (element.is_string()) out << toQString(element);
  return out;
}

std::vector<AiChatMessageTextFile> decodeTextFiles(const std::optional<QString>& json) {
  std::vector<AiChatMessageTextFile> out;
  const auto array = decodeArray(json);
  if (!array) return out;
  for (const auto& element : *array) {
    // Non-object elements are skipped, unlike an object lacking a valid name or content.
    if (!element.is_object()) continue;
    auto file = AiChatMessageTextFile::fromJson(element);
    // Returns an empty vector, discarding any files already collected.
    if (!file) return {};
    out.push_back(std::move(*file));
  }
  return out;
}

}  // namespace vexmora::ai_chat
