/*
 * Tests runWithSqliteBusyRetry, which re-runs a task factory while its failures look like SQLite
 * busy errors, waiting through an injected BusyRetryWait between runs. Recorder stands in for the
 * wait, recording each requested delay instead of sleeping. This lets the cases check run counts,
 * delays, and that the final failure is rethrown as the same object. The last test holds a real
 * exclusive lock on a second connection and releases it during a wait.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Exception.h>

#include "core/db/db.h"
#include "db_fixture.h"

using namespace vexmora::db;
using vexmora::db::test::await;
using vexmora::db::test::TempDatabase;
using std::chrono::milliseconds;

namespace {

struct Recorder {
  std::vector<milliseconds> waits;
  std::function<void(int)> onWait;
  // The returned wait captures this, so the Recorder must outlive the retry run; onWait receives
  // the number of waits so far.
  BusyRetryWait wait() {
    return [this](milliseconds ms) -> QCoro::Task<void> {
      waits.push_back(ms);
      if (onWait) onWait(static_cast<int>(waits.size()));
      co_return;
    };
  }
};

// Delays grow by 40 ms per retry and stop after five, so a task that is busy six times runs six
// times and then fails.
const std::vector<milliseconds> kAllWaits = {milliseconds(40), milliseconds(80), milliseconds(120), milliseconds(160),
                                             milliseconds(200)};

}  // namespace

TEST(BusyRetry, RetriesOnlyBusyFailuresWithGrowingWaits) {
  struct Case {
    const char* name;
    std::vector<std::exception_ptr> failures;  // one per run before success
    int runs;
    std::vector<milliseconds> waits;
    bool succeeds;
  };
  // Busy failures are plain runtime_errors recognised by their text, in any letter case, as the
  // first case shows.
  auto busy = [](const char* text) { return std::make_exception_ptr(std::runtime_error(text)); };
  const std::vector<Case> cases = {
      {"five busy texts in capitals, then success",
       {busy("DATABASE IS LOCKED"), busy("SQLITE_BUSY"), busy("SqliteException(5): x"), busy("database is locked"),
        busy("Database Is Locked (code 5)")},
       6, kAllWaits, true},
      {"six busy failures", std::vector<std::exception_ptr>(6, busy("database is locked")), 6, kAllWaits, false},
      {"a constraint failure", {busy("UNIQUE constraint failed: t.id")}, 1, {}, false},
      {"busy, then another failure", {busy("sqlite_busy"), busy("disk I/O error")}, 2, {milliseconds(40)}, false},
      {"no failure", {}, 1, {}, true},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    int runs = 0;
    std::exception_ptr last;
    try {
      const int result = await(runWithSqliteBusyRetry(
          [&]() -> QCoro::Task<int> {
            // Run n throws failures[n]; once the list is used up, the task returns 42.
            const int run = runs++;
            if (run < static_cast<int>(c.failures.size())) {
              last = c.failures[static_cast<size_t>(run)];
              std::rethrow_exception(last);
            }
            co_return 42;
          },
          recorder.wait()));
      EXPECT_TRUE(c.succeeds) << c.name;
      EXPECT_EQ(result, 42) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.succeeds) << c.name;
      // The very failure of the last run, not a copy or a wrapper.
      try {
        std::rethrow_exception(last);
      } catch (const std::runtime_error& original) {
        // The same address means the retry rethrew the last run's exception itself.
        EXPECT_EQ(&e, &original) << c.name;
      }
    }
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(recorder.waits, c.waits) << c.name;
  }
}

TEST(BusyRetry, RecognisesSqliteBusyErrors) {
  // SQLite result code 5 counts as busy and 19 does not; a thrown value that is no exception is
  // not busy either.
  EXPECT_TRUE(isSqliteBusyFailure(std::make_exception_ptr(SQLite::Exception("busy", 5))));
  EXPECT_FALSE(isSqliteBusyFailure(std::make_exception_ptr(SQLite::Exception("constraint", 19))));
  EXPECT_FALSE(isSqliteBusyFailure(std::make_exception_ptr(42)));
}

TEST(BusyRetry, WaitsOutAnotherConnectionsLock) {
  TempDatabase temp;
  auto db = temp.open();
  await(db->aiChatConversations().count());  // the file exists at the current version
  auto other = temp.raw();
  other.exec("BEGIN EXCLUSIVE");
  Recorder recorder;
  // The lock is released on the second wait, so the third run commits: three runs, with waits of
  // 40 and 80 ms.
  recorder.onWait = [&](int n) {
    if (n == 2) other.exec("COMMIT");
  };
  const QDateTime now = QDateTime::currentDateTimeUtc();
  int runs = 0;
  await(runWithSqliteBusyRetry(
      [&] {
        ++runs;
        return db->transaction([&](DbScope& tx) -> QCoro::Task<void> {
          co_await tx.aiChatConversations().insert(AiChatConversationsCompanion::insert("c1", "u", now, now));
        });
      },
      recorder.wait()));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(recorder.waits, (std::vector<milliseconds>{milliseconds(40), milliseconds(80)}));
  EXPECT_EQ(await(db->aiChatConversations().count()), 1);
}
