#pragma once
// Runs one named start-up step: timed, logged on "bootstrap", optionally under a budget.
#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/async/shared_task.h"
#include "core/logger/logger.h"

namespace vexmora::bootstrap {

std::string describeException(const std::exception_ptr& error);

// `_init`: logs "initializing [name]", runs the action (at most `budgetMs` when given; running
// out counts as a failure), logs the elapsed time or the failure, and rethrows a failure.
template <typename T>
QCoro::Task<T> runStep(std::string name, std::function<QCoro::Task<T>()> action,
                       std::optional<int> budgetMs = std::nullopt) {
  const auto& log = logging::Logger::bootstrap();
  const auto started = std::chrono::steady_clock::now();
  log.info("initializing [" + name + "]");
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      auto shared = SharedTask<void>::start(action());
      if (budgetMs)
        co_await shared.wait(std::chrono::milliseconds(*budgetMs));
      else
        co_await shared.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      log.debug("[" + name + "] initialized in " + std::to_string(ms.count()) + "ms");
      co_return;
    }
  } else {
    std::optional<T> value;
    try {
      auto shared = SharedTask<T>::start(action());
      if (budgetMs)
        value.emplace(co_await shared.wait(std::chrono::milliseconds(*budgetMs)));
      else
        value.emplace(co_await shared.wait());
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      log.debug("[" + name + "] initialized in " + std::to_string(ms.count()) + "ms");
      co_return std::move(*value);
    }
  }
  log.error("[" + name + "] error initializing", describeException(failure), std::nullopt);
  std::rethrow_exception(failure);
}

// `_safeInit`: the same under a budget, but a failure or time-out only ends the wait.
QCoro::Task<void> runSafeStep(std::string name, std::function<QCoro::Task<void>()> action, int budgetMs);

}  // namespace vexmora::bootstrap
