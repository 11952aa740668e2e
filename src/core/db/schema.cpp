/*
 * Describes every table shape the file has had, version by version, as TableDef values, turns
 * those into CREATE and ALTER statements, and raises a database file to kVersion one step at a
 * time. Small column builders make up the shapes, buildSnapshots indexes them by version, and
 * snapshot caches that map. Each migration step takes its column and table definitions from the
 * snapshot of the version it reaches, not from the current one, so a step still produces the shape
 * of its own time. appMigration joins the two paths: fresh creation from the current snapshot plus
 * indexes, or a loop of steps from the stored version.
 */
#include "core/db/schema.h"

#include <QStringList>

#include <map>
#include <stdexcept>

#include "core/db/connection.h"

namespace vexmora::db {

namespace {
// Wraps a name in double quotes so SQLite reads it as an identifier, e.g. id becomes "id".
QString quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }
}  // namespace

// For example, text("name") renders as "name" TEXT NOT NULL.
QString ColumnDef::definition() const { return quoted(name) + QLatin1Char(' ') + type + QLatin1Char(' ') + constraints; }

// For the base profile shape this gives CREATE TABLE IF NOT EXISTS "profile_entries" ("id" TEXT
// NOT NULL, …, PRIMARY KEY ("id")); IF NOT EXISTS makes running it on a file that already has the
// table a no-op.
QString TableDef::createSql() const {
  QStringList parts;
  for (const auto& c : columns) parts << c.definition();
  // An empty table constraint adds no trailing part, so the log table, whose key sits in the id
  // column's own constraint, ends after its last column.
  if (!tableConstraints.isEmpty()) parts << tableConstraints;
  return QStringLiteral("CREATE TABLE IF NOT EXISTS ") + quoted(name) + QStringLiteral(" (") +
         parts.join(QStringLiteral(", ")) + QStringLiteral(");");
}

// Linear search by SQL name; a definition that lacks the column is a programming error and throws
// instead of returning a default.
const ColumnDef& TableDef::column(const QString& columnName) const {
  for (const auto& c : columns)
    if (c.name == columnName) return c;
  throw std::invalid_argument("no column " + columnName.toStdString() + " in " + name.toStdString());
}

namespace schema {
namespace {

// One builder per distinct column definition, shared by every shape that has the column.
ColumnDef text(const char* name) { return {name, "TEXT", "NOT NULL"}; }
// The NULL and NOT NULL builders differ only in that constraint; none of them adds a DEFAULT, so a
// NOT NULL column from text() or integer() must be given on insert.
ColumnDef textOrNull(const char* name) { return {name, "TEXT", "NULL"}; }
ColumnDef integerOrNull(const char* name) { return {name, "INTEGER", "NULL"}; }
ColumnDef integer(const char* name) { return {name, "INTEGER", "NOT NULL"}; }
// boolean("pinned", "0") yields INTEGER NOT NULL DEFAULT 0 CHECK ("pinned" IN (0, 1)), so SQLite
// itself refuses any value other than 0 and 1.
ColumnDef boolean(const char* name, const char* defaultValue = nullptr) {
  QString c = QStringLiteral("NOT NULL");
  if (defaultValue) c += QStringLiteral(" DEFAULT ") + defaultValue;
  c += QStringLiteral(" CHECK (\"%1\" IN (0, 1))").arg(QString::fromLatin1(name));
  return {name, "INTEGER", c};
}

// Shared by every table whose key is its single id column.
const QString kKeyId = QStringLiteral("PRIMARY KEY (\"id\")");

// The 13 columns present in every profile shape, in the order fresh files create them.
std::vector<ColumnDef> profileBaseColumns() {
  return {text("id"),        text("type"),          boolean("active"),        text("name"),
          textOrNull("url"), text("last_update"),   integerOrNull("update_interval"), integerOrNull("upload"),
          integerOrNull("download"), integerOrNull("total"), textOrNull("expire"), textOrNull("web_page_url"),
          textOrNull("support_url")};
}

// The profile shape of snapshots 2 and 3.
TableDef profileShape0() { return {"profile_entries", profileBaseColumns(), kKeyId}; }

// Used only by snapshot 4; step 3 adds test_url to reach it.
TableDef profileShape2() {
  auto t = profileShape0();
  t.columns.push_back(textOrNull("test_url"));
  return t;
}

// Has no test_url: step 4 renames that column to profile_override and adds the other two. An
// upgraded file ends up with these three in a different order, which does not matter to readers
// because SqlRow finds columns by name.
TableDef profileShape3() {
  auto t = profileShape0();
  t.columns.push_back(textOrNull("populated_headers"));
  t.columns.push_back(textOrNull("profile_override"));
  t.columns.push_back(textOrNull("user_override"));
  return t;
}

// Exists only in snapshots 3 and 4; step 4 drops it, so snapshot 5 and later have no geo table.
TableDef geoShape1() {
  return {"geo_asset_entries",
          {text("id"), text("type"), boolean("active"), text("name"), text("provider_name"), textOrNull("version"),
           textOrNull("last_check")},
          kKeyId + QStringLiteral(", UNIQUE(name, provider_name)")};
}

// The key is the pair (mode, pkg_name), so one package may have one row per mode; flags defaults
// to 0 when omitted.
TableDef appProxyShape4() {
  return {"app_proxy_entries",
          {text("mode"), text("pkg_name"), {"flags", "INTEGER", "NOT NULL DEFAULT 0"}},
          QStringLiteral("PRIMARY KEY (\"mode\", \"pkg_name\")")};
}

// The AUTOINCREMENT key is declared on the id column itself, so the table constraint stays empty.
TableDef logShape5() {
  return {"local_proxy_log_entries",
          {{"id", "INTEGER", "NOT NULL PRIMARY KEY AUTOINCREMENT"}, text("timestamp"), text("method"), text("path"),
           text("provider"), text("route_id"), textOrNull("model"), integerOrNull("status_code"),
           integerOrNull("latency_ms"), textOrNull("error"), integerOrNull("prompt_tokens"),
           integerOrNull("completion_tokens"), textOrNull("request_body"), textOrNull("response_body")},
          {}};
}

// title, pinned and archived have defaults, which is why their integrity checks do not require
// them on insert.
TableDef conversationShape6() {
  return {"ai_chat_conversations",
          {text("id"), text("user_id"), {"title", "TEXT", "NOT NULL DEFAULT ''"}, textOrNull("model_id"),
           textOrNull("channel_label"), text("created_at"), text("updated_at"), boolean("pinned", "0"),
           boolean("archived", "0")},
          kKeyId};
}

// Messages grew in three versions; `upTo` picks the shape (7, 8 or 9).
TableDef messageShape(int upTo) {
  // With ON DELETE CASCADE, deleting a conversation removes its messages whenever SQLite enforces
  // foreign keys on the connection.
  std::vector<ColumnDef> c = {text("id"),
                              {"conversation_id", "TEXT", "NOT NULL REFERENCES ai_chat_conversations(id) ON DELETE CASCADE"},
                              text("role"),
                              {"content", "TEXT", "NOT NULL DEFAULT ''"},
                              textOrNull("reasoning")};
  // Shape 8 adds one column and shape 9 three more. Upgrades append them at the end of the table,
  // while fresh creation places them before images_json; reads by name are unaffected.
  if (upTo >= 8) c.push_back(integerOrNull("reasoning_duration_ms"));
  if (upTo >= 9) {
    c.push_back(textOrNull("model_id"));
    c.push_back(integerOrNull("response_duration_ms"));
    c.push_back(textOrNull("completed_at"));
  }
  // These trailing columns are shared by all three message shapes.
  for (auto col : {textOrNull("images_json"), textOrNull("text_files_json"), textOrNull("output_images_json"),
                   boolean("is_error", "0"), text("created_at"), integer("sequence")})
    c.push_back(col);
  return {"ai_chat_messages", c, kKeyId};
}

// Version 1 has no entry: it is only ever a migration source, and tableOf(1, …) would throw.
std::map<int, std::vector<TableDef>> buildSnapshots() {
  std::map<int, std::vector<TableDef>> s;
  s[2] = {profileShape0()};
  s[3] = {profileShape0(), geoShape1()};
  s[4] = {profileShape2(), geoShape1()};
  s[5] = {profileShape3(), appProxyShape4()};
  s[6] = {profileShape3(), appProxyShape4(), logShape5()};
  s[7] = {profileShape3(), appProxyShape4(), logShape5(), conversationShape6(), messageShape(7)};
  s[8] = {profileShape3(), appProxyShape4(), logShape5(), conversationShape6(), messageShape(8)};
  s[9] = {profileShape3(), appProxyShape4(), logShape5(), conversationShape6(), messageShape(9)};
  return s;
}

// Lookup order is snapshot order, then name; a wrong version or a wrong table name both throw
// invalid_argument.
const TableDef& tableOf(int version, const QString& name) {
  for (const auto& t : snapshot(version))
    if (t.name == name) return t;
  throw std::invalid_argument("no table " + name.toStdString() + " in version " + std::to_string(version));
}

void createTable(Connection& c, const TableDef& table) { c.execute(table.createSql()); }

// SQLite's ADD COLUMN appends to the end of the table, e.g. ALTER TABLE "ai_chat_messages" ADD
// COLUMN "model_id" TEXT NULL;.
void addColumn(Connection& c, const QString& table, const ColumnDef& column) {
  c.execute(QStringLiteral("ALTER TABLE ") + quoted(table) + QStringLiteral(" ADD COLUMN ") + column.definition() +
            QLatin1Char(';'));
}

// Makes a step harmless when the column already exists, and takes its definition from the snapshot
// of the target version.
void addColumnIfMissing(Connection& c, int version, const QString& table, const QString& column) {
  if (!c.columnExists(table, column)) addColumn(c, table, tableOf(version, table).column(column));
}

// Replaces a table by one of the new shape: rows are copied column by name, `computed`
// columns take the given SQL expression instead.
void rebuildTable(Connection& c, const TableDef& shape, const std::map<QString, QString>& computed) {
  QStringList present;
  for (const auto& row : c.select(QStringLiteral("PRAGMA table_info(") + quoted(shape.name) + QStringLiteral(");")))
    present << row.text(QStringLiteral("name")).value_or(QString());
  const QString temporary = QStringLiteral("tmp_for_copy_") + shape.name;
  TableDef copy = shape;
  copy.name = temporary;
  createTable(c, copy);
  QStringList targets, sources;
  // A new-shape column that the old table lacks and that is not computed is left out of the copy,
  // so it gets its default or NULL.
  for (const auto& col : shape.columns) {
    auto it = computed.find(col.name);
    if (it != computed.end()) {
      targets << quoted(col.name);
      sources << it->second;
    } else if (present.contains(col.name)) {
      targets << quoted(col.name);
      sources << quoted(col.name);
    }
  }
  // For step 1 this reads INSERT INTO "tmp_for_copy_profile_entries" ("id", "type", …) SELECT
  // "id", 'remote', … FROM "profile_entries";, which marks every old row as remote.
  c.execute(QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4;")
                .arg(quoted(temporary), targets.join(QStringLiteral(", ")), sources.join(QStringLiteral(", ")),
                     quoted(shape.name)));
  // The old table must be dropped before the rename, because the target name is still in use until
  // then.
  c.execute(QStringLiteral("DROP TABLE ") + quoted(shape.name) + QLatin1Char(';'));
  c.execute(QStringLiteral("ALTER TABLE ") + quoted(temporary) + QStringLiteral(" RENAME TO ") + quoted(shape.name) +
            QLatin1Char(';'));
}

void runIndexStatements(Connection& c) {
  for (const auto& statement : indexStatements()) c.execute(statement);
}

}  // namespace

// The current tables are exactly snapshot kVersion, so a fresh file and a fully upgraded one share
// the same definitions.
const std::vector<TableDef>& allSchemaEntities() { return snapshot(kVersion); }

const std::vector<QString>& indexStatements() {
  // Built once on first call; both indexes use IF NOT EXISTS, so step 6 and fresh creation can
  // each run them.
  static const std::vector<QString> statements = {
      QStringLiteral("CREATE INDEX IF NOT EXISTS idx_ai_chat_conv_user_updated ON ai_chat_conversations (user_id, updated_at DESC)"),
      QStringLiteral("CREATE INDEX IF NOT EXISTS idx_ai_chat_msg_conv_seq ON ai_chat_messages (conversation_id, sequence ASC)"),
  };
  return statements;
}

const std::vector<TableDef>& snapshot(int version) {
  // The map is built once, on first call, and reused by every lookup.
  static const std::map<int, std::vector<TableDef>> snapshots = buildSnapshots();
  auto it = snapshots.find(version);
  if (it == snapshots.end()) throw std::invalid_argument("no schema snapshot for version " + std::to_string(version));
  return it->second;
}

// Each case performs one step and returns from + 1, so the caller loops until it reaches its
// target.
int migrationSteps(int from, Connection& c) {
  const QString profiles = QStringLiteral("profile_entries");
  const QString messages = QStringLiteral("ai_chat_messages");
  switch (from) {
    case 1:
      // type becomes NOT NULL here, so the rebuild fills it with the literal 'remote' instead of
      // copying it.
      rebuildTable(c, tableOf(2, profiles), {{QStringLiteral("type"), QStringLiteral("'remote'")}});
      return 2;
    case 2:
      createTable(c, tableOf(3, QStringLiteral("geo_asset_entries")));
      return 3;
    case 3:
      addColumnIfMissing(c, 4, profiles, QStringLiteral("test_url"));
      return 4;
    case 4:
      // The geo table is simply dropped; its rows are not carried into any later version.
      c.execute(QStringLiteral("DROP TABLE IF EXISTS \"geo_asset_entries\";"));
      // Renaming keeps the existing test_url values, which now read as profile_override.
      c.execute(QStringLiteral("ALTER TABLE \"profile_entries\" RENAME COLUMN \"test_url\" TO \"profile_override\";"));
      addColumnIfMissing(c, 5, profiles, QStringLiteral("user_override"));
      addColumnIfMissing(c, 5, profiles, QStringLiteral("populated_headers"));
      createTable(c, tableOf(5, QStringLiteral("app_proxy_entries")));
      return 5;
    case 5:
      createTable(c, tableOf(6, QStringLiteral("local_proxy_log_entries")));
      return 6;
    case 6:
      createTable(c, tableOf(7, QStringLiteral("ai_chat_conversations")));
      createTable(c, tableOf(7, messages));
      // Both indexed tables exist only from this step on, so their indexes are created here.
      runIndexStatements(c);
      return 7;
    case 7:
      addColumnIfMissing(c, 8, messages, QStringLiteral("reasoning_duration_ms"));
      return 8;
    case 8:
      addColumnIfMissing(c, 9, messages, QStringLiteral("model_id"));
      addColumnIfMissing(c, 9, messages, QStringLiteral("response_duration_ms"));
      addColumnIfMissing(c, 9, messages, QStringLiteral("completed_at"));
      return 9;
    default:
      // Covers 0, 9 and every other value outside 1 … 8.
      throw std::invalid_argument("Unknown migration from " + std::to_string(from));
  }
}

}  // namespace schema

const MigrationStrategy& appMigration() {
  static const MigrationStrategy strategy{
      [](Connection& c) {
        // Tables come before the index statements, which need them to exist.
        for (const auto& table : schema::allSchemaEntities()) c.execute(table.createSql());
        for (const auto& statement : schema::indexStatements()) c.execute(statement);
      },
      [](Connection& c, int from, int to) {
        // For example, from 6 to 9 runs steps 6, 7 and 8. A target above kVersion ends at step 9,
        // where migrationSteps throws.
        int version = from;
        while (version < to) version = schema::migrationSteps(version, c);
      }};
  return strategy;
}

}  // namespace vexmora::db
