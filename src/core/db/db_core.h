#pragma once
// The machinery behind Db: the worker thread that owns the connection, the queue of jobs, the
// gate that keeps statements out of another caller's transaction, and the registry of watch
// queries. Callers use Db (core/db/db.h); this header is for its templates.
#include <QObject>
#include <QString>

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/async/shared_task.h"
#include "core/db/connection.h"
#include "core/db/schema.h"

namespace vexmora::db {

class WatchBase;

struct DbOptions {
  // Folder of db.sqlite; empty means the platform has none. Default: AppDirectories::getDatabaseDirectory.
  std::function<QString()> databaseDirectory{};
  // SQLite's folder for temporary files. Default: the platform's temporary folder.
  std::function<QString()> temporaryDirectory{};
  // Default: appMigration().
  std::optional<MigrationStrategy> migration{};
};

namespace detail {

class DbCore {
 public:
  explicit DbCore(DbOptions options);
  ~DbCore();
  DbCore(const DbCore&) = delete;
  DbCore& operator=(const DbCore&) = delete;

  // Queues `work` for the worker (which opens the file first, once); `done` then runs on the
  // thread that created this core, in the order the jobs were queued.
  void post(std::function<void(Connection&)> work, std::function<void()> done);
  // Ends the worker after the queued jobs; later jobs fail.
  void shutdown();

  // Held by a running transaction; statements from outside it pass through it first.
  AsyncMutex& transactionGate() { return gate_; }

  void addWatch(const std::shared_ptr<WatchBase>& watch);
  // A committed change through a table handle: the watch queries reading these tables run again.
  void notify(const std::set<QString>& tables);

  const MigrationStrategy& migration() const { return migration_; }

 private:
  struct Job {
    std::function<void(Connection&)> work;
    std::function<void()> done;
  };

  void workerLoop();

  DbOptions options_;
  MigrationStrategy migration_;
  QObject context_;  // lives on the creating thread; completions are delivered through it
  AsyncMutex gate_;
  std::vector<std::weak_ptr<WatchBase>> watches_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread worker_;
};

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct JobState {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  bool done = false;
  std::coroutine_handle<> waiter;
};

// Holds a plain pointer: the awaiting frame keeps the state alive, and GCC 12 may destroy a
// co_await operand's members twice.
template <typename T>
struct JobAwaiter {
  JobState<T>* state;
  bool await_ready() const noexcept { return state->done; }
  void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
  void await_resume() const noexcept {}
};

// Queues `work` and returns the state its completion fills in. A plain function: GCC 12 gets
// the lifetimes of capturing lambdas inside coroutines wrong.
template <typename T>
std::shared_ptr<JobState<T>> postJob(DbCore& core, std::function<T(Connection&)> work) {
  auto state = std::make_shared<JobState<T>>();
  core.post(
      [state, work = std::move(work)](Connection& c) {
        try {
          if constexpr (std::is_void_v<T>) {
            work(c);
            state->value.emplace();
          } else {
            state->value.emplace(work(c));
          }
        } catch (...) {
          state->error = std::current_exception();
        }
      },
      [state] {
        state->done = true;
        if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
      });
  return state;
}

// Runs `work` on the worker and resumes the caller on its own thread with the result. Outside a
// transaction the job first waits for a running transaction to end.
template <typename T>
QCoro::Task<T> runJob(std::shared_ptr<DbCore> core, bool insideTransaction, std::function<T(Connection&)> work) {
  std::shared_ptr<JobState<T>> state;
  if (insideTransaction) {
    state = postJob<T>(*core, std::move(work));
  } else {
    auto gate = co_await core->transactionGate().lock();
    state = postJob<T>(*core, std::move(work));
  }  // the gate opens only after the job is queued, so a waiting transaction starts behind it
  co_await JobAwaiter<T>{state.get()};
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

}  // namespace detail
}  // namespace vexmora::db
