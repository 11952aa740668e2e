/*
 * Builds "[tag] message" lines and sends each one to a process-wide sink, or to stdout with a
 * newline when no sink is set. The sink lives in a function-local static guarded by its own mutex.
 */
#include "core/diagnostics/diagnostics.h"

#include <cstdio>
#include <mutex>

namespace vexmora {
namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
DiagnosticsSink& currentSink() {
  static DiagnosticsSink sink;
  return sink;
}
}  // namespace

void diag(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 3);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  // The sink is copied under the lock and called after the lock is released, so a sink may call
  // setDiagnosticsSink itself without deadlock.
  DiagnosticsSink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) {
    sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string maskSecret(std::string_view secret, size_t minLength, size_t tail) {
  // With the defaults, a 10-character secret ending in "ghij" gives "****ghij", and an 8-character
  // one gives "****".
  if (secret.size() <= minLength || secret.size() <= tail) return "****";
  return "****" + std::string(secret.substr(secret.size() - tail));
}

DiagnosticsSink setDiagnosticsSink(DiagnosticsSink sink) {
  std::lock_guard lock(sinkMutex());
  auto previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

}  // namespace vexmora
