/*
 * Exercises Db against a SQLite file in a temporary folder, driving each coroutine to completion
 * with await so that failures surface as exceptions. The tests cover failed opening, defaults and
 * id numbering on insert, and partial updates. They also cover the stored text and integer forms
 * of profile columns, constraint errors, the lack of foreign-key checks, select options and
 * aggregates, transactions, and watches. Watch tests count deliveries after each change, calling
 * settle first.
 */
#include <gtest/gtest.h>

#include "core/db/db.h"
#include "db_fixture.h"

using namespace vexmora::db;
using vexmora::db::test::await;
using vexmora::db::test::TempDatabase;
using vexmora::db::test::utc;

namespace {

// Carries milliseconds, so the stored form can be checked to keep them.
const QDateTime kNow = utc("2026-03-01T08:15:30.250Z");

AiChatConversationsCompanion conversation(const QString& id) {
  // Only the required columns are given; everything else must come from the table's defaults.
  return AiChatConversationsCompanion::insert(id, "u1", kNow, kNow);
}

AiChatMessagesCompanion message(const QString& id, const QString& conversationId, qint64 sequence) {
  return AiChatMessagesCompanion::insert(id, conversationId, "user", kNow, sequence);
}

// A round trip through the worker: any re-run a change started has delivered before it returns.
void settle(Db& db) { await(db.customSelect("SELECT 1")); }

}  // namespace

TEST(Db, OpeningFailuresFailEveryStatement) {
  struct Case {
    const char* name;
    DbOptions options;
    const char* message;
  } cases[] = {
      {"no library directory", {[] { return QString(); }, [] { return QString("/tmp"); }, std::nullopt},
       "Unable to get library directory"},
      {"no temporary directory", {[] { return QString("/tmp"); }, [] { return QString(); }, std::nullopt},
       "Unable to get temporary directory"},
  };
  for (auto& c : cases) {
    Db db(c.options);
    // Two tries show the opening failure is kept and reported for later statements, not just the
    // first.
    for (int i = 0; i < 2; ++i) {
      try {
        await(db.aiChatConversations().count());
        ADD_FAILURE() << c.name;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message) << c.name;
      }
    }
  }
}

TEST(Db, InsertsLeaveAbsentColumnsToTheirDefaults) {
  TempDatabase temp;
  auto db = temp.open();
  await(db->aiChatConversations().insert(conversation("c1")));
  await(db->aiChatMessages().insert(message("m1", "c1", 1)));
  const auto c = await(db->aiChatConversations().selectSingle({.where = Filter{"id = ?", {QString("c1")}}}));
  ASSERT_TRUE(c);
  // Absent columns come back as empty text, two empty optionals and two false flags.
  EXPECT_EQ(*c, (AiChatConversationRow{"c1", "u1", "", std::nullopt, std::nullopt, kNow, kNow, false, false}));
  const auto m = await(db->aiChatMessages().select());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].content, "");
  EXPECT_FALSE(m[0].isError);
  // A selectSingle with no match gives nullopt rather than throwing.
  EXPECT_EQ(await(db->aiChatConversations().selectSingle({.where = Filter{"id = ?", {QString("none")}}})), std::nullopt);
}

TEST(Db, LogIdsAreNeverReused) {
  TempDatabase temp;
  auto db = temp.open();
  auto& logs = db->localProxyLogEntries();
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(await(logs.insert(LocalProxyLogEntriesCompanion::insert(kNow, "GET", "/v1/models", "openai", "r"))), i);
  EXPECT_EQ(await(logs.deleteWhere({"id = ?", {qint64(3)}})), 1);
  // Deleting the highest id does not free it: the next insert gets 4, not 3.
  EXPECT_EQ(await(logs.insert(LocalProxyLogEntriesCompanion::insert(kNow, "GET", "/v1/models", "openai", "r"))), 4);
}

TEST(Db, UpdateWritesOnlyPresentSlots) {
  TempDatabase temp;
  auto db = temp.open();
  auto c = conversation("c1");
  c.title = "Plans";
  c.modelId = "gpt";
  await(db->aiChatConversations().insert(c));
  const QDateTime later = kNow.addSecs(60);
  // Only updatedAt is set in the companion, so title, modelId and createdAt keep their inserted
  // values; the call returns the number of rows changed.
  EXPECT_EQ(await(db->aiChatConversations().update({.updatedAt = later}, {"id = ?", {QString("c1")}})), 1);
  const auto rows = await(db->aiChatConversations().select());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Plans");
  EXPECT_EQ(rows[0].modelId, "gpt");
  EXPECT_EQ(rows[0].createdAt, kNow);
  EXPECT_EQ(rows[0].updatedAt, later);
}

TEST(Db, ProfileRowsKeepTheirStoredForms) {
  TempDatabase temp;
  auto db = temp.open();
  auto p = ProfileEntriesCompanion::insert("p1", ProfileType::local, true, "Home", kNow);
  // 90.7 seconds is stored as whole seconds: the column holds 90 and reads back as 90 s, with the
  // fraction dropped.
  p.updateInterval = std::chrono::microseconds(90'700'000);
  await(db->profileEntries().insert(p));
  const auto raw = await(db->customSelect("SELECT type, active, last_update, update_interval FROM profile_entries"));
  ASSERT_EQ(raw.size(), 1u);
  // The enumeration is stored by its name, the flag as 1 and the time as UTC ISO text with
  // milliseconds.
  EXPECT_EQ(raw[0].text("type"), "local");
  EXPECT_EQ(raw[0].integer("active"), 1);
  EXPECT_EQ(raw[0].text("last_update"), "2026-03-01T08:15:30.250Z");
  EXPECT_EQ(raw[0].integer("update_interval"), 90);
  const auto row = await(db->profileEntries().select());
  EXPECT_EQ(row[0].updateInterval, std::chrono::seconds(90));

  // A refused insert writes nothing.
  EXPECT_THROW(await(db->profileEntries().insert(p.copyWith(QString()))), InvalidDataError);
  EXPECT_EQ(await(db->profileEntries().count()), 1);
  // An unknown enumeration name fails the read.
  await(db->customStatement("UPDATE profile_entries SET type = 'bogus'"));
  // A stored name that matches no enumeration value fails the whole select with ReadError.
  EXPECT_THROW(await(db->profileEntries().select()), ReadError);
}

TEST(Db, SqliteConstraintsReachTheCaller) {
  TempDatabase temp;
  auto db = temp.open();
  await(db->aiChatConversations().insert(conversation("c1")));
  // Both the duplicate id and the pinned value 2 are rejected by SQLite, and the errors reach the
  // caller, leaving one row.
  EXPECT_THROW(await(db->aiChatConversations().insert(conversation("c1"))), std::exception);
  EXPECT_THROW(await(db->customStatement("UPDATE ai_chat_conversations SET pinned = 2")), std::exception);
  EXPECT_EQ(await(db->aiChatConversations().count()), 1);
}

TEST(Db, ForeignKeysAreNotEnforced) {
  TempDatabase temp;
  auto db = temp.open();
  await(db->aiChatConversations().insert(conversation("c1")));
  await(db->aiChatMessages().insert(message("m1", "c1", 1)));
  // A message may point at a conversation that does not exist, and deleting c1 leaves its message,
  // so both messages stay.
  await(db->aiChatMessages().insert(message("m2", "missing", 1)));
  await(db->aiChatConversations().deleteWhere({"id = ?", {QString("c1")}}));
  EXPECT_EQ(await(db->aiChatMessages().count()), 2);
}

TEST(Db, SelectsFilterOrderLimitAndAggregate) {
  TempDatabase temp;
  auto db = temp.open();
  await(db->aiChatConversations().insert(conversation("c1")));
  for (int s : {3, 1, 2}) await(db->aiChatMessages().insert(message(QString("m%1").arg(s), "c1", s)));
  await(db->aiChatMessages().insert(message("other", "c2", 9)));
  const Filter inC1{"conversation_id = ?", {QString("c1")}};
  // true on the order entry sorts descending, so with limit 2 the sequences 3 and 2 come back.
  const auto rows = await(db->aiChatMessages().select({.where = inC1, .orderBy = {{"sequence", true}}, .limit = 2}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "m3");
  EXPECT_EQ(rows[1].id, "m2");
  // max gives nullopt when no row matches; count over c1 is 3 because the c2 message is filtered
  // out.
  EXPECT_EQ(await(db->aiChatMessages().max("sequence", inC1)), 3);
  EXPECT_EQ(await(db->aiChatMessages().max("sequence", Filter{"conversation_id = ?", {QString("none")}})), std::nullopt);
  EXPECT_EQ(await(db->aiChatMessages().count(inC1)), 3);
  // Column names are checked, never spliced in unchecked.
  EXPECT_THROW(await(db->aiChatMessages().select({.orderBy = {{"sequence; DROP TABLE x"}}})), std::invalid_argument);
  // Bound text stays data.
  EXPECT_EQ(await(db->aiChatMessages().count(Filter{"id = ?", {QString("x' OR '1'='1")}})), 0);
}

TEST(Db, TransactionsCommitOrRollBackAndHoldOffOtherStatements) {
  TempDatabase temp;
  auto db = temp.open();
  auto watch = db->aiChatMessages().watch();
  // first waits for the initial run, so later deliveries can be counted from here.
  await(watch->first());
  const quint64 before = watch->deliveries();

  await(db->transaction([&](DbScope& tx) -> QCoro::Task<void> {
    co_await tx.aiChatConversations().insert(conversation("c1"));
    co_await tx.aiChatMessages().insert(message("m1", "c1", 1));
    co_await tx.aiChatMessages().insert(message("m2", "c1", 2));
  }));
  settle(*db);
  EXPECT_EQ(watch->rows().size(), 2u);
  EXPECT_EQ(watch->deliveries(), before + 1) << "one delivery after the commit, none inside";

  // A failing action rolls back; a statement issued from outside meanwhile runs after it and stays.
  QCoro::Task<qint64> outside;
  try {
    await(db->transaction([&](DbScope& tx) -> QCoro::Task<int> {
      co_await tx.aiChatMessages().insert(message("m3", "c1", 3));
      // Issued inside the action but on the Db itself, so it queues behind the transaction; it is
      // awaited only after the rollback.
      outside = db->aiChatMessages().insert(message("m4", "c1", 4));
      const auto seen = co_await tx.aiChatMessages().count();
      EXPECT_EQ(seen, 3) << "the outside insert waits for the transaction";
      throw std::runtime_error("stop");
    }));
    ADD_FAILURE() << "the failure should pass through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stop");
  }
  await(std::move(outside));
  const auto ids = await(db->aiChatMessages().select({.orderBy = {{"sequence"}}}));
  ASSERT_EQ(ids.size(), 3u);
  // m3 was rolled back and m4 ran afterwards, so by sequence the rows are m1, m2, m4.
  EXPECT_EQ(ids[2].id, "m4");
}

TEST(Db, WatchRerunsAfterNotifyingChangesOnly) {
  TempDatabase temp;
  auto db = temp.open();
  auto watch = db->aiChatConversations().watch({.orderBy = {{"id"}}});
  EXPECT_TRUE(await(watch->first()).empty());

  struct Step {
    const char* name;
    std::function<void()> change;
    bool delivers;
    size_t rows;
  };
  // Only accessor changes to this table that touch a row notify the watch. The delete of no row,
  // the raw statement and the insert into another table deliver nothing, so the raw c2 stays
  // unseen and rows stays at 1.
  const std::vector<Step> steps = {
      {"insert", [&] { await(db->aiChatConversations().insert(conversation("c1"))); }, true, 1},
      {"update", [&] { await(db->aiChatConversations().update({.title = "t"}, {"id = ?", {QString("c1")}})); }, true, 1},
      {"delete of no row", [&] { await(db->aiChatConversations().deleteWhere({"id = ?", {QString("none")}})); }, false, 1},
      {"raw statement", [&] { await(db->customStatement("INSERT INTO ai_chat_conversations (id, user_id, created_at, updated_at) VALUES ('c2', 'u', 'x', 'x')")); }, false, 1},
      {"other table", [&] { await(db->aiChatMessages().insert(message("m", "c1", 1))); }, false, 1},
      {"delete", [&] { await(db->aiChatConversations().deleteWhere({"id = ?", {QString("c1")}})); }, true, 1},
  };
  for (const auto& s : steps) {
    const quint64 before = watch->deliveries();
    s.change();
    settle(*db);
    EXPECT_EQ(watch->deliveries(), before + (s.delivers ? 1 : 0)) << s.name;
    EXPECT_EQ(watch->rows().size(), s.rows) << s.name;
  }
  // The last delivery holds c2, written raw with a created_at that is no date-time: a failed read.
  // It became visible through the delete's re-run, so that run failed and the watch stays open.
  EXPECT_TRUE(watch->error());
  // The raw delete does not notify; the insert of c3 does, and that re-run reads only c3 and
  // clears the error.
  await(db->customStatement("DELETE FROM ai_chat_conversations"));
  await(db->aiChatConversations().insert(conversation("c3")));
  settle(*db);
  EXPECT_FALSE(watch->error());
  ASSERT_EQ(watch->rows().size(), 1u);
  EXPECT_EQ(watch->rows()[0].id, "c3");
}

TEST(Db, WatchListenersGetCurrentRowsThenChanges) {
  TempDatabase temp;
  auto db = temp.open();
  await(db->aiChatConversations().insert(conversation("c1")));
  auto watch = db->aiChatConversations().watch();
  EXPECT_EQ(await(watch->first()).size(), 1u);
  QObject context;
  std::vector<size_t> seen;
  // A new listener is called at once with the current rows and again after each delivery, giving
  // sizes 1 then 2.
  watch->listen(&context, [&](const std::vector<AiChatConversationRow>& rows) { seen.push_back(rows.size()); });
  await(db->aiChatConversations().insert(conversation("c2")));
  settle(*db);
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2}));
}
