/*
 * Shared fakes for the engine tests: DiagCapture under this namespace, and RecordingReporter.
 * RecordingReporter appends each bug report under a mutex, so reports made from any thread can be
 * read back after a run.
 */
#pragma once
#include "support/diag_capture.h"
// Diagnostics capture and a recording crash reporter for the engine tests.
#include <mutex>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.h"
#include "core/vex_mora/tool_config/tool_engine_ports.h"

namespace vexmora::tool_config::test {

using DiagCapture = vexmora::test::DiagCapture;

struct Report {
  std::string domain, error, operation;
};

class RecordingReporter : public ToolBugReporter {
 public:
  void report(std::string_view domain, std::string_view error, std::string_view operation) override {
    std::lock_guard lock(mutex_);
    reports_.push_back({std::string(domain), std::string(error), std::string(operation)});
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can inspect it while reports keep arriving.
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

}  // namespace vexmora::tool_config::test
