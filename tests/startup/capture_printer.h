/*
 * Log printer for tests that keeps a copy of every record it is handed, behind a mutex. records()
 * returns a copy taken under the lock, so callers, and messages(), iterate without holding it.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/logger/logger.h"

namespace vexmora::test {

// Records every log record that reaches it.
class CapturePrinter : public logging::LogPrinter {
 public:
  void onLog(const logging::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<logging::LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logging::LogRecord> records_;
};

}  // namespace vexmora::test
