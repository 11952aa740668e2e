/*
 * Holds the non-template helpers of the step runner: turning an exception into text, and the
 * budgeted step whose failure is swallowed.
 */
#include "bootstrap/startup_runner.h"

#include <typeinfo>

namespace vexmora::bootstrap {

std::string describeException(const std::exception_ptr& error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError& e) {
    return std::string("TimeoutException: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

QCoro::Task<void> runSafeStep(std::string name, std::function<QCoro::Task<void>()> action, int budgetMs) {
  try {
    co_await runStep<void>(std::move(name), std::move(action), budgetMs);
  } catch (...) {
    // already logged by runStep
  }
}

}  // namespace vexmora::bootstrap
