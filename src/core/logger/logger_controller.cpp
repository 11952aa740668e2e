/*
 * Supplies the printers behind the log root and the start-up order that installs them. preInit
 * sends records to an early printer that echoes them to the console and buffers them. init creates
 * the app.log printer, replays the buffer into it, and installs a LoggerController that passes
 * each record to the console and then to its named printers. postInit raises the minimum level to
 * Info. Every sink is written through writeRaw with a bare "%v" pattern, so the text from the
 * logger.cpp formatters reaches the output unchanged.
 */
#include "core/logger/logger_controller.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <utility>

namespace vexmora::logging {
namespace {

// Wraps the text as an info-level message with an empty logger name and flushes after each write,
// so each record is written out before the call returns.
void writeRaw(spdlog::sinks::sink& sink, std::string_view text) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info, text);
  sink.log(msg);
  sink.flush();
}

// Records printed before the file printer exists (the first step runs before app.log's
// folder is known); init hands them to the file so app.log holds the whole run.
class EarlyConsolePrinter : public LogPrinter {
 public:
  void onLog(const LogRecord& record) override {
    ConsolePrinter::instance()->onLog(record);
    std::lock_guard lock(mutex);
    // At most 500 records are buffered; later ones still reach the console but are not replayed
    // into app.log.
    if (early.size() < 500) early.push_back(record);
  }
  std::vector<LogRecord> take() {
    std::lock_guard lock(mutex);
    // Returns the buffer and leaves it empty, so each record is replayed at most once.
    return std::exchange(early, {});
  }
  std::mutex mutex;
  std::vector<LogRecord> early;
};

std::shared_ptr<EarlyConsolePrinter> earlyPrinter() {
  static auto printer = std::make_shared<EarlyConsolePrinter>();
  return printer;
}

std::shared_ptr<LoggerController>& controllerSlot() {
  static std::shared_ptr<LoggerController> slot;
  return slot;
}

}  // namespace

ConsolePrinter::ConsolePrinter() : sink_(std::make_shared<spdlog::sinks::stdout_sink_mt>()) {
  sink_->set_pattern("%v");
}

std::shared_ptr<ConsolePrinter> ConsolePrinter::instance() {
  static auto printer = std::make_shared<ConsolePrinter>();
  return printer;
}

void ConsolePrinter::onLog(const LogRecord& record) {
  writeRaw(*sink_, formatConsoleLine(record));
  // The stack trace goes out as a separate write after the line; the error field is not printed on
  // the console.
  if (record.stackTrace) writeRaw(*sink_, *record.stackTrace);
}

void FileLogPrinter::onLog(const LogRecord& record) {
  // Once opening the file has failed, every later record is dropped without any error.
  if (failed_) return;
  if (!sink_) {
    try {
      // truncate=true empties the file and reopens it in append mode.
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path_.string(), true);
      sink->set_pattern("%v");
      sink_ = sink;
    } catch (...) {
      failed_ = true;  // write errors are never surfaced to the code that logs
      return;
    }
  }
  std::string lines = formatFileLines(record);
  // formatFileLines always ends in a line break, so the string is never empty here.
  lines.pop_back();  // the sink's pattern adds the final line break
  // At most 2000 records are kept; later ones are only written once.
  if (keeping_ && kept_.size() < 2000) kept_.push_back(lines);
  write(lines);
}

void FileLogPrinter::write(const std::string& lines) {
  if (!sink_) return;
  try {
    writeRaw(*sink_, lines);
  } catch (...) {
  }
}

// Runs once; after it, lines are no longer kept, and the kept lines are written into the freshly
// emptied file.
void FileLogPrinter::rewriteKeptLines() {
  if (!keeping_) return;
  keeping_ = false;
  for (const auto& lines : kept_) write(lines);
  kept_.clear();
  kept_.shrink_to_fit();
}

LoggerController::LoggerController(std::shared_ptr<LogPrinter> console,
                                   std::vector<std::pair<std::string, std::shared_ptr<LogPrinter>>> printers)
    : InfraLogger("LoggerController"), console_(std::move(console)), printers_(std::move(printers)) {}

void LoggerController::preInit() {
  LogRoot::setMinimumLevel(Level::All);
  // Drops records from an earlier preInit so the replay holds only this run.
  earlyPrinter()->take();
  LogRoot::setPrinter(earlyPrinter());
}

void LoggerController::init(const std::filesystem::path& appLogPath) {
  auto file = std::make_shared<FileLogPrinter>(appLogPath);
  // The replay happens before the controller is installed, so these records come first in app.log
  // and are not echoed to the console again.
  for (const auto& record : earlyPrinter()->take()) file->onLog(record);
  auto controller = std::make_shared<LoggerController>(
      ConsolePrinter::instance(), std::vector<std::pair<std::string, std::shared_ptr<LogPrinter>>>{{"app", file}});
  // Storing the controller here is what lets instance() find it later.
  controllerSlot() = controller;
  LogRoot::setMinimumLevel(Level::All);
  LogRoot::setPrinter(controller);
}

void LoggerController::postInit() { LogRoot::setMinimumLevel(Level::Info); }

std::shared_ptr<LoggerController> LoggerController::instance() { return controllerSlot(); }

void LoggerController::addPrinter(std::shared_ptr<LogPrinter> printer) {
  // Only one "sentry" entry is allowed; a second call keeps the existing printer and drops the new
  // one.
  loggy().debug("adding [sentry] printer");
  for (const auto& entry : printers_)
    if (entry.first == "sentry") return;
  printers_.emplace_back("sentry", std::move(printer));
}

void LoggerController::onLog(const LogRecord& record) {
  console_->onLog(record);
  // The console is written first, then the other printers in the order they were added.
  for (const auto& entry : printers_) entry.second->onLog(record);
}

std::shared_ptr<FileLogPrinter> LoggerController::filePrinter() const {
  for (const auto& entry : printers_)
    if (entry.first == "app") return std::dynamic_pointer_cast<FileLogPrinter>(entry.second);
  return nullptr;
}

std::vector<std::string> LoggerController::printerNames() const {
  std::vector<std::string> names;
  for (const auto& entry : printers_) names.push_back(entry.first);
  return names;
}

}  // namespace vexmora::logging
