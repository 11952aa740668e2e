/*
 * Tests the gateway's request log store. It covers a body-clipping helper, a store that refuses
 * writes until bound to a database and stays with its first database, a newest-first in-memory
 * mirror that emits entriesChanged, and trimming to the newest 3000 rows. Each fixture test opens
 * a fresh database in its own temporary folder. Rows are checked through the database's count
 * query, separately from the store's mirrored entries and the captured diagnostics. Writes go
 * through addEntry, which the test awaits, or add, which does not throw and reports failures only
 * as diagnostic lines, so mirrored entries are awaited by spinning the event loop.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "support/async_test.h"
#include "core/db/db.h"
#include "core/db/local_proxy_log_queries.h"
#include "core/vex_mora/local_proxy/local_proxy_log_store.h"
#include "support/diag_capture.h"
#include "local_state_fixture.h"

namespace vexmora::test {
namespace {

using local_proxy::LocalProxyLogEntry;
using local_proxy::LocalProxyLogStore;
using local_proxy::LocalProxyLogStoreStateError;

// Every entry time is an offset in seconds from this one instant, so tests reason about order and
// eviction by the seconds added.
const QDateTime kBase = QDateTime::fromMSecsSinceEpoch(1772352000000);  // local time

// Tests vary `second` to fix the order by timestamp and `path` to tell entries apart; method,
// provider and route id never change.
LocalProxyLogEntry entry(int second, std::string path = "/v1/chat/completions") {
  LocalProxyLogEntry e;
  e.timestamp = kBase.addSecs(second);
  e.method = "POST";
  e.path = std::move(path);
  e.provider = "openai";
  e.routeId = "12";
  return e;
}

class LogStoreTest : public ::testing::Test {
 protected:
  // Both callbacks hand the database the same temporary folder's path, so two QTemporaryDir
  // objects give two separate databases, as TheStoreStaysWithItsFirstDatabase needs.
  std::shared_ptr<db::Db> openDb(const QTemporaryDir& folder) {
    const QString path = folder.path();
    return std::make_shared<db::Db>(db::DbOptions{[path] { return path; }, [path] { return path; }, std::nullopt});
  }
  // Counts rows in the database itself, independent of what the store's mirror shows.
  qint64 rowCount(db::Db& d) { return run(d.localProxyLogEntries().count()); }

  QTemporaryDir dir;
  // Declared after dir, so dir exists before its path is taken here.
  std::shared_ptr<db::Db> database = openDb(dir);
  DiagCapture diags;
};

// Cases: empty text gives no body at all, 20000 characters pass unchanged, and 20001 are cut to
// 20000 followed by a marker on its own line.
TEST(LogStoreClipBody, CutsLongBodiesAtTwentyThousandCharacters) {
  std::string wide;
  // Each "é" is two bytes in UTF-8, so 20001 of them are 40002 bytes; the expected clip keeps
  // 40000 bytes, exactly 20000 characters, which shows the limit counts characters.
  for (int i = 0; i < 20001; ++i) wide += "é";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> clipped;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"short", "{\"a\":1}", "{\"a\":1}"},
      {"exactly the limit", std::string(20000, 'a'), std::string(20000, 'a')},
      {"one over", std::string(20001, 'a'), std::string(20000, 'a') + "\n…(truncated)"},
      {"counted in characters, not bytes", wide, wide.substr(0, 40000) + "\n…(truncated)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalProxyLogStore::clipBody(c.text), c.clipped) << c.name;
}

// Before init, awaited writes throw a state error that names the method called, while add only
// logs that same message.
TEST_F(LogStoreTest, NothingIsWrittenBeforeTheStoreIsBound) {
  LocalProxyLogStore store;
  try {
    run(store.addEntry(entry(1)));
    ADD_FAILURE() << "add before init";
  } catch (const LocalProxyLogStoreStateError& e) {
    EXPECT_STREQ(e.what(), "LocalProxyLogStore.init(db) must be called before add()");
  }
  try {
    run(store.clear());
    ADD_FAILURE() << "clear before init";
  } catch (const LocalProxyLogStoreStateError& e) {
    EXPECT_STREQ(e.what(), "LocalProxyLogStore.init(db) must be called before clear()");
  }
  store.add(entry(2));  // the server's hand-off does not raise
  EXPECT_TRUE(diags.has("[LocalProxyLogStore] add failed: LocalProxyLogStore.init(db) must be called before add()"))
      << diags.joined();
  // A null database throws and leaves the store unbound, and nothing reaches the real database.
  EXPECT_THROW(run(store.init(nullptr)), LocalProxyLogStoreStateError);
  EXPECT_FALSE(store.isBound());
  EXPECT_EQ(rowCount(*database), 0);

  run(store.init(database));
  EXPECT_TRUE(store.isBound()) << "a failed bind can be tried again";
}

TEST_F(LogStoreTest, EntriesAreStoredAndMirroredNewestFirst) {
  LocalProxyLogStore store;
  QSignalSpy changes(&store, &LocalProxyLogStore::entriesChanged);
  // Both binds are started before either is awaited, so the second begins while the first is still
  // pending; both must complete cleanly.
  auto first = store.init(database);
  auto second = store.init(database);
  run(std::move(first));
  run(std::move(second));
  ASSERT_TRUE(store.isBound());

  // Every optional field is filled, so the equality check below covers each field the mirror
  // carries.
  LocalProxyLogEntry full = entry(5);
  full.model = "gpt-4o";
  full.statusCode = 200;
  full.latencyMs = 1234;
  full.promptTokens = 11;
  full.completionTokens = 22;
  full.requestBody = R"({"model":"gpt-4o"})";
  full.responseBody = "data: [DONE]";
  LocalProxyLogEntry failed = entry(9, "/v1/messages");
  failed.error = "Upstream timed out";
  failed.promptTokens = 0;
  failed.completionTokens = 0;

  run(store.addEntry(full));
  store.add(failed);
  // add is not awaited, so the test spins until both entries appear in the mirror.
  ASSERT_TRUE(eventually([&] { return store.entries().size() == 2; }));
  // failed has the later timestamp (second 9 against 5), so it comes first.
  EXPECT_EQ(store.entries(), (std::vector<LocalProxyLogEntry>{failed, full}));
  // At least one change signal per entry; extra signals are allowed.
  EXPECT_GE(changes.count(), 2);
  EXPECT_EQ(rowCount(*database), 2);
  EXPECT_TRUE(diags.lines().empty()) << diags.joined();

  const int before = changes.count();
  run(store.clear());
  // The mirror update after clear is signalled rather than awaited, so the test waits for a signal
  // newer than `before` before checking it.
  ASSERT_TRUE(eventually([&] { return changes.count() > before; }));
  EXPECT_TRUE(store.entries().empty());
  EXPECT_EQ(rowCount(*database), 0);
}

TEST_F(LogStoreTest, TheStoreStaysWithItsFirstDatabase) {
  LocalProxyLogStore store;
  run(store.init(database));
  run(store.init(database));
  EXPECT_TRUE(diags.lines().empty()) << "the same database again is silent";

  QTemporaryDir otherDir;
  auto other = openDb(otherDir);
  // A different database is logged and ignored; the write below still lands in the first one.
  run(store.init(other));
  EXPECT_TRUE(diags.has("[LocalProxyLogStore] init ignored: already bound to an existing Db instance"));
  run(store.addEntry(entry(1)));
  EXPECT_EQ(rowCount(*database), 1);
  EXPECT_EQ(rowCount(*other), 0);
}

// Seeds exactly the limit, rows at seconds 0 to 2999, so one more add must evict the single oldest
// row.
TEST_F(LogStoreTest, TheNewestThreeThousandEntriesAreKept) {
  // Seeded in one transaction; the store's own adds are one row each.
  auto seed = [](db::DbScope& tx) -> QCoro::Task<void> {
    for (int i = 0; i < 3000; ++i) {
      auto row = db::LocalProxyLogEntriesCompanion::insert(kBase.addSecs(i), "POST", "/seeded", "openai", "12");
      co_await tx.localProxyLogEntries().insert(std::move(row));
    }
  };
  run(database->transaction(seed));

  LocalProxyLogStore store;
  run(store.init(database));
  ASSERT_TRUE(eventually([&] { return store.entries().size() == 3000; }));
  // back() is the oldest row, second 0, which is kBase itself.
  EXPECT_EQ(store.entries().back().timestamp, kBase);

  // Second 5000 is later than every seeded row, so this entry becomes the newest.
  run(store.addEntry(entry(5000, "/newest")));
  // The 3001st row exceeds the limit, so one row is removed and the count stays at 3000.
  EXPECT_EQ(rowCount(*database), 3000);
  const auto oldest = run(database->localProxyLogEntries().count(db::Filter{"timestamp = ?", {db::stored::dateTimeToSql(kBase)}}));
  EXPECT_EQ(oldest, 0) << "the oldest by timestamp is gone";
  ASSERT_TRUE(eventually([&] { return !store.entries().empty() && store.entries().front().path == "/newest"; }));
  EXPECT_EQ(store.entries().size(), 3000u);
  // The oldest mirrored entry is now second 1, formerly the second-oldest.
  EXPECT_EQ(store.entries().back().timestamp, kBase.addSecs(1));
}

// The container supplies the test database through the provider override; the start-up step binds
// the process-wide store, and the store read from its provider is that bound instance.
TEST_F(LogStoreTest, TheProcessStoreIsBoundByItsProviderAndTheStartUpStep) {
  StateContainer container({overrideWithValue<db::Db>(db::dbProvider, database)});
  run(local_proxy::initLocalProxyLogStore(container));
  auto store = container.read(local_proxy::localProxyLogStoreProvider);
  EXPECT_TRUE(store->isBound());
  run(store->addEntry(entry(1)));
  ASSERT_TRUE(eventually([&] { return store->entries().size() == 1; }));
  EXPECT_TRUE(diags.lines().empty()) << diags.joined();
}

}  // namespace
}  // namespace vexmora::test
