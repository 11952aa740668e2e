/*
 * Checks the database schema: a fresh file is created with the current layout at user_version 9,
 * every older layout from 1 to 8 upgrades keeping its rows, a failed upgrade leaves the file
 * untouched and keeps failing, and a newer file runs no step but is stamped current. buildFixture
 * writes an older layout through a raw SQLite connection. The test then opens a Db on the same
 * file, whose first statement triggers creation or upgrade, and reopens a raw connection to
 * inspect tables, columns and user_version. The last test calls the step dispatcher directly with
 * versions it must refuse.
 */
#include <gtest/gtest.h>

#include <QFile>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/directories/app_directories.h"
#include "db_fixture.h"

using namespace vexmora::db;
using vexmora::db::test::columnsOf;
using vexmora::db::test::TempDatabase;
using vexmora::db::test::userVersion;
using vexmora::db::test::await;

namespace {

// One row of sqlite_master; defaulted equality lets a whole schema be compared in one assertion,
// and the operator<< below lets gtest print any mismatching entry.
struct MasterEntry {
  std::string type, name, sql;
  bool operator==(const MasterEntry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const MasterEntry& e) { return os << e.type << " " << e.name << ": " << e.sql; }

// Names starting with sqlite_ belong to SQLite itself, such as the sqlite_sequence table that
// AUTOINCREMENT creates, so they are skipped; ordering by rowid lists objects in creation order,
// which kCurrentSchema must match.
std::vector<MasterEntry> appEntries(SQLite::Database& raw) {
  std::vector<MasterEntry> out;
  SQLite::Statement q(raw, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
  return out;
}

// Exact stored SQL of a fresh version-9 file, so any change in quoting, column order, constraints
// or creation order fails the test. Older fixtures below use unquoted names, which is why upgraded
// files are compared by column lists instead of this text.
const std::vector<MasterEntry> kCurrentSchema = {
    {"table", "profile_entries",
     R"(CREATE TABLE "profile_entries" ("id" TEXT NOT NULL, "type" TEXT NOT NULL, "active" INTEGER NOT NULL CHECK ("active" IN (0, 1)), "name" TEXT NOT NULL, "url" TEXT NULL, "last_update" TEXT NOT NULL, "update_interval" INTEGER NULL, "upload" INTEGER NULL, "download" INTEGER NULL, "total" INTEGER NULL, "expire" TEXT NULL, "web_page_url" TEXT NULL, "support_url" TEXT NULL, "populated_headers" TEXT NULL, "profile_override" TEXT NULL, "user_override" TEXT NULL, PRIMARY KEY ("id")))"},
    {"table", "app_proxy_entries",
     R"(CREATE TABLE "app_proxy_entries" ("mode" TEXT NOT NULL, "pkg_name" TEXT NOT NULL, "flags" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("mode", "pkg_name")))"},
    {"table", "local_proxy_log_entries",
     R"(CREATE TABLE "local_proxy_log_entries" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "timestamp" TEXT NOT NULL, "method" TEXT NOT NULL, "path" TEXT NOT NULL, "provider" TEXT NOT NULL, "route_id" TEXT NOT NULL, "model" TEXT NULL, "status_code" INTEGER NULL, "latency_ms" INTEGER NULL, "error" TEXT NULL, "prompt_tokens" INTEGER NULL, "completion_tokens" INTEGER NULL, "request_body" TEXT NULL, "response_body" TEXT NULL))"},
    {"table", "ai_chat_conversations",
     R"(CREATE TABLE "ai_chat_conversations" ("id" TEXT NOT NULL, "user_id" TEXT NOT NULL, "title" TEXT NOT NULL DEFAULT '', "model_id" TEXT NULL, "channel_label" TEXT NULL, "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL, "pinned" INTEGER NOT NULL DEFAULT 0 CHECK ("pinned" IN (0, 1)), "archived" INTEGER NOT NULL DEFAULT 0 CHECK ("archived" IN (0, 1)), PRIMARY KEY ("id")))"},
    {"table", "ai_chat_messages",
     R"(CREATE TABLE "ai_chat_messages" ("id" TEXT NOT NULL, "conversation_id" TEXT NOT NULL REFERENCES ai_chat_conversations(id) ON DELETE CASCADE, "role" TEXT NOT NULL, "content" TEXT NOT NULL DEFAULT '', "reasoning" TEXT NULL, "reasoning_duration_ms" INTEGER NULL, "model_id" TEXT NULL, "response_duration_ms" INTEGER NULL, "completed_at" TEXT NULL, "images_json" TEXT NULL, "text_files_json" TEXT NULL, "output_images_json" TEXT NULL, "is_error" INTEGER NOT NULL DEFAULT 0 CHECK ("is_error" IN (0, 1)), "created_at" TEXT NOT NULL, "sequence" INTEGER NOT NULL, PRIMARY KEY ("id")))"},
    {"index", "idx_ai_chat_conv_user_updated",
     "CREATE INDEX idx_ai_chat_conv_user_updated ON ai_chat_conversations (user_id, updated_at DESC)"},
    {"index", "idx_ai_chat_msg_conv_seq",
     "CREATE INDEX idx_ai_chat_msg_conv_seq ON ai_chat_messages (conversation_id, sequence ASC)"},
};

}  // namespace

TEST(DbSchema, FirstStatementCreatesTheFileAtTheCurrentVersion) {
  TempDatabase temp;
  auto db = temp.open();
  EXPECT_FALSE(temp.exists()) << "constructing the Db opens nothing";
  // The file appears only once this first statement runs, and it is created directly at the
  // current version.
  await(db->customSelect("SELECT 1"));
  ASSERT_TRUE(temp.exists());
  auto raw = temp.raw();
  EXPECT_EQ(userVersion(raw), 9);
  EXPECT_EQ(appEntries(raw), kCurrentSchema);
}

TEST(DbSchema, ProviderOpensLazilyAndSharesOneDb) {
  // Uses the real app database directory, so the file is removed first for the existence checks to
  // start from nothing and removed again afterwards so none is left behind.
  const QString file = vexmora::AppDirectories::getDatabaseDirectory() + "/db.sqlite";
  QFile::remove(file);
  {
    vexmora::StateContainer container;
    auto first = container.read(dbProvider);
    // Two reads of the provider yield the same Db, and neither read creates the file.
    EXPECT_EQ(first, container.read(dbProvider));
    EXPECT_FALSE(QFile::exists(file));
    await(first->customSelect("SELECT 1"));
    EXPECT_TRUE(QFile::exists(file));
  }
  QFile::remove(file);
}

// ---- upgrades from every older version ----

namespace {

// Tables as each released version wrote them; rows are added per version below.
const char* kProfileV1 =
    "CREATE TABLE profile_entries (id TEXT NOT NULL, active INTEGER NOT NULL CHECK (active IN (0, 1)), "
    "name TEXT NOT NULL, url TEXT NULL, last_update TEXT NOT NULL, update_interval INTEGER NULL, upload INTEGER NULL, "
    "download INTEGER NULL, total INTEGER NULL, expire TEXT NULL, web_page_url TEXT NULL, support_url TEXT NULL, "
    "PRIMARY KEY(id))";
// Same as version 1 with a type column after id.
const char* kProfileV2 =
    "CREATE TABLE profile_entries (id TEXT NOT NULL, type TEXT NOT NULL, active INTEGER NOT NULL CHECK (active IN (0, 1)), "
    "name TEXT NOT NULL, url TEXT NULL, last_update TEXT NOT NULL, update_interval INTEGER NULL, upload INTEGER NULL, "
    "download INTEGER NULL, total INTEGER NULL, expire TEXT NULL, web_page_url TEXT NULL, support_url TEXT NULL, "
    "PRIMARY KEY(id))";
// Only files at versions 3 and 4 have this table; upgraded files must no longer list it.
const char* kGeo =
    "CREATE TABLE geo_asset_entries (id TEXT NOT NULL, type TEXT NOT NULL, active INTEGER NOT NULL CHECK (active IN (0, 1)), "
    "name TEXT NOT NULL, provider_name TEXT NOT NULL, version TEXT NULL, last_check TEXT NULL, PRIMARY KEY(id), "
    "UNIQUE(name, provider_name))";
const char* kAppProxy =
    "CREATE TABLE app_proxy_entries (mode TEXT NOT NULL, pkg_name TEXT NOT NULL, flags INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY(mode, pkg_name))";
const char* kLog =
    "CREATE TABLE local_proxy_log_entries (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
    "method TEXT NOT NULL, path TEXT NOT NULL, provider TEXT NOT NULL, route_id TEXT NOT NULL, model TEXT NULL, "
    "status_code INTEGER NULL, latency_ms INTEGER NULL, error TEXT NULL, prompt_tokens INTEGER NULL, "
    "completion_tokens INTEGER NULL, request_body TEXT NULL, response_body TEXT NULL)";
const char* kConversations =
    "CREATE TABLE ai_chat_conversations (id TEXT NOT NULL, user_id TEXT NOT NULL, title TEXT NOT NULL DEFAULT '', "
    "model_id TEXT NULL, channel_label TEXT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "pinned INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0, 1)), archived INTEGER NOT NULL DEFAULT 0 CHECK (archived IN (0, 1)), "
    "PRIMARY KEY(id))";
// Version 7 messages lack reasoning_duration_ms; version 8 has it right after reasoning, which
// decides where that column ends up after the upgrade.
const char* kMessagesV7 =
    "CREATE TABLE ai_chat_messages (id TEXT NOT NULL, conversation_id TEXT NOT NULL REFERENCES ai_chat_conversations(id) "
    "ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', reasoning TEXT NULL, images_json TEXT NULL, "
    "text_files_json TEXT NULL, output_images_json TEXT NULL, is_error INTEGER NOT NULL DEFAULT 0 CHECK (is_error IN (0, 1)), "
    "created_at TEXT NOT NULL, sequence INTEGER NOT NULL, PRIMARY KEY(id))";
const char* kMessagesV8 =
    "CREATE TABLE ai_chat_messages (id TEXT NOT NULL, conversation_id TEXT NOT NULL REFERENCES ai_chat_conversations(id) "
    "ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', reasoning TEXT NULL, "
    "reasoning_duration_ms INTEGER NULL, images_json TEXT NULL, text_files_json TEXT NULL, output_images_json TEXT NULL, "
    "is_error INTEGER NOT NULL DEFAULT 0 CHECK (is_error IN (0, 1)), created_at TEXT NOT NULL, sequence INTEGER NOT NULL, "
    "PRIMARY KEY(id))";
// Both indexes in one string, executed together by a single exec call.
const char* kIndexes =
    "CREATE INDEX idx_ai_chat_conv_user_updated ON ai_chat_conversations (user_id, updated_at DESC);"
    "CREATE INDEX idx_ai_chat_msg_conv_seq ON ai_chat_messages (conversation_id, sequence ASC);";

// Writes the tables and one row each as the given version had them, then stamps user_version last.
// Profiles: version 1 lacks type, 2 and 3 use kProfileV2, 4 adds test_url, 5 and later add three
// columns by ALTER. App proxy tables start at 5, logs at 6, chat tables and indexes at 7.
// messagesHaveModelId appends model_id to messages and only has an effect from version 7.
void buildFixture(SQLite::Database& raw, int version, bool messagesHaveModelId) {
  if (version == 1) raw.exec(kProfileV1);
  else if (version <= 3) raw.exec(kProfileV2);
  else if (version == 4) {
    raw.exec(kProfileV2);
    raw.exec("ALTER TABLE profile_entries ADD COLUMN test_url TEXT NULL");
  } else {
    raw.exec(kProfileV2);
    raw.exec("ALTER TABLE profile_entries ADD COLUMN populated_headers TEXT NULL");
    raw.exec("ALTER TABLE profile_entries ADD COLUMN profile_override TEXT NULL");
    raw.exec("ALTER TABLE profile_entries ADD COLUMN user_override TEXT NULL");
  }
  if (version == 3 || version == 4) raw.exec(kGeo);
  if (version >= 5) raw.exec(kAppProxy);
  if (version >= 6) raw.exec(kLog);
  if (version >= 7) {
    raw.exec(kConversations);
    raw.exec(version == 7 ? kMessagesV7 : kMessagesV8);
    raw.exec(kIndexes);
    if (messagesHaveModelId) raw.exec("ALTER TABLE ai_chat_messages ADD COLUMN model_id TEXT NULL");
  }

  // The version-1 table has no type column, so its row omits it and the upgrade must supply one;
  // the cases expect remote.
  if (version == 1)
    raw.exec("INSERT INTO profile_entries (id, active, name, last_update, update_interval) "
             "VALUES ('p1', 1, 'Home', '2026-03-01T08:15:30.250Z', 3600)");
  else
    raw.exec("INSERT INTO profile_entries (id, type, active, name, last_update, update_interval) "
             "VALUES ('p1', 'local', 1, 'Home', '2026-03-01T08:15:30.250Z', 3600)");
  // Only the version-4 row has a test_url value, which the upgrade carries into profile_override,
  // as case 4 expects.
  if (version == 4) raw.exec("UPDATE profile_entries SET test_url = 'http://probe'");
  if (version >= 5) raw.exec("UPDATE profile_entries SET profile_override = 'override'");
  if (version >= 3 && version <= 4)
    raw.exec("INSERT INTO geo_asset_entries (id, type, active, name, provider_name) VALUES ('g', 'geoip', 1, 'cn', 'x')");
  if (version >= 6)
    raw.exec("INSERT INTO local_proxy_log_entries (timestamp, method, path, provider, route_id, status_code) "
             "VALUES ('2026-03-01T08:15:30.250Z', 'POST', '/v1/messages', 'anthropic', 'r1', 200)");
  if (version >= 7) {
    raw.exec("INSERT INTO ai_chat_conversations (id, user_id, created_at, updated_at) "
             "VALUES ('c1', 'u1', '2026-03-01T08:15:30.250Z', '2026-03-01T08:15:30.250Z')");
    raw.exec("INSERT INTO ai_chat_messages (id, conversation_id, role, content, created_at, sequence) "
             "VALUES ('m1', 'c1', 'user', 'hello', '2026-03-01T08:15:30.250Z', 1)");
  }
  // Only version 8 has reasoning_duration_ms, so only it can carry the 1200 that must survive the
  // upgrade.
  if (version == 8) raw.exec("UPDATE ai_chat_messages SET reasoning_duration_ms = 1200");
  raw.exec("PRAGMA user_version = " + std::to_string(version));
}

// Profile columns after upgrading a version 1 to 4 file end with profile_override, user_override,
// populated_headers; kProfileV5Columns differs because the ALTERs in buildFixture already fixed
// the order populated_headers, profile_override, user_override.
const std::vector<std::string> kProfileRebuiltColumns = {
    "id", "type", "active", "name", "url", "last_update", "update_interval", "upload", "download", "total", "expire",
    "web_page_url", "support_url", "profile_override", "user_override", "populated_headers"};
const std::vector<std::string> kProfileV5Columns = {
    "id", "type", "active", "name", "url", "last_update", "update_interval", "upload", "download", "total", "expire",
    "web_page_url", "support_url", "populated_headers", "profile_override", "user_override"};
// From version 7 the messages table ends with four appended columns: reasoning_duration_ms,
// model_id, response_duration_ms and completed_at. From version 8, reasoning_duration_ms stays in
// place and three follow sequence. A version-8 file that already had model_id has it in that same
// spot, so both version-8 cases share one list.
const std::vector<std::string> kMessagesFromV7 = {
    "id", "conversation_id", "role", "content", "reasoning", "images_json", "text_files_json", "output_images_json",
    "is_error", "created_at", "sequence", "reasoning_duration_ms", "model_id", "response_duration_ms", "completed_at"};
const std::vector<std::string> kMessagesFromV8 = {
    "id", "conversation_id", "role", "content", "reasoning", "reasoning_duration_ms", "images_json", "text_files_json",
    "output_images_json", "is_error", "created_at", "sequence", "model_id", "response_duration_ms", "completed_at"};
}  // namespace

TEST(DbSchema, UpgradesEveryOlderVersionKeepingItsRows) {
  struct Case {
    int version;
    bool messagesHaveModelId;
    ProfileType type;
    std::optional<QString> profileOverride;
    std::vector<std::string> profileColumns;
    std::vector<std::string> messageColumns;
  };
  // Version 1 comes out as remote because its row had no type. Versions 1 to 3 have no override,
  // version 4 takes its override from test_url, and 5 on keep the value written by buildFixture.
  const std::vector<Case> cases = {
      {1, false, ProfileType::remote, std::nullopt, kProfileRebuiltColumns, kMessagesFromV7},
      {2, false, ProfileType::local, std::nullopt, kProfileRebuiltColumns, kMessagesFromV7},
      {3, false, ProfileType::local, std::nullopt, kProfileRebuiltColumns, kMessagesFromV7},
      {4, false, ProfileType::local, QString("http://probe"), kProfileRebuiltColumns, kMessagesFromV7},
      {5, false, ProfileType::local, QString("override"), kProfileV5Columns, kMessagesFromV7},
      {6, false, ProfileType::local, QString("override"), kProfileV5Columns, kMessagesFromV7},
      {7, false, ProfileType::local, QString("override"), kProfileV5Columns, kMessagesFromV7},
      {8, false, ProfileType::local, QString("override"), kProfileV5Columns, kMessagesFromV8},
      {8, true, ProfileType::local, QString("override"), kProfileV5Columns, kMessagesFromV8}  // model_id was there: only two are added,
  };
  for (const auto& c : cases) {
    // Every case runs inside one test, so the trace names the starting version on any failure.
    SCOPED_TRACE("from version " + std::to_string(c.version) + (c.messagesHaveModelId ? " with model_id" : ""));
    TempDatabase temp;
    {
      // The raw connection closes at the end of this block, before the Db opens the same file.
      auto raw = temp.raw();
      buildFixture(raw, c.version, c.messagesHaveModelId);
    }
    auto db = temp.open();
    // This first statement through the Db runs the whole upgrade.
    const auto profiles = await(db->profileEntries().select());
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].id, "p1");
    EXPECT_EQ(profiles[0].type, c.type);
    EXPECT_TRUE(profiles[0].active);
    EXPECT_EQ(profiles[0].name, "Home");
    EXPECT_EQ(profiles[0].lastUpdate, vexmora::db::test::utc("2026-03-01T08:15:30.250Z"));
    // The stored 3600 reads back as one hour, so update intervals are held in seconds and widened
    // to microseconds.
    EXPECT_EQ(profiles[0].updateInterval, std::chrono::microseconds(std::chrono::hours(1)));
    EXPECT_EQ(profiles[0].profileOverride, c.profileOverride);
    EXPECT_EQ(profiles[0].userOverride, std::nullopt);

    const auto logs = await(db->localProxyLogEntries().select());
    ASSERT_EQ(logs.size(), c.version >= 6 ? 1u : 0u);
    if (!logs.empty()) {
      EXPECT_EQ(logs[0].path, "/v1/messages");
      EXPECT_EQ(logs[0].statusCode, 200);
    }
    const auto messages = await(db->aiChatMessages().select());
    ASSERT_EQ(messages.size(), c.version >= 7 ? 1u : 0u);
    if (!messages.empty()) {
      EXPECT_EQ(messages[0].content, "hello");
      EXPECT_EQ(messages[0].reasoningDurationMs, c.version == 8 ? std::optional<qint64>(1200) : std::nullopt);
      // The fixture never set model_id, so it reads as null even when the column existed before
      // the upgrade.
      EXPECT_EQ(messages[0].modelId, std::nullopt);
    }
    EXPECT_EQ(await(db->aiChatConversations().count()), c.version >= 7 ? 1 : 0);

    auto raw = temp.raw();
    // Every starting version ends at 9 with exactly the current tables and indexes, so
    // geo_asset_entries from versions 3 and 4 must be gone.
    EXPECT_EQ(userVersion(raw), 9);
    EXPECT_EQ(columnsOf(raw, "profile_entries"), c.profileColumns);
    EXPECT_EQ(columnsOf(raw, "ai_chat_messages"), c.messageColumns);
    std::vector<std::string> names;
    SQLite::Statement q(raw, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    EXPECT_EQ(names, (std::vector<std::string>{"ai_chat_conversations", "ai_chat_messages", "app_proxy_entries",
                                               "idx_ai_chat_conv_user_updated", "idx_ai_chat_msg_conv_seq",
                                               "local_proxy_log_entries", "profile_entries"}));
  }
}

TEST(DbSchema, FailedUpgradeLeavesTheFileAsItWasAndFailsEveryStatement) {
  TempDatabase temp;
  {
    auto raw = temp.raw();
    raw.exec(kProfileV2);  // a version-4 file that lacks test_url: the rename has nothing to rename
    raw.exec(kGeo);
    raw.exec("PRAGMA user_version = 4");
  }
  // Opening succeeds; the upgrade runs and fails only when the first statement is issued.
  auto db = temp.open();
  // Both attempts must fail naming test_url, so no statement gets through after a failed upgrade.
  for (int i = 0; i < 2; ++i) {
    try {
      await(db->profileEntries().count());
      ADD_FAILURE() << "the opening should fail";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("test_url"), std::string::npos) << e.what();
    }
  }
  auto raw = temp.raw();
  // Version 4, the geo table still present and no app proxy table show the file exactly as it was:
  // nothing the upgrade did was kept.
  EXPECT_EQ(userVersion(raw), 4);
  EXPECT_TRUE(raw.tableExists("geo_asset_entries"));
  EXPECT_FALSE(raw.tableExists("app_proxy_entries"));
}

TEST(DbSchema, NewerFileRunsNoStepAndIsMarkedCurrent) {
  TempDatabase temp;
  {
    auto raw = temp.raw();
    raw.exec(kProfileV2);
    // Version 12 is above 9, so no step runs and no app proxy table appears, yet the version is
    // rewritten to 9.
    raw.exec("PRAGMA user_version = 12");
  }
  auto db = temp.open();
  EXPECT_EQ(await(db->customSelect("SELECT 1")).size(), 1u);
  auto raw = temp.raw();
  EXPECT_EQ(userVersion(raw), 9);
  EXPECT_FALSE(raw.tableExists("app_proxy_entries"));
}

TEST(DbSchema, StepDispatcherRefusesUnknownVersions) {
  // The connection only wraps an exception and is never used, since each version here is refused
  // before any step could run.
  Connection none(std::make_exception_ptr(std::runtime_error("unused")));
  // 0, 9, 10 and -1 must all be refused with the same message; the upgrade cases show that 1
  // through 8 are accepted.
  for (int version : {0, 9, 10, -1}) {
    try {
      schema::migrationSteps(version, none);
      ADD_FAILURE() << version;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown migration from " + std::to_string(version));
    }
  }
}
