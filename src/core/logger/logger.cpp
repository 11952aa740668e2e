/*
 * Routes log records from named loggers to one process-wide printer. Logger::log stamps each
 * record with the time, a microsecond remainder and a global sequence number. LogRoot::dispatch
 * drops records below the minimum level and hands the rest to the current printer. The printer and
 * minimum level share one mutex-guarded static. Named loggers are never removed from their
 * registry, so the references it returns stay valid. The format functions turn a record into the
 * console line and the app.log lines.
 */
#include "core/logger/logger.h"

#include <atomic>
#include <map>
#include <mutex>

namespace vexmora::logging {
namespace {

struct RootState {
  std::mutex mutex;
  std::shared_ptr<LogPrinter> printer;
  Level minimum = Level::All;
};

// A function-local static is built on first use, whatever order the other statics are initialised
// in.
RootState& root() {
  static RootState state;
  return state;
}

// fetch_add gives each record a distinct, increasing number, even across threads.
std::atomic<std::uint64_t> g_sequence{0};

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::All: return "All";
    case Level::Debug: return "Debug";
    case Level::Info: return "Info";
    case Level::Warning: return "Warning";
    case Level::Error: return "Error";
    case Level::Off: return "Off";
  }
  return "Info";
}

void LogRoot::setPrinter(std::shared_ptr<LogPrinter> printer) {
  std::lock_guard lock(root().mutex);
  root().printer = std::move(printer);
}

std::shared_ptr<LogPrinter> LogRoot::printer() {
  std::lock_guard lock(root().mutex);
  return root().printer;
}

void LogRoot::setMinimumLevel(Level level) {
  std::lock_guard lock(root().mutex);
  root().minimum = level;
}

Level LogRoot::minimumLevel() {
  std::lock_guard lock(root().mutex);
  return root().minimum;
}

void LogRoot::dispatch(LogRecord record) {
  std::shared_ptr<LogPrinter> printer;
  {
    std::lock_guard lock(root().mutex);
    // Compares the numeric level values: with the minimum at Info (4), Debug (2) is dropped, and
    // All (0) lets everything through.
    if (static_cast<int>(record.level) < static_cast<int>(root().minimum)) return;
    printer = root().printer;
  }
  // The printer is copied under the lock and called after it is released, so a printer that logs
  // again does not deadlock; the copy keeps a printer alive even if setPrinter replaces it during
  // the call.
  if (printer) printer->onLog(record);
}

void Logger::log(Level level, std::string_view message, std::optional<std::string> error,
                 std::optional<std::string> stackTrace) const {
  LogRecord record;
  record.level = level;
  record.message = std::string(message);
  record.loggerName = name_;
  const auto nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Splits the microseconds into whole milliseconds and a remainder; 123456789 µs gives 123456 ms
  // and micros 789.
  record.time = QDateTime::fromMSecsSinceEpoch(nowUs / 1000);
  record.micros = static_cast<int>(nowUs % 1000);
  record.sequenceNumber = g_sequence.fetch_add(1);
  record.error = std::move(error);
  record.stackTrace = std::move(stackTrace);
  LogRoot::dispatch(std::move(record));
}

const Logger& Logger::named(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Logger>> registry;
  std::lock_guard lock(mutex);
  // operator[] inserts an empty slot for a new name; unique_ptr keeps each Logger's address stable
  // as the map grows.
  auto& slot = registry[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

void Logger::logUiToolkitError(std::string_view error, std::optional<std::string> stackTrace, bool silent) {
  if (silent) return;
  // The raw error text is used both in the prefixed message and as the record's error field.
  app().error("Qt Quick Error: " + std::string(error), std::string(error), std::move(stackTrace));
}

bool Logger::logPlatformDispatcherError(std::string_view error, std::optional<std::string> stackTrace) {
  app().error("PlatformDispatcherError: " + std::string(error), std::string(error), std::move(stackTrace));
  return true;
}

std::string formatTimeText(const LogRecord& record) {
  std::string text = record.time.toString(QStringLiteral("HH:mm:ss.zzz")).toStdString();
  // A zero remainder is left out; 12:00:01.250 with micros 45 becomes "12:00:01.250045". buf holds
  // three digits plus the terminating null.
  if (record.micros != 0) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%03d", record.micros);
    text += buf;
  }
  return text;
}

std::string formatConsoleLine(const LogRecord& record) {
  std::string level = "[";
  for (char c : levelName(record.level)) level.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  level += "]";
  // Pads the level tag to 10 characters: "[INFO]" gets four spaces and "[WARNING]" gets one.
  if (level.size() < 10) level.append(10 - level.size(), ' ');
  return formatTimeText(record) + " " + level + " [" + record.loggerName + "] " + record.message;
}

std::string formatFileLines(const LogRecord& record) {
  // Only the first letter of the level name is kept, e.g. "[W]" for Warning.
  std::string out = formatTimeText(record) + " - [" + std::string(1, levelName(record.level)[0]) + "] " +
                    record.loggerName + ": " + record.message + "\n";
  if (record.error) out += *record.error + "\n";
  if (record.stackTrace) out += *record.stackTrace + "\n";
  return out;
}

}  // namespace vexmora::logging
