#pragma once
// Runs a blocking call (disk, D-Bus) on a worker pool and resumes the awaiting coroutine on
// the awaiting thread's event loop with the call's result or its exception.
//
// Pass a named callable: `auto job = [..] {..}; co_await callOnWorker(pool, std::move(job));`.
// GCC 12 miscompiles a lambda written inside a co_await expression (its captures are copied
// from the wrong address and destroyed twice).
#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vexmora {

class WorkerCallSignal : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void done();
};

template <typename F>
QCoro::Task<std::invoke_result_t<F>> callOnWorker(QThreadPool* pool, F fn) {
  using R = std::invoke_result_t<F>;
  struct Outcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
    bool finished = false;  // touched on the awaiting thread only
  };
  auto outcome = std::make_shared<Outcome>();
  // Lives in the awaiting thread; the frame keeps it until the result has been delivered.
  auto signal = std::make_unique<WorkerCallSignal>();
  WorkerCallSignal* target = signal.get();
  pool->start([outcome, target, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        outcome->value.emplace(fn());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        target,
        [outcome, target] {
          outcome->finished = true;
          Q_EMIT target->done();
        },
        Qt::QueuedConnection);
  });
  while (!outcome->finished) co_await qCoro(target, &WorkerCallSignal::done);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace vexmora
