#pragma once
// Shared helpers of the identity tests: captured log records and diagnostics, an event-loop
// wait that ends as soon as its condition holds.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.h"
#include "core/logger/logger.h"
#include "support/async_test.h"
#include "support/diag_capture.h"

namespace vexmora::test {

class RecordingPrinter : public logging::LogPrinter {
 public:
  void onLog(const logging::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  bool has(logging::Level level, const std::string& logger, const std::string& message) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
      if (r.level == level && r.loggerName == logger && r.message == message) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logging::LogRecord> records_;
};

using DiagnosticsCapture = DiagCapture;

// Runs a task that may fail and hands back its failure (none on success).
template <typename T>
std::exception_ptr runForFailure(QCoro::Task<T>&& task) {
  return failureOf(std::move(task));
}
inline std::string failureText(const std::exception_ptr& error) {
  if (!error) return "<no failure>";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<unknown>";
  }
}

// Runs the event loop until `done` holds or a generous cap passes; returns `done()`.
inline bool processEventsUntil(const std::function<bool()>& done, int capMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < capMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

}  // namespace vexmora::test
