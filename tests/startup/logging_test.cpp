/*
 * Checks the console and file line formats, the logger controller's level switch and printer list,
 * and how the log repository treats an existing app.log. Records from record() share one fixed
 * time of day, 14:03:07.123, and the logger name bootstrap, so only level, message and micros
 * vary. The controller tests call preInit before and after use, because the controller is a
 * process-wide instance shared with the other test files.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/logger/log_repository.h"
#include "core/logger/logger.h"
#include "core/logger/logger_controller.h"
#include "startup/capture_printer.h"

using namespace vexmora::logging;

namespace {
LogRecord record(Level level, std::string message, int micros = 0) {
  LogRecord r;
  r.level = level;
  r.message = std::move(message);
  r.loggerName = "bootstrap";
  r.time = QDateTime(QDate(2026, 12, 15), QTime(14, 3, 7, 123));
  r.micros = micros;
  return r;
}
}  // namespace

TEST(LogLineFormat, ConsoleAndFileFormsPerLevel) {
  struct Case {
    Level level;
    const char* console;
    const char* file;
  } cases[] = {
      {Level::Info, "14:03:07.123 [INFO]     [bootstrap] m", "14:03:07.123 - [I] bootstrap: m\n"},
      {Level::Warning, "14:03:07.123 [WARNING]  [bootstrap] m", "14:03:07.123 - [W] bootstrap: m\n"},
      {Level::Error, "14:03:07.123 [ERROR]    [bootstrap] m", "14:03:07.123 - [E] bootstrap: m\n"},
      {Level::Debug, "14:03:07.123 [DEBUG]    [bootstrap] m", "14:03:07.123 - [D] bootstrap: m\n"},
  };
  // Console lines pad the bracketed level to eleven characters, for example [INFO] plus five
  // spaces, so messages line up. File lines use a one-letter level and end in a newline.
  for (const auto& c : cases) {
    EXPECT_EQ(formatConsoleLine(record(c.level, "m")), c.console);
    EXPECT_EQ(formatFileLines(record(c.level, "m")), c.file);
  }
}

TEST(LogLineFormat, MicrosecondsOnlyWhenNotZero) {
  EXPECT_EQ(formatTimeText(record(Level::Info, "", 0)), "14:03:07.123");
  // Micros are appended as three zero-padded digits after the milliseconds: 456 gives 123456 and 7
  // gives 123007.
  EXPECT_EQ(formatTimeText(record(Level::Info, "", 456)), "14:03:07.123456");
  EXPECT_EQ(formatTimeText(record(Level::Info, "", 7)), "14:03:07.123007");
}

TEST(LogLineFormat, ErrorAndStackTraceGiveThreeFileItems) {
  auto r = record(Level::Error, "[x] error initializing");
  r.error = "boom";
  r.stackTrace = "#0 frame";
  // In the file form the error and then the stack trace each get a line of their own after the
  // message line.
  EXPECT_EQ(formatFileLines(r), "14:03:07.123 - [E] bootstrap: [x] error initializing\nboom\n#0 frame\n");
  // The console line never carries the error object.
  EXPECT_EQ(formatConsoleLine(r).find("boom"), std::string::npos);
}

TEST(LoggerController, LevelsAndPrintersOverTheLifecycle) {
  QTemporaryDir dir;
  const auto path = (dir.path() + "/app.log").toStdString();
  LoggerController::preInit();
  LoggerController::init(path);
  auto capture = std::make_shared<vexmora::test::CapturePrinter>();
  LoggerController::instance()->addPrinter(capture);
  LoggerController::instance()->addPrinter(std::make_shared<vexmora::test::CapturePrinter>());
  EXPECT_EQ(LoggerController::instance()->printerNames(), (std::vector<std::string>{"app", "sentry"}));

  Logger::named("t").debug("before");
  LoggerController::postInit();
  // Debug passes before postInit and is dropped after it, while Info still passes. The
  // controller's own adding-printer line reaches the first capture because that printer was
  // attached before the second one was added.
  Logger::named("t").debug("dropped");
  Logger::named("t").info("after");
  EXPECT_EQ(capture->messages(), (std::vector<std::string>{"adding [sentry] printer", "before", "after"}));

  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  // The same lines reach the file, under the controller's own logger name for its line.
  EXPECT_TRUE(text.contains(" - [D] LoggerController: adding [sentry] printer\n"));
  EXPECT_TRUE(text.contains(" - [D] t: before\n"));
  EXPECT_FALSE(text.contains("dropped"));
  LoggerController::preInit();
}

TEST(LogRepository, EmptiedFileGetsNoZeroBytesAndKeepsThisRun) {
  QTemporaryDir dir;
  LogPathResolver paths{dir.path() + "/logs"};
  {
    // Seeds app.log with content from a pretend earlier run before the controller opens the file.
    QDir().mkpath(paths.directory);
    QFile old(paths.appFile());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("previous run\n");
  }
  LoggerController::preInit();
  LoggerController::init(paths.appFile().toStdString());
  // A 500-character line written before the repository init must survive it. Init keeps this run's
  // lines while the earlier content goes.
  Logger::named("t").info(std::string(500, 'a'));
  LogRepositoryImpl repository(paths);
  ASSERT_FALSE(repository.init().has_value());
  LoggerController::instance()->filePrinter()->rewriteKeptLines();
  Logger::named("t").info("later");
  LoggerController::preInit();

  QFile file(paths.appFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // After being cut back and written to again, the file must contain no NUL bytes.
  EXPECT_FALSE(bytes.contains('\0'));
  EXPECT_FALSE(bytes.contains("previous run"));
  EXPECT_TRUE(bytes.contains(QByteArray(500, 'a')));
  EXPECT_TRUE(bytes.endsWith(" - [I] t: later\n"));
  // Init also creates the core log file alongside app.log.
  EXPECT_TRUE(QFile::exists(paths.coreFile()));
}

TEST(LogRepository, FailureWhenTheFolderCannotBeMade) {
  QTemporaryDir dir;
  // A plain file named file sits where a folder is needed, so creating file/logs has to fail.
  QFile blocker(dir.path() + "/file");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  LogRepositoryImpl repository(LogPathResolver{dir.path() + "/file/logs"});
  auto failure = repository.init();
  ASSERT_TRUE(failure.has_value());
  // Only the fixed prefix of the failure text is checked; the rest carries the underlying error.
  EXPECT_TRUE(failure->toString().rfind("LogFailure.unexpected(error: ", 0) == 0);
}
