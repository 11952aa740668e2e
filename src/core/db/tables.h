/*
 * Declares the in-memory shapes of the database tables: a read-side record per table, a write-side
 * companion made of Slot fields for each written table, and a definition struct tying them
 * together through its Row and Companion aliases. Reads turn a SqlRow into a record through
 * readRow. Writes start from a companion, pass the matching validateIntegrity overload, and become
 * column/value pairs through toColumns. The app-proxy table is read-only here: its definition
 * names NoCompanion and declares no toColumns.
 */
#pragma once
// The five tables of db.sqlite: row records (what reads return), companions (records of column
// values that inserts and updates take) and the table definitions that map between them and
// the stored forms. Field names follow the columns in camel case (route_id -> routeId).
#include <QDateTime>
#include <QString>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "core/db/slot.h"
#include "core/db/sql_value.h"

namespace vexmora::db {

// Each enum has a Name function and a FromName counterpart below, so a new enumerator needs
// handling in both functions of its pair.
enum class ProfileType { remote, local };
enum class AppProxyMode { include, exclude };

QString profileTypeName(ProfileType value);
ProfileType profileTypeFromName(const QString& name);  // throws ReadError
QString appProxyModeName(AppProxyMode value);
AppProxyMode appProxyModeFromName(const QString& name);  // throws ReadError

using ColumnValues = std::vector<std::pair<QString, SqlValue>>;

// Pairs a stored column name with the record field that holds it, so code holding either one can
// find the other in a TableInfo.
struct ColumnInfo {
  QString name;   // SQL name
  QString field;  // record field name
};

// A table's name plus its column list; each definition's static info() hands one out by const
// reference.
struct TableInfo {
  QString name{};
  std::vector<ColumnInfo> columns;
  bool hasColumn(const QString& column) const;
};

// ---- rows ----

struct ProfileEntry {
  // The non-optional members id, type, active, name and lastUpdate are exactly the five values
  // ProfileEntriesCompanion::insert requires; each std::optional member may come back empty.
  QString id{};
  ProfileType type = ProfileType::remote;
  bool active = false;
  QString name{};
  std::optional<QString> url{};
  QDateTime lastUpdate{};
  // The interval is held as a microsecond count, so an interval of 2 seconds is 2000000 here.
  std::optional<std::chrono::microseconds> updateInterval{};
  std::optional<qint64> upload{};
  std::optional<qint64> download{};
  std::optional<qint64> total{};
  std::optional<QDateTime> expire{};
  std::optional<QString> webPageUrl{};
  std::optional<QString> supportUrl{};
  std::optional<QString> populatedHeaders{};
  std::optional<QString> profileOverride{};
  std::optional<QString> userOverride{};

  // The defaulted comparison is memberwise, so two entries differ if any field differs, including
  // one optional being empty where the other holds a value.
  bool operator==(const ProfileEntry&) const = default;
  QString toString() const;
  boost::json::object toJson() const;
};

struct AppProxyEntry {
  // AppProxyEntry has no companion, so values of this record only arrive through
  // AppProxyEntries::readRow.
  AppProxyMode mode = AppProxyMode::include;
  QString pkgName{};
  qint64 flags = 0;

  bool operator==(const AppProxyEntry&) const = default;
  QString toString() const;
  boost::json::object toJson() const;
};

struct LocalProxyLogEntryRow {
  // id is a plain qint64 here, yet LocalProxyLogEntriesCompanion::insert does not take it; the
  // other required members (timestamp, method, path, provider, routeId) are its five arguments.
  qint64 id = 0;
  QDateTime timestamp{};
  QString method{};
  QString path{};
  QString provider{};
  QString routeId{};
  std::optional<QString> model{};
  std::optional<qint64> statusCode{};
  std::optional<qint64> latencyMs{};
  std::optional<QString> error{};
  std::optional<qint64> promptTokens{};
  std::optional<qint64> completionTokens{};
  std::optional<QString> requestBody{};
  std::optional<QString> responseBody{};

  bool operator==(const LocalProxyLogEntryRow&) const = default;
  QString toString() const;
  boost::json::object toJson() const;
};

struct AiChatConversationRow {
  // Of the non-optional members, insert takes only id, userId, createdAt and updatedAt; title,
  // pinned and archived are left to their slots on the companion.
  QString id{};
  QString userId{};
  QString title{};
  std::optional<QString> modelId{};
  std::optional<QString> channelLabel{};
  QDateTime createdAt{};
  QDateTime updatedAt{};
  bool pinned = false;
  bool archived = false;

  bool operator==(const AiChatConversationRow&) const = default;
  QString toString() const;
  boost::json::object toJson() const;
};

struct AiChatMessageRow {
  // insert takes id, conversationId, role, createdAt and sequence; content and isError, though
  // non-optional in this record, are left to their slots.
  QString id{};
  QString conversationId{};
  QString role{};
  QString content{};
  std::optional<QString> reasoning{};
  std::optional<qint64> reasoningDurationMs{};
  std::optional<QString> modelId{};
  std::optional<qint64> responseDurationMs{};
  std::optional<QDateTime> completedAt{};
  std::optional<QString> imagesJson{};
  std::optional<QString> textFilesJson{};
  std::optional<QString> outputImagesJson{};
  bool isError = false;
  QDateTime createdAt{};
  qint64 sequence = 0;

  bool operator==(const AiChatMessageRow&) const = default;
  QString toString() const;
  boost::json::object toJson() const;
};

// ---- companions: aggregate, so designated initialisers name the slots ----

struct ProfileEntriesCompanion {
  // Every column gets a Slot here, whether its row member is optional or not; insert fills the
  // five required ones.
  Slot<QString> id{};
  Slot<ProfileType> type{};
  Slot<bool> active{};
  Slot<QString> name{};
  Slot<QString> url{};
  Slot<QDateTime> lastUpdate{};
  Slot<std::chrono::microseconds> updateInterval{};
  Slot<qint64> upload{};
  Slot<qint64> download{};
  Slot<qint64> total{};
  Slot<QDateTime> expire{};
  Slot<QString> webPageUrl{};
  Slot<QString> supportUrl{};
  Slot<QString> populatedHeaders{};
  Slot<QString> profileOverride{};
  Slot<QString> userOverride{};

  // Required columns as plain values; set optional slots on the result.
  static ProfileEntriesCompanion insert(QString id, ProfileType type, bool active, QString name, QDateTime lastUpdate);
  // copyWith accepts only the name slot, so no other column can be changed through it.
  ProfileEntriesCompanion copyWith(Slot<QString> name) const;
  bool operator==(const ProfileEntriesCompanion&) const = default;
  QString toString() const;
};

struct LocalProxyLogEntriesCompanion {
  // id has a slot although insert leaves it out, so a caller can still set it on the companion
  // that insert returns.
  Slot<qint64> id{};
  Slot<QDateTime> timestamp{};
  Slot<QString> method{};
  Slot<QString> path{};
  Slot<QString> provider{};
  Slot<QString> routeId{};
  Slot<QString> model{};
  Slot<qint64> statusCode{};
  Slot<qint64> latencyMs{};
  Slot<QString> error{};
  Slot<qint64> promptTokens{};
  Slot<qint64> completionTokens{};
  Slot<QString> requestBody{};
  Slot<QString> responseBody{};

  static LocalProxyLogEntriesCompanion insert(QDateTime timestamp, QString method, QString path, QString provider,
                                              QString routeId);
  bool operator==(const LocalProxyLogEntriesCompanion&) const = default;
  QString toString() const;
};

struct AiChatConversationsCompanion {
  Slot<QString> id{};
  Slot<QString> userId{};
  Slot<QString> title{};
  Slot<QString> modelId{};
  Slot<QString> channelLabel{};
  Slot<QDateTime> createdAt{};
  Slot<QDateTime> updatedAt{};
  Slot<bool> pinned{};
  Slot<bool> archived{};

  static AiChatConversationsCompanion insert(QString id, QString userId, QDateTime createdAt, QDateTime updatedAt);
  bool operator==(const AiChatConversationsCompanion&) const = default;
  QString toString() const;
};

struct AiChatMessagesCompanion {
  Slot<QString> id{};
  Slot<QString> conversationId{};
  Slot<QString> role{};
  Slot<QString> content{};
  Slot<QString> reasoning{};
  Slot<qint64> reasoningDurationMs{};
  Slot<QString> modelId{};
  Slot<qint64> responseDurationMs{};
  Slot<QDateTime> completedAt{};
  Slot<QString> imagesJson{};
  Slot<QString> textFilesJson{};
  Slot<QString> outputImagesJson{};
  Slot<bool> isError{};
  Slot<QDateTime> createdAt{};
  Slot<qint64> sequence{};

  static AiChatMessagesCompanion insert(QString id, QString conversationId, QString role, QDateTime createdAt,
                                        qint64 sequence);
  bool operator==(const AiChatMessagesCompanion&) const = default;
  QString toString() const;
};

// The check run before every write; throws InvalidDataError naming each failed column.
void validateIntegrity(const ProfileEntriesCompanion& values, bool isInserting);
// There is one overload per companion type; AppProxyEntries has no companion and therefore no
// check.
void validateIntegrity(const LocalProxyLogEntriesCompanion& values, bool isInserting);
void validateIntegrity(const AiChatConversationsCompanion& values, bool isInserting);
void validateIntegrity(const AiChatMessagesCompanion& values, bool isInserting);

// ---- table definitions (used by Table<Definition>) ----

struct NoCompanion {};

// Each definition is a stateless struct of type aliases and static functions, so Table<Definition>
// uses it only as a type, never as an object.
struct ProfileEntries {
  using Row = ProfileEntry;
  using Companion = ProfileEntriesCompanion;
  static const TableInfo& info();
  static Row readRow(const SqlRow& row, const QString& prefix = {});
  // Produces the column/value pairs for a write. ColumnValues is a vector of pairs, so it keeps
  // order, and the type itself does not rule out a repeated column.
  static ColumnValues toColumns(const Companion& values);
};

struct AppProxyEntries {
  using Row = AppProxyEntry;
  using Companion = NoCompanion;  // nothing writes this table
  // Only info and readRow exist for this table, in line with its NoCompanion alias.
  static const TableInfo& info();
  static Row readRow(const SqlRow& row, const QString& prefix = {});
};

struct LocalProxyLogEntries {
  using Row = LocalProxyLogEntryRow;
  using Companion = LocalProxyLogEntriesCompanion;
  static const TableInfo& info();
  static Row readRow(const SqlRow& row, const QString& prefix = {});
  static ColumnValues toColumns(const Companion& values);
};

struct AiChatConversations {
  using Row = AiChatConversationRow;
  using Companion = AiChatConversationsCompanion;
  static const TableInfo& info();
  static Row readRow(const SqlRow& row, const QString& prefix = {});
  static ColumnValues toColumns(const Companion& values);
};

struct AiChatMessages {
  using Row = AiChatMessageRow;
  using Companion = AiChatMessagesCompanion;
  static const TableInfo& info();
  static Row readRow(const SqlRow& row, const QString& prefix = {});
  static ColumnValues toColumns(const Companion& values);
};

}  // namespace vexmora::db
