/*
 * Maps each table between SQL rows and program records. Reader turns a result row into a row
 * struct, Writer turns a companion's present slots into column-value pairs, and Checker validates
 * a companion before a write. TextForm and JsonForm render rows and companions through show and js
 * overloads chosen by field type, so each record's toString and toJson lists its fields in a fixed
 * order. Each table's info() pairs SQL column names with field names and is built once, on first
 * use. Enum columns hold their names as text and are read back through the matching FromName
 * function.
 */
#include "core/db/tables.h"

#include <boost/json.hpp>

#include <QStringList>

namespace vexmora::db {

QString profileTypeName(ProfileType value) {
  // Any value other than remote maps to "local".
  return value == ProfileType::remote ? QStringLiteral("remote") : QStringLiteral("local");
}

// The inverse of profileTypeName. Any other stored text throws ReadError, which fails the whole
// row read.
ProfileType profileTypeFromName(const QString& name) {
  if (name == QLatin1String("remote")) return ProfileType::remote;
  if (name == QLatin1String("local")) return ProfileType::local;
  throw ReadError("\"" + name.toStdString() + "\" names no value of ProfileType");
}

QString appProxyModeName(AppProxyMode value) {
  return value == AppProxyMode::include ? QStringLiteral("include") : QStringLiteral("exclude");
}

// The same strictness as profileTypeFromName: only the two exact lowercase names are accepted.
AppProxyMode appProxyModeFromName(const QString& name) {
  if (name == QLatin1String("include")) return AppProxyMode::include;
  if (name == QLatin1String("exclude")) return AppProxyMode::exclude;
  throw ReadError("\"" + name.toStdString() + "\" names no value of AppProxyMode");
}

// Compares SQL column names, not field names, e.g. "last_update" matches but "lastUpdate" does
// not.
bool TableInfo::hasColumn(const QString& column) const {
  for (const auto& c : columns)
    if (c.name == column) return true;
  return false;
}

namespace {

// ---- text forms ----

QString show(const QString& v) { return v; }
// The text forms differ from the JSON forms for date-times and durations: text uses the stored
// date-time string and H:MM:SS.micro, while JSON uses numbers.
QString show(qint64 v) { return QString::number(v); }
QString show(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
// Enum values carry their type name, e.g. ProfileType.remote.
QString show(ProfileType v) { return QStringLiteral("ProfileType.") + profileTypeName(v); }
QString show(AppProxyMode v) { return QStringLiteral("AppProxyMode.") + appProxyModeName(v); }
QString show(std::chrono::microseconds v) { return stored::durationText(v); }
// When the stored form refuses a value (invalid, or an offset that is not whole minutes), this
// falls back to Qt's ISO text. validateIntegrity builds its error message from these texts, so the
// fallback keeps the message from failing itself.
QString show(const QDateTime& v) {
  try {
    return stored::dateTimeToSql(v);
  } catch (const InvalidDataError&) {
    return v.toString(Qt::ISODateWithMs);
  }
}
template <typename T>
QString show(const std::optional<T>& v) {
  // An empty optional prints as null.
  return v ? show(*v) : QStringLiteral("null");
}
template <typename T>
QString show(const Slot<T>& s) {
  // Distinguishes the three slot states: absent gives Value.absent(), present NULL gives
  // Value(null), and present 3 gives Value(3).
  if (!s.present()) return QStringLiteral("Value.absent()");
  return QStringLiteral("Value(") + show(s.value()) + QLatin1Char(')');
}

// Builds "Name(field: value, …)" in call order, e.g. AppProxyEntry(mode: AppProxyMode.include,
// pkgName: a, flags: 0).
class TextForm {
 public:
  explicit TextForm(const char* name) : name_(QString::fromLatin1(name)) {}
  template <typename T>
  TextForm& operator()(const char* field, const T& value) {
    // Returns itself so that calls chain one field after another.
    parts_ << QString::fromLatin1(field) + QStringLiteral(": ") + show(value);
    return *this;
  }
  QString str() const { return name_ + QLatin1Char('(') + parts_.join(QStringLiteral(", ")) + QLatin1Char(')'); }

 private:
  QString name_;
  QStringList parts_;
};

// ---- JSON forms ----

boost::json::value js(const QString& v) { return boost::json::value(v.toStdString()); }
boost::json::value js(qint64 v) { return boost::json::value(static_cast<std::int64_t>(v)); }
boost::json::value js(bool v) { return boost::json::value(v); }
boost::json::value js(ProfileType v) { return js(profileTypeName(v)); }
boost::json::value js(AppProxyMode v) { return js(appProxyModeName(v)); }
// JSON keeps the full microsecond count, unlike the stored form, which keeps whole seconds.
boost::json::value js(std::chrono::microseconds v) { return boost::json::value(static_cast<std::int64_t>(v.count())); }
// A date-time becomes epoch milliseconds, so the offset it carried is not kept in JSON.
boost::json::value js(const QDateTime& v) { return js(stored::epochMilliseconds(v)); }
template <typename T>
boost::json::value js(const std::optional<T>& v) {
  // An empty optional becomes JSON null, so the key is still present.
  return v ? js(*v) : boost::json::value(nullptr);
}

class JsonForm {
 public:
  template <typename T>
  JsonForm& operator()(const char* field, const T& value) {
    // Assignment by key means a repeated field name keeps only its last value.
    object_[field] = js(value);
    return *this;
  }
  // Moves the object out, leaving the form empty.
  boost::json::object take() { return std::move(object_); }

 private:
  boost::json::object object_;
};

// ---- reading ----

class Reader {
 public:
  // With prefix "p", column id is read as "p.id"; an empty prefix reads the plain column names.
  Reader(const SqlRow& row, const QString& prefix, const TableInfo& table)
      : row_(row), prefix_(prefix.isEmpty() ? QString() : prefix + QLatin1Char('.')), table_(table) {}

  std::optional<QString> textOrNull(const char* column) const { return row_.text(key(column)); }
  // The non-null reads throw ReadError naming table.column on NULL; a value of the wrong kind has
  // already thrown inside SqlRow.
  QString text(const char* column) const { return required(textOrNull(column), column); }
  std::optional<qint64> integerOrNull(const char* column) const { return row_.integer(key(column)); }
  qint64 integer(const char* column) const { return required(integerOrNull(column), column); }
  // Any non-zero integer reads as true, e.g. 2. A stored real is truncated first, so 0.5 reads as
  // false.
  bool boolean(const char* column) const { return integer(column) != 0; }
  std::optional<QDateTime> dateTimeOrNull(const char* column) const {
    auto t = textOrNull(column);
    if (!t) return std::nullopt;
    // Text that is no date-time throws ReadError from dateTimeFromSql.
    return stored::dateTimeFromSql(*t);
  }
  QDateTime dateTime(const char* column) const { return required(dateTimeOrNull(column), column); }
  std::optional<std::chrono::microseconds> durationOrNull(const char* column) const {
    auto s = integerOrNull(column);
    if (!s) return std::nullopt;
    // Stored seconds become microseconds, e.g. 90 reads as 90,000,000 µs.
    return stored::durationFromSql(*s);
  }

 private:
  QString key(const char* column) const { return prefix_ + QString::fromLatin1(column); }
  template <typename T>
  T required(std::optional<T> v, const char* column) const {
    if (!v)
      throw ReadError("Unexpected NULL in the non-nullable column " + table_.name.toStdString() + "." + column);
    return std::move(*v);
  }

  // Reader holds references to the row and the table info, so it must not outlive either; readRow
  // keeps it local for that reason.
  const SqlRow& row_;
  QString prefix_;
  const TableInfo& table_;
};

// ---- writing ----

SqlValue sql(const QString& v) { return v; }
SqlValue sql(qint64 v) { return v; }
// Booleans are written as 1 or 0, matching the CHECK (… IN (0, 1)) in the schema.
SqlValue sql(bool v) { return qint64(v ? 1 : 0); }
SqlValue sql(ProfileType v) { return profileTypeName(v); }
SqlValue sql(std::chrono::microseconds v) { return stored::durationToSql(v); }
// Can throw InvalidDataError for an invalid date-time or a non-whole-minute offset, so toColumns
// can throw too.
SqlValue sql(const QDateTime& v) { return stored::dateTimeToSql(v); }

// Emits only present slots, in call order. An absent column is left out, so inserts use its
// default and updates leave it unchanged.
class Writer {
 public:
  template <typename T>
  Writer& operator()(const char* column, const Slot<T>& slot) {
    // A present slot without a value becomes the monostate, which binds as SQL NULL.
    if (slot.present()) out_.emplace_back(QString::fromLatin1(column), slot.value() ? sql(*slot.value()) : SqlValue{});
    return *this;
  }
  ColumnValues take() { return std::move(out_); }

 private:
  ColumnValues out_;
};

// ---- integrity check ----

constexpr const char* kNotNullable =
    "This column is not nullable and doesn't have a default value. Null fields thus can't be inserted.";
constexpr const char* kRequired = "This value was required, but isn't present";

// Collects every failure and throws once in finish, so a single message lists all the problems of
// a companion.
class Checker {
 public:
  Checker(bool isInserting) : inserting_(isInserting) {}
  // `notNull`: the column is NOT NULL; `required`: it must be present on insert.
  template <typename T>
  Checker& operator()(const char* field, const Slot<T>& slot, bool notNull, bool required) {
    // A present slot fails only when it is NULL in a NOT NULL column. An absent slot fails only on
    // insert and only when required, since on update absent means unchanged.
    if (slot.present()) {
      if (notNull && slot.isNull()) fail(field, kNotNullable);
    } else if (inserting_ && required) {
      fail(field, kRequired);
    }
    return *this;
  }
  Checker& minLength(const char* field, const Slot<QString>& slot, int length) {
    // Skips absent and NULL slots, which the NOT NULL check handles. Length is the QString size,
    // e.g. "" fails a minimum of 1.
    if (slot.present() && slot.value() && slot.value()->size() < length)
      fail(field, QStringLiteral("Must at least be %1 characters long.").arg(length));
    return *this;
  }
  // With two failures the message reads "Sorry, <record text> cannot be used for that because: "
  // followed by one bullet line per failure, in check order.
  void finish(const QString& recordText) const {
    if (failures_.isEmpty()) return;
    QString message = QStringLiteral("Sorry, ") + recordText + QStringLiteral(" cannot be used for that because: \n");
    for (const auto& f : failures_) message += QStringLiteral("• ") + f + QLatin1Char('\n');
    throw InvalidDataError(message.toStdString());
  }

 private:
  void fail(const char* field, const QString& reason) { failures_ << QString::fromLatin1(field) + ": " + reason; }
  bool inserting_;
  QStringList failures_;
};

// Each pair is (SQL column, field name), kept in the listed order.
TableInfo makeInfo(const char* name, std::initializer_list<std::pair<const char*, const char*>> columns) {
  TableInfo info{QString::fromLatin1(name), {}};
  for (const auto& [column, field] : columns) info.columns.push_back({QString::fromLatin1(column), QString::fromLatin1(field)});
  return info;
}

}  // namespace

// ---- profile_entries ----

const TableInfo& ProfileEntries::info() {
  // A function-local static, so the table is built once on first call and shared afterwards.
  static const TableInfo info = makeInfo(
      "profile_entries",
      {{"id", "id"}, {"type", "type"}, {"active", "active"}, {"name", "name"}, {"url", "url"},
       {"last_update", "lastUpdate"}, {"update_interval", "updateInterval"}, {"upload", "upload"},
       {"download", "download"}, {"total", "total"}, {"expire", "expire"}, {"web_page_url", "webPageUrl"},
       {"support_url", "supportUrl"}, {"populated_headers", "populatedHeaders"},
       {"profile_override", "profileOverride"}, {"user_override", "userOverride"}});
  return info;
}

ProfileEntry ProfileEntries::readRow(const SqlRow& row, const QString& prefix) {
  const Reader r(row, prefix, info());
  // Aggregate initialisation is positional, so these reads must follow ProfileEntry's member order
  // exactly; any column whose reader throws fails the whole row.
  return ProfileEntry{r.text("id"),
                      profileTypeFromName(r.text("type")),
                      r.boolean("active"),
                      r.text("name"),
                      r.textOrNull("url"),
                      r.dateTime("last_update"),
                      r.durationOrNull("update_interval"),
                      r.integerOrNull("upload"),
                      r.integerOrNull("download"),
                      r.integerOrNull("total"),
                      r.dateTimeOrNull("expire"),
                      r.textOrNull("web_page_url"),
                      r.textOrNull("support_url"),
                      r.textOrNull("populated_headers"),
                      r.textOrNull("profile_override"),
                      r.textOrNull("user_override")};
}

ColumnValues ProfileEntries::toColumns(const ProfileEntriesCompanion& v) {
  // Writes SQL column names: type goes out as its name, update_interval as whole seconds, and
  // last_update and expire as stored date-time text.
  return Writer()("id", v.id)("type", v.type)("active", v.active)("name", v.name)("url", v.url)(
             "last_update", v.lastUpdate)("update_interval", v.updateInterval)("upload", v.upload)(
             "download", v.download)("total", v.total)("expire", v.expire)("web_page_url", v.webPageUrl)(
             "support_url", v.supportUrl)("populated_headers", v.populatedHeaders)(
             "profile_override", v.profileOverride)("user_override", v.userOverride)
      .take();
}

QString ProfileEntry::toString() const {
  // Uses field names such as lastUpdate, not column names; validateIntegrity puts this text into
  // its error message.
  return TextForm("ProfileEntry")("id", id)("type", type)("active", active)("name", name)("url", url)(
             "lastUpdate", lastUpdate)("updateInterval", updateInterval)("upload", upload)("download", download)(
             "total", total)("expire", expire)("webPageUrl", webPageUrl)("supportUrl", supportUrl)(
             "populatedHeaders", populatedHeaders)("profileOverride", profileOverride)("userOverride", userOverride)
      .str();
}

boost::json::object ProfileEntry::toJson() const {
  return JsonForm()("id", id)("type", type)("active", active)("name", name)("url", url)("lastUpdate", lastUpdate)(
             "updateInterval", updateInterval)("upload", upload)("download", download)("total", total)(
             "expire", expire)("webPageUrl", webPageUrl)("supportUrl", supportUrl)(
             "populatedHeaders", populatedHeaders)("profileOverride", profileOverride)("userOverride", userOverride)
      .take();
}

// Fills the five columns that insert checks require. Every other slot stays absent, so SQLite
// stores NULL there.
ProfileEntriesCompanion ProfileEntriesCompanion::insert(QString id, ProfileType type, bool active, QString name,
                                                        QDateTime lastUpdate) {
  ProfileEntriesCompanion c;
  c.id = std::move(id);
  c.type = type;
  c.active = active;
  c.name = std::move(name);
  c.lastUpdate = std::move(lastUpdate);
  return c;
}

// Replaces only name; passing an absent slot makes name absent in the copy.
ProfileEntriesCompanion ProfileEntriesCompanion::copyWith(Slot<QString> newName) const {
  ProfileEntriesCompanion c = *this;
  c.name = std::move(newName);
  return c;
}

QString ProfileEntriesCompanion::toString() const {
  return TextForm("ProfileEntriesCompanion")("id", id)("type", type)("active", active)("name", name)("url", url)(
             "lastUpdate", lastUpdate)("updateInterval", updateInterval)("upload", upload)("download", download)(
             "total", total)("expire", expire)("webPageUrl", webPageUrl)("supportUrl", supportUrl)(
             "populatedHeaders", populatedHeaders)("profileOverride", profileOverride)("userOverride", userOverride)
      .str();
}

void validateIntegrity(const ProfileEntriesCompanion& v, bool isInserting) {
  // type and update_interval go through converters and are left to SQLite.
  Checker check(isInserting);
  // Check order decides the order of failures in the message.
  check("id", v.id, true, true)("active", v.active, true, true)("name", v.name, true, true);
  // A present empty name passes the NOT NULL check but fails here with "Must at least be 1
  // characters long."
  check.minLength("name", v.name, 1);
  check("url", v.url, false, false)("lastUpdate", v.lastUpdate, true, true)("upload", v.upload, false, false)(
      "download", v.download, false, false)("total", v.total, false, false)("expire", v.expire, false, false)(
      "webPageUrl", v.webPageUrl, false, false)("supportUrl", v.supportUrl, false, false)(
      "populatedHeaders", v.populatedHeaders, false, false)("profileOverride", v.profileOverride, false, false)(
      "userOverride", v.userOverride, false, false);
  // The message embeds the whole companion text.
  check.finish(v.toString());
}

// ---- app_proxy_entries ----

const TableInfo& AppProxyEntries::info() {
  // The table has no integrity checker or toColumns here; reads alone use this info.
  static const TableInfo info = makeInfo("app_proxy_entries", {{"mode", "mode"}, {"pkg_name", "pkgName"}, {"flags", "flags"}});
  return info;
}

AppProxyEntry AppProxyEntries::readRow(const SqlRow& row, const QString& prefix) {
  const Reader r(row, prefix, info());
  // A stored mode other than include or exclude throws ReadError, and so does a NULL flags value.
  return AppProxyEntry{appProxyModeFromName(r.text("mode")), r.text("pkg_name"), r.integer("flags")};
}

QString AppProxyEntry::toString() const {
  return TextForm("AppProxyEntry")("mode", mode)("pkgName", pkgName)("flags", flags).str();
}

boost::json::object AppProxyEntry::toJson() const {
  return JsonForm()("mode", mode)("pkgName", pkgName)("flags", flags).take();
}

// ---- local_proxy_log_entries ----

const TableInfo& LocalProxyLogEntries::info() {
  static const TableInfo info = makeInfo(
      "local_proxy_log_entries",
      {{"id", "id"}, {"timestamp", "timestamp"}, {"method", "method"}, {"path", "path"}, {"provider", "provider"},
       {"route_id", "routeId"}, {"model", "model"}, {"status_code", "statusCode"}, {"latency_ms", "latencyMs"},
       {"error", "error"}, {"prompt_tokens", "promptTokens"}, {"completion_tokens", "completionTokens"},
       {"request_body", "requestBody"}, {"response_body", "responseBody"}});
  return info;
}

LocalProxyLogEntryRow LocalProxyLogEntries::readRow(const SqlRow& row, const QString& prefix) {
  const Reader r(row, prefix, info());
  // timestamp is parsed into a QDateTime here, while trimming orders rows by the raw timestamp
  // text.
  return LocalProxyLogEntryRow{r.integer("id"),
                               r.dateTime("timestamp"),
                               r.text("method"),
                               r.text("path"),
                               r.text("provider"),
                               r.text("route_id"),
                               r.textOrNull("model"),
                               r.integerOrNull("status_code"),
                               r.integerOrNull("latency_ms"),
                               r.textOrNull("error"),
                               r.integerOrNull("prompt_tokens"),
                               r.integerOrNull("completion_tokens"),
                               r.textOrNull("request_body"),
                               r.textOrNull("response_body")};
}

ColumnValues LocalProxyLogEntries::toColumns(const LocalProxyLogEntriesCompanion& v) {
  // id is normally absent, so no id column is written and SQLite assigns the next AUTOINCREMENT
  // value.
  return Writer()("id", v.id)("timestamp", v.timestamp)("method", v.method)("path", v.path)("provider", v.provider)(
             "route_id", v.routeId)("model", v.model)("status_code", v.statusCode)("latency_ms", v.latencyMs)(
             "error", v.error)("prompt_tokens", v.promptTokens)("completion_tokens", v.completionTokens)(
             "request_body", v.requestBody)("response_body", v.responseBody)
      .take();
}

QString LocalProxyLogEntryRow::toString() const {
  return TextForm("LocalProxyLogEntryRow")("id", id)("timestamp", timestamp)("method", method)("path", path)(
             "provider", provider)("routeId", routeId)("model", model)("statusCode", statusCode)(
             "latencyMs", latencyMs)("error", error)("promptTokens", promptTokens)(
             "completionTokens", completionTokens)("requestBody", requestBody)("responseBody", responseBody)
      .str();
}

boost::json::object LocalProxyLogEntryRow::toJson() const {
  return JsonForm()("id", id)("timestamp", timestamp)("method", method)("path", path)("provider", provider)(
             "routeId", routeId)("model", model)("statusCode", statusCode)("latencyMs", latencyMs)("error", error)(
             "promptTokens", promptTokens)("completionTokens", completionTokens)("requestBody", requestBody)(
             "responseBody", responseBody)
      .take();
}

// Leaves id absent so the database numbers the row; insertLocalProxyLog then returns that id.
LocalProxyLogEntriesCompanion LocalProxyLogEntriesCompanion::insert(QDateTime timestamp, QString method, QString path,
                                                                    QString provider, QString routeId) {
  LocalProxyLogEntriesCompanion c;
  c.timestamp = std::move(timestamp);
  c.method = std::move(method);
  c.path = std::move(path);
  c.provider = std::move(provider);
  c.routeId = std::move(routeId);
  return c;
}

QString LocalProxyLogEntriesCompanion::toString() const {
  return TextForm("LocalProxyLogEntriesCompanion")("id", id)("timestamp", timestamp)("method", method)("path", path)(
             "provider", provider)("routeId", routeId)("model", model)("statusCode", statusCode)(
             "latencyMs", latencyMs)("error", error)("promptTokens", promptTokens)(
             "completionTokens", completionTokens)("requestBody", requestBody)("responseBody", responseBody)
      .str();
}

void validateIntegrity(const LocalProxyLogEntriesCompanion& v, bool isInserting) {
  Checker check(isInserting);
  // id is NOT NULL but not required: leaving it absent lets SQLite number the row, while an
  // explicit NULL is refused.
  check("id", v.id, true, false)("timestamp", v.timestamp, true, true)("method", v.method, true, true)(
      "path", v.path, true, true)("provider", v.provider, true, true)("routeId", v.routeId, true, true)(
      "model", v.model, false, false)("statusCode", v.statusCode, false, false)("latencyMs", v.latencyMs, false, false)(
      "error", v.error, false, false)("promptTokens", v.promptTokens, false, false)(
      "completionTokens", v.completionTokens, false, false)("requestBody", v.requestBody, false, false)(
      "responseBody", v.responseBody, false, false);
  check.finish(v.toString());
}

// ---- ai_chat_conversations ----

const TableInfo& AiChatConversations::info() {
  static const TableInfo info = makeInfo(
      "ai_chat_conversations",
      {{"id", "id"}, {"user_id", "userId"}, {"title", "title"}, {"model_id", "modelId"},
       {"channel_label", "channelLabel"}, {"created_at", "createdAt"}, {"updated_at", "updatedAt"},
       {"pinned", "pinned"}, {"archived", "archived"}});
  return info;
}

AiChatConversationRow AiChatConversations::readRow(const SqlRow& row, const QString& prefix) {
  const Reader r(row, prefix, info());
  // pinned and archived read any non-zero integer as true.
  return AiChatConversationRow{r.text("id"),           r.text("user_id"),         r.text("title"),
                               r.textOrNull("model_id"), r.textOrNull("channel_label"), r.dateTime("created_at"),
                               r.dateTime("updated_at"), r.boolean("pinned"),        r.boolean("archived")};
}

ColumnValues AiChatConversations::toColumns(const AiChatConversationsCompanion& v) {
  return Writer()("id", v.id)("user_id", v.userId)("title", v.title)("model_id", v.modelId)(
             "channel_label", v.channelLabel)("created_at", v.createdAt)("updated_at", v.updatedAt)(
             "pinned", v.pinned)("archived", v.archived)
      .take();
}

QString AiChatConversationRow::toString() const {
  return TextForm("AiChatConversationRow")("id", id)("userId", userId)("title", title)("modelId", modelId)(
             "channelLabel", channelLabel)("createdAt", createdAt)("updatedAt", updatedAt)("pinned", pinned)(
             "archived", archived)
      .str();
}

boost::json::object AiChatConversationRow::toJson() const {
  return JsonForm()("id", id)("userId", userId)("title", title)("modelId", modelId)("channelLabel", channelLabel)(
             "createdAt", createdAt)("updatedAt", updatedAt)("pinned", pinned)("archived", archived)
      .take();
}

// title, pinned and archived stay absent, so the schema defaults '' and 0 apply.
AiChatConversationsCompanion AiChatConversationsCompanion::insert(QString id, QString userId, QDateTime createdAt,
                                                                  QDateTime updatedAt) {
  AiChatConversationsCompanion c;
  c.id = std::move(id);
  c.userId = std::move(userId);
  c.createdAt = std::move(createdAt);
  c.updatedAt = std::move(updatedAt);
  return c;
}

QString AiChatConversationsCompanion::toString() const {
  return TextForm("AiChatConversationsCompanion")("id", id)("userId", userId)("title", title)("modelId", modelId)(
             "channelLabel", channelLabel)("createdAt", createdAt)("updatedAt", updatedAt)("pinned", pinned)(
             "archived", archived)
      .str();
}

void validateIntegrity(const AiChatConversationsCompanion& v, bool isInserting) {
  Checker check(isInserting);
  // title, pinned and archived are NOT NULL but not required, because their columns have defaults.
  check("id", v.id, true, true)("userId", v.userId, true, true)("title", v.title, true, false)(
      "modelId", v.modelId, false, false)("channelLabel", v.channelLabel, false, false)(
      "createdAt", v.createdAt, true, true)("updatedAt", v.updatedAt, true, true)("pinned", v.pinned, true, false)(
      "archived", v.archived, true, false);
  check.finish(v.toString());
}

// ---- ai_chat_messages ----

const TableInfo& AiChatMessages::info() {
  static const TableInfo info = makeInfo(
      "ai_chat_messages",
      {{"id", "id"}, {"conversation_id", "conversationId"}, {"role", "role"}, {"content", "content"},
       {"reasoning", "reasoning"}, {"reasoning_duration_ms", "reasoningDurationMs"}, {"model_id", "modelId"},
       {"response_duration_ms", "responseDurationMs"}, {"completed_at", "completedAt"},
       {"images_json", "imagesJson"}, {"text_files_json", "textFilesJson"},
       {"output_images_json", "outputImagesJson"}, {"is_error", "isError"}, {"created_at", "createdAt"},
       {"sequence", "sequence"}});
  return info;
}

AiChatMessageRow AiChatMessages::readRow(const SqlRow& row, const QString& prefix) {
  const Reader r(row, prefix, info());
  // The two duration columns stay raw millisecond integers; unlike the profile's update_interval,
  // they are not converted through durationFromSql.
  return AiChatMessageRow{r.text("id"),
                          r.text("conversation_id"),
                          r.text("role"),
                          r.text("content"),
                          r.textOrNull("reasoning"),
                          r.integerOrNull("reasoning_duration_ms"),
                          r.textOrNull("model_id"),
                          r.integerOrNull("response_duration_ms"),
                          r.dateTimeOrNull("completed_at"),
                          r.textOrNull("images_json"),
                          r.textOrNull("text_files_json"),
                          r.textOrNull("output_images_json"),
                          r.boolean("is_error"),
                          r.dateTime("created_at"),
                          r.integer("sequence")};
}

ColumnValues AiChatMessages::toColumns(const AiChatMessagesCompanion& v) {
  return Writer()("id", v.id)("conversation_id", v.conversationId)("role", v.role)("content", v.content)(
             "reasoning", v.reasoning)("reasoning_duration_ms", v.reasoningDurationMs)("model_id", v.modelId)(
             "response_duration_ms", v.responseDurationMs)("completed_at", v.completedAt)(
             "images_json", v.imagesJson)("text_files_json", v.textFilesJson)(
             "output_images_json", v.outputImagesJson)("is_error", v.isError)("created_at", v.createdAt)(
             "sequence", v.sequence)
      .take();
}

QString AiChatMessageRow::toString() const {
  return TextForm("AiChatMessageRow")("id", id)("conversationId", conversationId)("role", role)("content", content)(
             "reasoning", reasoning)("reasoningDurationMs", reasoningDurationMs)("modelId", modelId)(
             "responseDurationMs", responseDurationMs)("completedAt", completedAt)("imagesJson", imagesJson)(
             "textFilesJson", textFilesJson)("outputImagesJson", outputImagesJson)("isError", isError)(
             "createdAt", createdAt)("sequence", sequence)
      .str();
}

boost::json::object AiChatMessageRow::toJson() const {
  return JsonForm()("id", id)("conversationId", conversationId)("role", role)("content", content)(
             "reasoning", reasoning)("reasoningDurationMs", reasoningDurationMs)("modelId", modelId)(
             "responseDurationMs", responseDurationMs)("completedAt", completedAt)("imagesJson", imagesJson)(
             "textFilesJson", textFilesJson)("outputImagesJson", outputImagesJson)("isError", isError)(
             "createdAt", createdAt)("sequence", sequence)
      .take();
}

// content and isError stay absent and take the defaults '' and 0; the other optional columns
// become NULL.
AiChatMessagesCompanion AiChatMessagesCompanion::insert(QString id, QString conversationId, QString role,
                                                        QDateTime createdAt, qint64 sequence) {
  AiChatMessagesCompanion c;
  c.id = std::move(id);
  c.conversationId = std::move(conversationId);
  c.role = std::move(role);
  c.createdAt = std::move(createdAt);
  c.sequence = sequence;
  return c;
}

QString AiChatMessagesCompanion::toString() const {
  return TextForm("AiChatMessagesCompanion")("id", id)("conversationId", conversationId)("role", role)(
             "content", content)("reasoning", reasoning)("reasoningDurationMs", reasoningDurationMs)(
             "modelId", modelId)("responseDurationMs", responseDurationMs)("completedAt", completedAt)(
             "imagesJson", imagesJson)("textFilesJson", textFilesJson)("outputImagesJson", outputImagesJson)(
             "isError", isError)("createdAt", createdAt)("sequence", sequence)
      .str();
}

void validateIntegrity(const AiChatMessagesCompanion& v, bool isInserting) {
  Checker check(isInserting);
  // content and isError may be omitted on insert because of their defaults, but an explicit NULL
  // in either is refused.
  check("id", v.id, true, true)("conversationId", v.conversationId, true, true)("role", v.role, true, true)(
      "content", v.content, true, false)("reasoning", v.reasoning, false, false)(
      "reasoningDurationMs", v.reasoningDurationMs, false, false)("modelId", v.modelId, false, false)(
      "responseDurationMs", v.responseDurationMs, false, false)("completedAt", v.completedAt, false, false)(
      "imagesJson", v.imagesJson, false, false)("textFilesJson", v.textFilesJson, false, false)(
      "outputImagesJson", v.outputImagesJson, false, false)("isError", v.isError, true, false)(
      "createdAt", v.createdAt, true, true)("sequence", v.sequence, true, true);
  check.finish(v.toString());
}

}  // namespace vexmora::db
