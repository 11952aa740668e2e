#pragma once
// Runs a coroutine to completion on the test's event loop. QCoro 0.8's waitFor never returns
// when the task throws, so the exception is carried out by hand.
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace vexmora::test {

template <typename T>
T run(QCoro::Task<T>&& task) {
  auto guarded = [](QCoro::Task<T> t, std::exception_ptr* error) -> QCoro::Task<std::optional<T>> {
    try {
      co_return std::optional<T>(co_await std::move(t));
    } catch (...) {
      *error = std::current_exception();
    }
    co_return std::nullopt;
  };
  std::exception_ptr error;
  std::optional<T> value = QCoro::waitFor(guarded(std::move(task), &error));
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void run(QCoro::Task<void>&& task) {
  auto guarded = [](QCoro::Task<void> t, std::exception_ptr* error) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      *error = std::current_exception();
    }
  };
  std::exception_ptr error;
  QCoro::waitFor(guarded(std::move(task), &error));
  if (error) std::rethrow_exception(error);
}

}  // namespace vexmora::test

namespace vexmora::test {

// The same as run(); reads better where a test awaits a step in the middle.
template <typename T>
T sync(QCoro::Task<T>&& task) {
  return run(std::move(task));
}
inline void sync(QCoro::Task<void>&& task) { run(std::move(task)); }

// Runs a task to its end and hands back its failure (none when it succeeded).
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task) {
  try {
    run(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace vexmora::test
