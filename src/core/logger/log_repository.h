#pragma once
#include <QString>
#include <optional>
#include <string>

namespace vexmora::logging {

struct LogPathResolver {
  QString directory;
  QString appFile() const { return directory + "/app.log"; }
  QString coreFile() const { return directory + "/box.log"; }
};

// The single case of the log repository's failure union (an unexpected failure).
struct LogFailure {
  std::optional<std::string> error;
  std::optional<std::string> stackTrace;
  std::string toString() const {
    return "LogFailure.unexpected(error: " + error.value_or("null") + ", stackTrace: " + stackTrace.value_or("null") + ")";
  }
  bool operator==(const LogFailure&) const = default;
};

class LogRepositoryImpl {
 public:
  explicit LogRepositoryImpl(LogPathResolver paths) : paths_(std::move(paths)) {}
  // Creates the folder, then empties (or creates) box.log and app.log.
  std::optional<LogFailure> init();
  const LogPathResolver& paths() const { return paths_; }

 private:
  LogPathResolver paths_;
};

}  // namespace vexmora::logging
