#pragma once
// The app's logging facility: named loggers under one root that holds the minimum level and
// the root printer. Printers produce the console and app.log line forms; spdlog sinks do the
// actual output. Component diagnostics do not come through here (see core/diagnostics).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QDateTime>

namespace vexmora::logging {

enum class Level : int { All = 0, Debug = 2, Info = 4, Warning = 8, Error = 16, Off = 100 };

std::string_view levelName(Level level);  // "All", "Debug", "Info", ...

struct LogRecord {
  Level level = Level::Info;
  std::string message;
  std::string loggerName;
  QDateTime time;  // local wall-clock time, microseconds kept in `micros`
  int micros = 0;  // 0..999 beyond the milliseconds
  std::uint64_t sequenceNumber = 0;
  std::optional<std::string> error;
  std::optional<std::string> stackTrace;
};

class LogPrinter {
 public:
  virtual ~LogPrinter() = default;
  virtual void onLog(const LogRecord& record) = 0;
};

// The root of every logger: minimum level and the single root printer.
class LogRoot {
 public:
  static void setPrinter(std::shared_ptr<LogPrinter> printer);
  static std::shared_ptr<LogPrinter> printer();
  static void setMinimumLevel(Level level);
  static Level minimumLevel();
  static void dispatch(LogRecord record);
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(Level level, std::string_view message, std::optional<std::string> error = std::nullopt,
           std::optional<std::string> stackTrace = std::nullopt) const;
  void debug(std::string_view m) const { log(Level::Debug, m); }
  void info(std::string_view m) const { log(Level::Info, m); }
  void warning(std::string_view m, std::optional<std::string> e = std::nullopt,
               std::optional<std::string> st = std::nullopt) const {
    log(Level::Warning, m, std::move(e), std::move(st));
  }
  void error(std::string_view m, std::optional<std::string> e = std::nullopt,
             std::optional<std::string> st = std::nullopt) const {
    log(Level::Error, m, std::move(e), std::move(st));
  }

  // Process-wide registry; created on first use.
  static const Logger& named(const std::string& name);
  static const Logger& app() { return named("app"); }
  static const Logger& bootstrap() { return named("bootstrap"); }

  static void logUiToolkitError(std::string_view error, std::optional<std::string> stackTrace,
                                bool silent = false);
  static bool logPlatformDispatcherError(std::string_view error, std::optional<std::string> stackTrace);

 private:
  std::string name_;
};

// Mixins: the logger is named after the class (generic arguments included where the class
// has them, e.g. "PreferencesEntry<bool, bool>"). The three differ only in their role.
class LoggerMixin {
 public:
  explicit LoggerMixin(std::string className) : loggerName_(std::move(className)) {}
  const Logger& loggy() const { return Logger::named(loggerName_); }

 private:
  std::string loggerName_;
};
class AppLogger : public LoggerMixin {
 public:
  using LoggerMixin::LoggerMixin;
};
class InfraLogger : public LoggerMixin {
 public:
  using LoggerMixin::LoggerMixin;
};
class PresLogger : public LoggerMixin {
 public:
  using LoggerMixin::LoggerMixin;
};

// Time text: HH:MM:SS.mmm and three more digits when the microseconds are not zero.
std::string formatTimeText(const LogRecord& record);
std::string formatConsoleLine(const LogRecord& record);
// The app.log items of one record, each followed by a line break.
std::string formatFileLines(const LogRecord& record);

}  // namespace vexmora::logging
