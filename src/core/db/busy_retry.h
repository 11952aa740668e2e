#pragma once
// runWithSqliteBusyRetry: runs a unit of database work again while SQLite reports the file busy
// (another process holds it). Waits attempt x 40 ms between runs (40, 80, 120, 160, 200 ms), six
// runs at most; any other failure, or the sixth busy one, is passed on unchanged.
//
//   co_await runWithSqliteBusyRetry([&] { return db.transaction([&](DbScope& tx) -> QCoro::Task<void> {...}); });
#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <type_traits>

#include "core/async/shared_task.h"

namespace vexmora::db {

// The pause between runs; tests pass one that returns at once.
using BusyRetryWait = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

inline constexpr int kBusyRetryMaxRuns = 6;
inline constexpr std::chrono::milliseconds kBusyRetryStep{40};

// The failure's text form, lower-cased, holds "database is locked", "sqlite_busy" or "sqliteexception(5)".
bool isSqliteBusyFailure(const std::exception_ptr& failure);

template <typename Work>
auto runWithSqliteBusyRetry(Work work, BusyRetryWait wait = {}) -> decltype(work()) {
  using T = typename decltype(work())::value_type;
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await work();
        co_return;
      } else {
        co_return co_await work();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!isSqliteBusyFailure(failure) || attempt >= kBusyRetryMaxRuns) std::rethrow_exception(failure);
    const auto pause = kBusyRetryStep * attempt;
    if (wait) co_await wait(pause);
    else co_await delay(pause);
  }
}

}  // namespace vexmora::db
