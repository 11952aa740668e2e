/*
 * Swaps in a diagnostics sink that stores every line for as long as the object lives, and puts the
 * earlier sink back in the destructor. Captures therefore nest when destroyed in reverse order.
 */
#pragma once
// Collects the component diagnostics ("[Tag] message" lines) written while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.h"

namespace vexmora::test {

class DiagCapture {
 public:
  DiagCapture() {
    // The sink captures this, which is why copying and assignment are deleted.
    previous_ = setDiagnosticsSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~DiagCapture() { setDiagnosticsSink(previous_); }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // has needs an exact line, while contains accepts any line that holds the text.
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool contains(const std::string& part) const {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string joined() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  DiagnosticsSink previous_;
};

}  // namespace vexmora::test
