/*
 * Drives the lazy bootstrap against scripted services. It checks the order of its steps, what
 * reaches app.log and a capture printer, and which step failures end start-up. ScriptedServices
 * appends each service call's name to calls, so that vector is the observed order. failAt makes
 * one named step throw, silent turns on silent start, and gatewayDelayMs stalls the local proxy
 * server step. The fixture resets the logger controller after each test, because appInfo attaches
 * a printer to the shared controller.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <stdexcept>

#include "bootstrap/lazy_bootstrap.h"
#include "bootstrap/startup_runner.h"
#include "core/async/shared_task.h"
#include "core/logger/log_repository.h"
#include "core/logger/logger_controller.h"
#include "startup/capture_printer.h"
#include "support/async_test.h"

using namespace vexmora;
using namespace vexmora::bootstrap;
using namespace std::chrono_literals;

namespace {

// Start-up services driven by the test: each row records itself; chosen rows fail or stall.
class ScriptedServices : public StartupServices {
 public:
  explicit ScriptedServices(QString dir) : dir_(std::move(dir)) {}
  std::vector<std::string> calls;
  // Set to one step name to make step() throw right after recording that name, so the failing step
  // is always the last entry of calls.
  std::string failAt;
  // Milliseconds the local proxy server step waits before setting gatewayFinished; zero skips the
  // wait.
  int gatewayDelayMs = 0;
  bool silent = false;
  bool gatewayFinished = false;
  std::shared_ptr<test::CapturePrinter> capture = std::make_shared<test::CapturePrinter>();

  // Shared body of the plain steps. It records the name before checking failAt, so a failing step
  // still shows up in calls. The throw happens inside the coroutine, so it surfaces when the
  // bootstrap awaits the task.
  QCoro::Task<void> step(const std::string& name) {
    calls.push_back(name);
    if (failAt == name) throw std::runtime_error(name + " broke");
    co_return;
  }
  QCoro::Task<AppDirectories> directories(StateContainer&) override {
    calls.push_back("directories");
    // All three directories point at the test's temporary folder, so the log file written during
    // start-up is the one readAppLog opens.
    co_return AppDirectories{dir_, dir_, dir_};
  }
  QCoro::Task<std::string> appInfo(StateContainer&) override {
    calls.push_back("app info");
    logging::LoggerController::instance()->addPrinter(capture);
    co_return std::string("VexMora 1.0.0+1\nline two\nline three");
  }
  QCoro::Task<void> preferences(StateContainer&) override { return step("preferences"); }
  QCoro::Task<void> sentry(StateContainer&) override { return step("sentry"); }
  bool crashReportingStarted(StateContainer&) override { return false; }
  QCoro::Task<void> analytics(StateContainer&) override { return step("firebase analytics"); }
  QCoro::Task<void> migratePreferences(StateContainer&) override { return step("preferences migration"); }
  QCoro::Task<void> packagedConfig(StateContainer&) override { return step("vex mora packaged config"); }
  QCoro::Task<void> windowController(StateContainer&) override { return step("window controller"); }
  bool silentStart(StateContainer&) override { return silent; }
  QCoro::Task<void> showWindowWithoutFocus(StateContainer&) override { return step("show window"); }
  QCoro::Task<void> autoStartService(StateContainer&) override { return step("auto start service"); }
  QCoro::Task<void> logsRepository(StateContainer&, const AppDirectories& dirs) override {
    calls.push_back("logs repository");
    // Runs the real log repository on the working directory. A failure it returns is turned into
    // an exception, ending start-up like any other failing step.
    logging::LogRepositoryImpl repository(logging::LogPathResolver{dirs.workingDir});
    if (auto failure = repository.init()) throw std::runtime_error(failure->toString());
    co_return;
  }
  QCoro::Task<void> translations(StateContainer&) override { return step("translations"); }
  QCoro::Task<void> localProxyLogStore(StateContainer&) override { return step("local proxy log store"); }
  QCoro::Task<void> localProxyServer(StateContainer&) override {
    calls.push_back("local proxy server");
    // Awaits a timer instead of blocking the thread, so the bootstrap's time budget for this step
    // can run out while it is still pending.
    if (gatewayDelayMs) co_await delay(std::chrono::milliseconds(gatewayDelayMs));
    gatewayFinished = true;
  }
  QCoro::Task<void> systemTray(StateContainer&) override { return step("system tray"); }
  void startUi(StateContainer& ui) override {
    calls.push_back("start ui");
    // Keeps the UI container's parent, so the first test can check that it is the root container
    // the bootstrap returns.
    uiParent = ui.parent();
  }
  void releaseFirstFrameAfterNextFrame() override { calls.push_back("release first frame"); }
  StateContainer* uiParent = nullptr;

 private:
  QString dir_;
};

// Gives an empty string when app.log cannot be opened, which makes the content checks fail instead
// of crashing.
QString readAppLog(const QString& dir) {
  QFile f(dir + "/app.log");
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

class BootstrapSequence : public ::testing::Test {
 protected:
  void TearDown() override { logging::LoggerController::preInit(); }
  QTemporaryDir dir;
};

}  // namespace

TEST_F(BootstrapSequence, RunsEveryRowInOrderAndLogsToAppLog) {
  ScriptedServices services(dir.path());
  auto result = test::run(lazyBootstrap(services));
  // Seventeen names in the order the bootstrap must call them; show window is among them because
  // silent is false.
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{"directories", "app info", "preferences", "sentry", "firebase analytics",
                                      "preferences migration", "vex mora packaged config", "window controller",
                                      "show window", "auto start service", "logs repository", "translations",
                                      "local proxy log store", "local proxy server", "system tray", "start ui",
                                      "release first frame"}));
  EXPECT_EQ(services.uiParent, result.root.get());

  const QString log = readAppLog(dir.path());
  // The file must hold no NUL characters, even though the logs repository step works on app.log
  // while it is already being written.
  EXPECT_FALSE(log.contains(QChar(0)));
  for (const char* step : {"directories", "app info", "logs repository", "translations", "system tray"})
    EXPECT_TRUE(log.contains(QString(" - [I] bootstrap: initializing [%1]\n").arg(step))) << step << "\n" << log.toStdString();
  // Debug lines stop at "logger controller".
  EXPECT_TRUE(log.contains("] bootstrap: [auto start service] initialized in "));
  // Translations runs after logs repository, and by then debug records no longer reach the file.
  // Its timing line is therefore absent, while the earlier auto start service one is present.
  EXPECT_FALSE(log.contains("[translations] initialized in"));
  EXPECT_TRUE(log.contains(" - [I] bootstrap: VexMora 1.0.0+1\nline two\nline three\n"));
  // Matched against the exact value in result.elapsedMs, so the number logged and the number
  // returned must be the same.
  EXPECT_TRUE(log.contains(QString(" - [I] bootstrap: bootstrap took [%1ms]\n").arg(result.elapsedMs)));
  EXPECT_TRUE(log.contains(" - [D] bootstrap: silent start [Disabled]\n"));
}

TEST_F(BootstrapSequence, SilentStartStaysHidden) {
  ScriptedServices services(dir.path());
  services.silent = true;
  test::run(lazyBootstrap(services));
  // With silent start on, the show window step is not called at all.
  EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "show window"), 0);
  auto messages = services.capture->messages();
  // The capture printer joins after "app info"; the silent-start lines come later.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "silent start [Enabled]"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "silent start, remain hidden accessible via tray"),
            messages.end());
}

TEST_F(BootstrapSequence, FailingMigrationEndsStartUpWithBothErrorLines) {
  ScriptedServices services(dir.path());
  services.failAt = "preferences migration";
  EXPECT_THROW(test::run(lazyBootstrap(services)), std::runtime_error);
  // The failing step is the last call, so nothing after it ran and the UI never started.
  EXPECT_EQ(services.calls.back(), "preferences migration");
  EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "start ui"), 0);
  std::vector<std::string> errors;
  // Pairs each error record's message with its error text. One failure yields two error records:
  // the step's own failure line and the step runner's error initializing line.
  for (const auto& r : services.capture->records())
    if (r.level == logging::Level::Error) errors.push_back(r.message + " | " + r.error.value_or(""));
  EXPECT_EQ(errors, (std::vector<std::string>{"preferences migration failed | preferences migration broke",
                                              "[preferences migration] error initializing | preferences migration broke"}));
}

TEST_F(BootstrapSequence, OtherStepFailuresAlsoEndStartUp) {
  for (const char* step : {"preferences", "window controller", "translations", "local proxy log store"}) {
    // A fresh services object for each step, so calls and failAt do not carry over between loop
    // rounds.
    ScriptedServices services(dir.path());
    services.failAt = step;
    EXPECT_THROW(test::run(lazyBootstrap(services)), std::runtime_error) << step;
    EXPECT_EQ(services.calls.back(), step);
  }
}

TEST_F(BootstrapSequence, SlowGatewayTimesOutButStartUpGoesOn) {
  ScriptedServices services(dir.path());
  // Half a second past the proxy server's budget, so the step is still waiting when the budget
  // runs out.
  services.gatewayDelayMs = kLocalProxyServerBudgetMs + 500;
  auto result = test::run(lazyBootstrap(services));
  EXPECT_EQ(services.calls.back(), "release first frame");
  // The bootstrap returned while the stalled step was still waiting on its timer.
  EXPECT_FALSE(services.gatewayFinished);
  bool sawTimeout = false;
  for (const auto& r : services.capture->records())
    if (r.message == "[local proxy server] error initializing")
      sawTimeout = r.error && r.error->find("TimeoutException") != std::string::npos;
  EXPECT_TRUE(sawTimeout);
  // The work itself was not cancelled.
  test::run(delay(800ms));
  EXPECT_TRUE(services.gatewayFinished);
}

TEST(StepRunner, ReturnsValueOrRethrowsAfterLogging) {
  auto capture = std::make_shared<test::CapturePrinter>();
  // Replaces the root printer and lets every level through, so the runner's Debug timing line is
  // captured too.
  logging::LogRoot::setPrinter(capture);
  logging::LogRoot::setMinimumLevel(logging::Level::All);
  int v = test::run(runStep<int>("ok", []() -> QCoro::Task<int> { co_return 42; }));
  EXPECT_EQ(v, 42);
  EXPECT_THROW(test::run(runStep<int>("bad", []() -> QCoro::Task<int> {
                 throw std::runtime_error("nope");
                 co_return 0;
               })),
               std::runtime_error);
  // The failure inside runSafeStep does not reach the test, since run returns normally, yet it is
  // still logged as an error record.
  test::run(runSafeStep("safe", []() -> QCoro::Task<void> {
    throw std::runtime_error("ignored");
    co_return;
  }, 100));
  auto records = capture->records();
  // Six records: initializing and initialized for ok, then initializing and one error each for bad
  // and safe. Indexes 2 and 4 are the unchecked initializing lines.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].message, "initializing [ok]");
  EXPECT_EQ(records[1].message.rfind("[ok] initialized in ", 0), 0u);
  EXPECT_EQ(records[1].level, logging::Level::Debug);
  EXPECT_EQ(records[3].message, "[bad] error initializing");
  EXPECT_EQ(records[3].error.value_or(""), "nope");
  EXPECT_EQ(records[5].message, "[safe] error initializing");
  // Reset so later tests inherit neither the replaced printer nor the All level.
  logging::LoggerController::preInit();
}
