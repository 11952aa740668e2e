#pragma once
// Async building blocks on top of QCoro:
//  - SharedTask<T>: one running operation whose result many callers await ("concurrent callers
//    share one pending result"); awaiting with a budget ends the wait, never the operation.
//  - AsyncMutex: "one at a time" for operations that await in their middle.
//  - delay(ms): an awaitable pause on the main loop.
//
// Signals are awaited with waitForSignal (core/async/signal_wait.h), not qCoro(): QCoro 0.8
// resumes through a queued connection that a second emission can reach after the awaiter is gone.
// Beware: QCoro 0.8's Task<T>::return_value moves from a non-const lvalue, so
// `co_return member_;` or `co_return *ptr;` empties the source. Return a local or a copy.
#include <QObject>
#include "core/async/signal_wait.h"
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vexmora {

class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

class SharedTaskCore : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  std::exception_ptr error;
 Q_SIGNALS:
  void finished();
};

template <typename T>
class SharedTask {
  struct State {
    SharedTaskCore core;
    std::optional<T> value;
  };

 public:
  SharedTask() = default;

  static SharedTask start(QCoro::Task<T>&& task) {
    SharedTask shared;
    shared.state_ = std::make_shared<State>();
    drive(std::move(task), shared.state_);
    return shared;
  }

  bool valid() const { return static_cast<bool>(state_); }
  bool isDone() const { return state_ && state_->core.done; }

  // Awaits the result; with a budget, throws TimeoutError when it runs out first.
  QCoro::Task<T> wait(std::optional<std::chrono::milliseconds> budget = std::nullopt) const {
    auto state = state_;
    if (!state->core.done) {
      if (budget) {
        const bool fired = co_await waitForSignal(&state->core, &SharedTaskCore::finished, *budget);
        if (!fired && !state->core.done) throw TimeoutError("timed out after " + std::to_string(budget->count()) + "ms");
      } else {
        co_await waitForSignal(&state->core, &SharedTaskCore::finished);
      }
    }
    if (state->core.error) std::rethrow_exception(state->core.error);
    T copy = *state->value;  // see the note on co_return at the top
    co_return copy;
  }

 private:
  static QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      state->value.emplace(co_await std::move(task));
    } catch (...) {
      state->core.error = std::current_exception();
    }
    state->core.done = true;
    Q_EMIT state->core.finished();
  }

  std::shared_ptr<State> state_;
};

template <>
class SharedTask<void> {
  struct State {
    SharedTaskCore core;
  };

 public:
  SharedTask() = default;
  static SharedTask start(QCoro::Task<void>&& task) {
    SharedTask shared;
    shared.state_ = std::make_shared<State>();
    drive(std::move(task), shared.state_);
    return shared;
  }
  bool valid() const { return static_cast<bool>(state_); }
  bool isDone() const { return state_ && state_->core.done; }
  QCoro::Task<void> wait(std::optional<std::chrono::milliseconds> budget = std::nullopt) const {
    auto state = state_;
    if (!state->core.done) {
      if (budget) {
        const bool fired = co_await waitForSignal(&state->core, &SharedTaskCore::finished, *budget);
        if (!fired && !state->core.done) throw TimeoutError("timed out after " + std::to_string(budget->count()) + "ms");
      } else {
        co_await waitForSignal(&state->core, &SharedTaskCore::finished);
      }
    }
    if (state->core.error) std::rethrow_exception(state->core.error);
  }

 private:
  static QCoro::Task<void> drive(QCoro::Task<void> task, std::shared_ptr<State> state) {
    try {
      co_await std::move(task);
    } catch (...) {
      state->core.error = std::current_exception();
    }
    state->core.done = true;
    Q_EMIT state->core.finished();
  }
  std::shared_ptr<State> state_;
};

class AsyncMutexCore : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void released();
};

// FIFO lock for coroutines on one thread. Usage: auto guard = co_await mutex.lock();
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) {
        m_->unlock();
        m_ = nullptr;
      }
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  QCoro::Task<Guard> lock() {
    if (!locked_ && waiters_ == 0) {
      locked_ = true;
      co_return Guard(this);
    }
    const quint64 ticket = nextTicket_++;
    ++waiters_;
    while (locked_ || ticket != serving_) co_await waitForSignal(&core_, &AsyncMutexCore::released);
    --waiters_;
    ++serving_;
    locked_ = true;
    co_return Guard(this);
  }

  bool isLocked() const { return locked_; }

 private:
  void unlock() {
    locked_ = false;
    Q_EMIT core_.released();
  }
  AsyncMutexCore core_;
  bool locked_ = false;
  int waiters_ = 0;
  quint64 nextTicket_ = 0;
  quint64 serving_ = 0;
};

inline QCoro::Task<void> delay(std::chrono::milliseconds ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(ms);
  co_await timer;
}

}  // namespace vexmora
