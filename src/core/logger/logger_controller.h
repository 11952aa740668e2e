#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/logger/logger.h"

namespace spdlog::sinks {
class sink;
}

namespace vexmora::logging {

class ConsolePrinter : public LogPrinter {
 public:
  ConsolePrinter();
  void onLog(const LogRecord& record) override;
  static std::shared_ptr<ConsolePrinter> instance();

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Writes app.log. The file is opened (emptied) on the first record and written in append
// mode from then on: when the log step empties the file again, new lines start at offset 0
// instead of leaving a run of zero bytes before the old position.
// The lines of this run written before the log step empties the file are kept and written
// again afterwards, so app.log always holds the whole current run.
class FileLogPrinter : public LogPrinter {
 public:
  explicit FileLogPrinter(std::filesystem::path path) : path_(std::move(path)) {}
  void onLog(const LogRecord& record) override;
  const std::filesystem::path& path() const { return path_; }
  // Called once the log files were emptied at start-up.
  void rewriteKeptLines();

 private:
  void write(const std::string& lines);
  std::filesystem::path path_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  bool failed_ = false;
  bool keeping_ = true;
  std::vector<std::string> kept_;
};

class LoggerController : public LogPrinter, public InfraLogger {
 public:
  LoggerController(std::shared_ptr<LogPrinter> console,
                   std::vector<std::pair<std::string, std::shared_ptr<LogPrinter>>> printers);

  static void preInit();
  static void init(const std::filesystem::path& appLogPath);
  static void postInit();
  static std::shared_ptr<LoggerController> instance();

  void addPrinter(std::shared_ptr<LogPrinter> printer);
  void onLog(const LogRecord& record) override;
  std::vector<std::string> printerNames() const;
  std::shared_ptr<FileLogPrinter> filePrinter() const;

 private:
  std::shared_ptr<LogPrinter> console_;
  std::vector<std::pair<std::string, std::shared_ptr<LogPrinter>>> printers_;
};

}  // namespace vexmora::logging
