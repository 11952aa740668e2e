/*
 * Tests the local proxy log queries against a temporary database: inserting, trimming to the
 * newest 3000 rows, clearing, and a watch that lists rows newest first. Helpers build rows at
 * whole-second offsets from kStart and await each asynchronous call. settle runs a trivial query
 * before watch state is read, so assertions see the watch only after another round trip through
 * the database.
 */
#include <gtest/gtest.h>

#include "core/db/local_proxy_log_queries.h"
#include "db_fixture.h"

using namespace vexmora::db;
using vexmora::db::test::await;
using vexmora::db::test::TempDatabase;
using vexmora::db::test::utc;

namespace {

const QDateTime kStart = utc("2026-03-01T00:00:00.000Z");

// Every row gets the same method, provider and route and status 200, and model is left unset,
// which the watch test relies on when it expects no model.
LocalProxyLogEntriesCompanion entry(const QDateTime& at, const QString& path = "/v1/chat/completions") {
  auto e = LocalProxyLogEntriesCompanion::insert(at, "POST", path, "openai", "route-1");
  e.statusCode = 200;
  return e;
}

// `count` rows, one second apart from kStart, in one transaction.
void fill(Db& db, int count, int firstSecond = 0) {
  // firstSecond shifts the range, so fill(db, 3000, 10) writes rows at seconds 10 through 3009.
  await(db.transaction([&](DbScope& tx) -> QCoro::Task<void> {
    for (int i = 0; i < count; ++i) co_await tx.localProxyLogEntries().insert(entry(kStart.addSecs(firstSecond + i)));
  }));
}

qint64 rowCount(Db& db) { return await(db.localProxyLogEntries().count()); }
// Awaiting a throwaway query after a write gives the database one more round trip before the tests
// inspect watch rows or delivery counts.
void settle(Db& db) { await(db.customSelect("SELECT 1")); }

}  // namespace

TEST(LocalProxyLogQueries, InsertThenTrimKeepsTheNewest3000) {
  TempDatabase temp;
  auto db = temp.open();
  fill(*db, 3000, 10);
  auto watch = watchLocalProxyLogs(*db);
  await(watch->first());

  // With 3000 rows at seconds 10 to 3009, this row at second 5000 makes 3001 rows and must sort
  // first in the watch.
  const qint64 id = await(insertLocalProxyLog(*db, entry(kStart.addSecs(5000), "/newest")));
  settle(*db);
  EXPECT_EQ(rowCount(*db), 3001);
  ASSERT_EQ(watch->rows().size(), 3000u) << "the watch is bounded even before the trim";
  EXPECT_EQ(watch->rows().front().id, id);
  EXPECT_EQ(watch->rows().front().path, "/newest");

  const quint64 deliveries = watch->deliveries();
  // Trimming 3001 rows down to 3000 removes only the oldest, at second 10, so the oldest left is
  // at second 11.
  await(trimLocalProxyLogs(*db));
  settle(*db);
  EXPECT_EQ(watch->deliveries(), deliveries) << "a raw statement notifies nobody";
  EXPECT_EQ(rowCount(*db), 3000);
  const auto oldest = await(db->localProxyLogEntries().select({.orderBy = {{"timestamp"}}, .limit = 1}));
  EXPECT_EQ(oldest[0].timestamp, kStart.addSecs(11)) << "the oldest row is gone";
}

TEST(LocalProxyLogQueries, TrimBreaksTimestampTiesById) {
  TempDatabase temp;
  auto db = temp.open();
  // Both rows share second 0, and 2999 more at seconds 1 to 2999 make 3001, so the trim removes
  // exactly one of the tied pair and must choose the lower id.
  const qint64 lower = await(insertLocalProxyLog(*db, entry(kStart, "/lower")));
  const qint64 higher = await(insertLocalProxyLog(*db, entry(kStart, "/higher")));
  fill(*db, 2999, 1);
  await(trimLocalProxyLogs(*db));
  EXPECT_EQ(rowCount(*db), 3000);
  EXPECT_EQ(await(db->localProxyLogEntries().count(Filter{"id = ?", {lower}})), 0);
  EXPECT_EQ(await(db->localProxyLogEntries().count(Filter{"id = ?", {higher}})), 1);
}

TEST(LocalProxyLogQueries, TrimOfASmallTableDeletesNothing) {
  TempDatabase temp;
  auto db = temp.open();
  fill(*db, 10);
  // Ten rows are under the 3000 limit, so the trim must leave all of them.
  await(trimLocalProxyLogs(*db));
  EXPECT_EQ(rowCount(*db), 10);
}

TEST(LocalProxyLogQueries, WatchSeesInsertsNewestFirstAndClears) {
  TempDatabase temp;
  auto db = temp.open();
  auto watch = watchLocalProxyLogs(*db);
  EXPECT_TRUE(await(watch->first()).empty());

  // Inserted at seconds 1, 3, 2 so the watch order c, b, a can only come from timestamps, not from
  // insertion order or ids.
  await(insertLocalProxyLog(*db, entry(kStart.addSecs(1), "/a")));
  await(insertLocalProxyLog(*db, entry(kStart.addSecs(3), "/c")));
  await(insertLocalProxyLog(*db, entry(kStart.addSecs(2), "/b")));
  settle(*db);
  ASSERT_EQ(watch->rows().size(), 3u);
  EXPECT_EQ(watch->rows()[0].path, "/c");
  EXPECT_EQ(watch->rows()[1].path, "/b");
  EXPECT_EQ(watch->rows()[2].path, "/a");
  EXPECT_EQ(watch->rows()[0].statusCode, 200);
  EXPECT_EQ(watch->rows()[0].model, std::nullopt);

  await(clearLocalProxyLogs(*db));
  settle(*db);
  EXPECT_TRUE(watch->rows().empty());
  const quint64 deliveries = watch->deliveries();
  // A second clear of an already empty table tests that the watch gets no delivery when nothing
  // changed.
  await(clearLocalProxyLogs(*db));
  settle(*db);
  EXPECT_EQ(watch->deliveries(), deliveries) << "clearing an empty table delivers nothing new";
}

TEST(LocalProxyLogQueries, InsertWithoutPathWritesNothing) {
  TempDatabase temp;
  auto db = temp.open();
  auto e = entry(kStart);
  e.path = Slot<QString>::absent();
  try {
    await(insertLocalProxyLog(*db, e));
    FAIL();
  } catch (const InvalidDataError& error) {
    EXPECT_NE(std::string(error.what()).find("• path: This value was required, but isn't present\n"), std::string::npos);
  }
  // Zero rows shows the failed insert left nothing behind.
  EXPECT_EQ(rowCount(*db), 0);
}

TEST(LocalProxyLogQueries, LocalTimestampsRoundTripAsTheSameInstant) {
  TempDatabase temp;
  auto db = temp.open();
  // At +8 hours the stored text keeps this wall clock and offset, and reading it back gives the
  // same instant, 16:15:30.250 minus 8 hours being 08:15:30.250 UTC, as local time.
  const QDateTime local(QDate(2026, 3, 1), QTime(16, 15, 30, 250), Qt::OffsetFromUTC, 8 * 3600);
  await(insertLocalProxyLog(*db, entry(local)));
  const auto stored = await(db->customSelect("SELECT timestamp FROM local_proxy_log_entries"));
  EXPECT_EQ(stored[0].text("timestamp"), "2026-03-01T16:15:30.250 +08:00");
  const auto rows = await(db->localProxyLogEntries().select());
  EXPECT_EQ(rows[0].timestamp.toMSecsSinceEpoch(), utc("2026-03-01T08:15:30.250Z").toMSecsSinceEpoch());
  EXPECT_EQ(rows[0].timestamp.timeSpec(), Qt::LocalTime);
}
