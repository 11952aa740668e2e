/*
 * Checks AutoStartNotifier together with the XDG autostart facility, which keeps a VexMora.desktop
 * entry under $XDG_CONFIG_HOME/autostart. The fixture points XDG_CONFIG_HOME at a fresh temporary
 * folder for each test and records every log level. The tests cover reading entries, including the
 * Hidden key, writing and quoting the Exec line, the path fallback, and periodic re-reads.
 * ScriptedFacility counts reads and can throw, which drives the notifier's error paths. The last
 * test reaches the notifier's startup step through provider overrides.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/app_info/app_info.h"
#include "features/auto_start/auto_start_notifier.h"
#include "identity_fixture.h"

namespace vexmora {
namespace {

// Fixed package facts and empty device details keep AppInfo independent of the host.
class FixedPlatform : public AppInfoPlatform {
 public:
  PackageInfo packageInfo() override { return {"VexMora", "1.0.0", "1"}; }
  DeviceDetails deviceDetails() override { return {}; }
  std::string runtimeOsVersion() override { return "Debian GNU/Linux 12 (bookworm)"; }
};

// Every test gets its own XDG_CONFIG_HOME.
class AutoStart : public ::testing::Test {
 protected:
  // The old XDG_CONFIG_HOME value is kept so TearDown can put it back. Debug lines such as
  // "enabling auto start" are only captured because every level is logged.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    logging::LogRoot::setMinimumLevel(logging::Level::All);
    logging::LogRoot::setPrinter(log);
  }
  // Detaching the printer keeps later tests' logs out of this recorder.
  void TearDown() override {
    qputenv("XDG_CONFIG_HOME", previous);
    logging::LogRoot::setPrinter(nullptr);
  }

  // Each call builds a fresh AppInfo in the dev environment from FixedPlatform.
  std::shared_ptr<AppInfo> appInfo() { return std::make_shared<AppInfo>(std::make_shared<FixedPlatform>(), Environment::dev); }
  // The file name comes from the app name "VexMora" in the package facts.
  QString entryPath() const { return dir.path() + "/autostart/VexMora.desktop"; }
  // The folder is created first, since it does not exist in a fresh fixture. A repeated call
  // overwrites the entry.
  void writeEntry(const QByteArray& text) {
    QDir().mkpath(dir.path() + "/autostart");
    QFile f(entryPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  // Returns an empty array when the entry is absent, so a test can compare without checking
  // existence.
  QByteArray entryText() const {
    QFile f(entryPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  QTemporaryDir dir;
  QByteArray previous;
  std::shared_ptr<test::RecordingPrinter> log = std::make_shared<test::RecordingPrinter>();
  // The space in the path forces the Exec value to be quoted.
  const QString exe = "/opt/Vex Mora/bin/vexmora";
};

// An absent autostart folder reads as disabled with status data rather than an error. The periodic
// timer runs after the first read.
TEST_F(AutoStart, MissingFolderReadsAsDisabled) {
  ASSERT_FALSE(QDir(dir.path() + "/autostart").exists());
  AutoStartNotifier notifier(appInfo(), std::make_shared<XdgAutostartLaunchAtLogin>(), exe);
  EXPECT_FALSE(test::run(notifier.firstValue()));
  EXPECT_EQ(notifier.status(), AutoStartNotifier::Status::data);
  EXPECT_TRUE(log->has(logging::Level::Info, "AutoStartNotifier", "auto start is [Disabled]"));
  EXPECT_TRUE(notifier.timerActive());
}

// enable writes the exact entry shown, and updateStatus reads it back as true. disable deletes the
// file.
TEST_F(AutoStart, TogglingCreatesAndRemovesTheEntry) {
  AutoStartNotifier notifier(appInfo(), std::make_shared<XdgAutostartLaunchAtLogin>(), exe);
  test::run(notifier.firstValue());
  test::run(notifier.enable());
  EXPECT_TRUE(notifier.value());
  EXPECT_EQ(entryText(), "[Desktop Entry]\nType=Application\nName=VexMora\nExec=\"/opt/Vex Mora/bin/vexmora\"\n"
                         "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(test::run(notifier.updateStatus()));
  EXPECT_TRUE(log->has(logging::Level::Debug, "AutoStartNotifier", "enabling auto start"));

  test::run(notifier.disable());
  EXPECT_FALSE(notifier.value());
  EXPECT_FALSE(QFile::exists(entryPath()));
  EXPECT_TRUE(log->has(logging::Level::Debug, "AutoStartNotifier", "disabling auto start"));
  test::run(notifier.disable());  // removing an absent entry is fine
}

// An entry counts as enabled unless its [Desktop Entry] group has Hidden=true. Spaces around "="
// are accepted. Hidden in another group is ignored.
TEST_F(AutoStart, ReadsExistingEntryAndHonoursHidden) {
  const std::vector<std::pair<QByteArray, bool>> cases = {
      {"[Desktop Entry]\nType=Application\nExec=vexmora\n", true},
      {"[Desktop Entry]\nHidden=true\nExec=vexmora\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Other Group]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
  };
  for (const auto& [text, enabled] : cases) {
    writeEntry(text);
    AutoStartNotifier notifier(appInfo(), std::make_shared<XdgAutostartLaunchAtLogin>(), exe);
    EXPECT_EQ(test::run(notifier.firstValue()), enabled) << text.constData();
  }
}

// Expected Exec lines: the path sits in double quotes and "%" is doubled. "$", "`" and '"' are
// each written with two backslashes before them, and one backslash is written as four.
TEST_F(AutoStart, ExecLineQuotesTheExecutable) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"/usr/bin/vexmora", R"(Exec="/usr/bin/vexmora")"},
      {"/opt/a b/vexmora", R"(Exec="/opt/a b/vexmora")"},
      {"/opt/100%/v", R"(Exec="/opt/100%%/v")"},
      {"/opt/$HOME/`x`/\"q\"", R"(Exec="/opt/\\$HOME/\\`x\\`/\\"q\\"")"},
      {"/opt/back\\slash", R"(Exec="/opt/back\\\\slash")"},
  };
  for (const auto& [path, line] : cases)
    EXPECT_TRUE(XdgAutostartLaunchAtLogin::entryText("VexMora", path).contains("\n" + line + "\n")) << path.toStdString();

  XdgAutostartLaunchAtLogin facility;
  // A path containing a newline makes enable fail and leaves no file, so the path cannot add lines
  // to the entry.
  facility.setup("VexMora", "/tmp/evil\nX-Injected=1");
  EXPECT_NE(test::runForFailure(facility.enable()), nullptr);
  EXPECT_FALSE(QFile::exists(entryPath()));
}

// With XDG_CONFIG_HOME unset, the entry goes under ~/.config/autostart. A relative value also
// falls back to that path.
TEST_F(AutoStart, FallsBackToDotConfigWithoutXdgConfigHome) {
  qunsetenv("XDG_CONFIG_HOME");
  XdgAutostartLaunchAtLogin facility;
  facility.setup("VexMora", exe);
  EXPECT_EQ(facility.entryPath(), QDir::homePath() + "/.config/autostart/VexMora.desktop");
  qputenv("XDG_CONFIG_HOME", "relative/path");  // not absolute: ignored
  EXPECT_EQ(facility.entryPath(), QDir::homePath() + "/.config/autostart/VexMora.desktop");
}

// A facility that counts reads and fails on request.
class ScriptedFacility : public LaunchAtLogin {
 public:
  bool enabled = false;
  bool failReads = false;
  bool failWrites = false;
  int reads = 0;
  void setup(const QString&, const QString&) override {}
  // The count rises before the failure check, so failed reads are counted too.
  QCoro::Task<bool> isEnabled() override {
    ++reads;
    if (failReads) throw std::runtime_error("login items unavailable");
    co_return enabled;
  }
  QCoro::Task<void> enable() override {
    if (failWrites) throw std::runtime_error("refused");
    enabled = true;
    co_return;
  }
  QCoro::Task<void> disable() override {
    if (failWrites) throw std::runtime_error("refused");
    enabled = false;
    co_return;
  }
};

// A 5 ms interval lets the periodic read happen within the wait.
TEST_F(AutoStart, PeriodicReadFollowsTheSystemAndStopsOnDispose) {
  auto facility = std::make_shared<ScriptedFacility>();
  facility->enabled = true;
  auto notifier = std::make_unique<AutoStartNotifier>(appInfo(), facility, exe, std::chrono::milliseconds(5));
  EXPECT_TRUE(test::run(notifier->firstValue()));
  facility->enabled = false;  // removed in the desktop's settings
  EXPECT_TRUE(test::processEventsUntil([&] { return !notifier->value(); }));

  // Waiting for more than two further reads shows the timer keeps firing through failures. The
  // error is logged under the "app" logger with a PlatformDispatcherError prefix.
  facility->failReads = true;  // a failed periodic read keeps the value and the timer
  const int before = facility->reads;
  EXPECT_TRUE(test::processEventsUntil([&] { return facility->reads > before + 2; }));
  EXPECT_EQ(notifier->status(), AutoStartNotifier::Status::data);
  EXPECT_TRUE(notifier->timerActive());
  EXPECT_TRUE(log->has(logging::Level::Error, "app", "PlatformDispatcherError: login items unavailable"));

  // Destroying the notifier stops its timer, so no read happens during the following 50 ms of
  // event processing.
  notifier.reset();
  const int afterDispose = facility->reads;
  test::processEventsUntil([] { return false; }, 50);
  EXPECT_EQ(facility->reads, afterDispose);
}

// A failed first read sets the status to error with value false and passes the facility's message
// through unchanged.
TEST_F(AutoStart, FailedFirstReadIsAnErrorButSwitchStaysUsable) {
  auto facility = std::make_shared<ScriptedFacility>();
  facility->failReads = true;
  AutoStartNotifier notifier(appInfo(), facility, exe);
  EXPECT_EQ(test::failureText(test::runForFailure(notifier.firstValue())), "login items unavailable");
  EXPECT_EQ(notifier.status(), AutoStartNotifier::Status::error);
  EXPECT_FALSE(notifier.value());

  test::run(notifier.enable());  // published at once, no read-back
  EXPECT_EQ(notifier.status(), AutoStartNotifier::Status::data);
  EXPECT_TRUE(notifier.value());

  // A failed write fails the call with the facility's message and leaves the published value as it
  // was.
  facility->failWrites = true;
  EXPECT_EQ(test::failureText(test::runForFailure(notifier.disable())), "refused");
  EXPECT_TRUE(notifier.value());  // unchanged
}

// initAutoStart takes the facility from launchAtLoginProvider and builds AppInfo from the
// environment and platform overrides. It returns the first read value and logs it.
TEST_F(AutoStart, StartupStepReadsTheProvider) {
  auto facility = std::make_shared<ScriptedFacility>();
  facility->enabled = true;
  StateContainer container({overrideWithValue(environmentProvider, std::make_shared<Environment>(Environment::dev)),
                            overrideWithValue<AppInfoPlatform>(appInfoPlatformProvider, std::make_shared<FixedPlatform>()),
                            overrideWithValue<LaunchAtLogin>(launchAtLoginProvider, facility)});
  EXPECT_TRUE(test::run(initAutoStart(container)));
  EXPECT_TRUE(log->has(logging::Level::Info, "AutoStartNotifier", "auto start is [Enabled]"));
}

}  // namespace
}  // namespace vexmora
