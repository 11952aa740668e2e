/*
 * Covers how the real user home is found, and how MacOsDesktopConfigAccess checks tool folders. It
 * also covers the masking of service keys in console output. Home resolution is tested through
 * resolveWith, with an injected environment lookup and folder-existence check, so no real state is
 * read. The other tests change HOME through HomeScope, which also clears the process-wide home
 * cache on entry and exit. Access tests swap in a counting directory channel, and a process runner
 * that always reports success, to show when each path is taken.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <map>
#include <set>

#include "support/async_test.h"
#include "core/vex_mora/tool_config/console_masking.h"
#include "core/vex_mora/tool_config/desktop_user_home.h"
#include "core/vex_mora/tool_config/macos_desktop_config_access.h"

namespace vexmora::tool_config {
namespace {

// env is what the resolver's lookup sees, and existingDirs are the only paths its existence check
// reports as present.
struct HomeCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::set<std::string> existingDirs;
  std::string expected;
};

class ResolveHomeTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(ResolveHomeTest, PicksTheRealHome) {
  const auto& c = GetParam();
  const auto home = DesktopUserHome::resolveWith(
      [&](const char* name) -> std::optional<QString> {
        auto it = c.env.find(name);
        if (it == c.env.end()) return std::nullopt;
        return QString::fromStdString(it->second);
      },
      [&](const QString& path) { return c.existingDirs.count(path.toStdString()) > 0; });
  EXPECT_EQ(home.toStdString(), c.expected);
}

// A HOME inside a sandbox container under /Users/<user>/Library/Containers gives /Users/<user>,
// even when that folder is not listed. A HOME under /Users is kept as written, trailing slash
// included. Another HOME is replaced by /Users/$USER only when that folder exists. USERPROFILE is
// used without HOME. An unset or empty HOME falls back to /tmp.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveHomeTest,
    ::testing::Values(
        HomeCase{"sandbox_container", {{"HOME", "/Users/dev/Library/Containers/app/Data"}, {"USER", "dev"}}, {},
                 "/Users/dev"},
        HomeCase{"plain_mac_home", {{"HOME", "/Users/dev"}, {"USER", "dev"}}, {"/Users/dev"}, "/Users/dev"},
        HomeCase{"trailing_slash_kept", {{"HOME", "/Users/dev/"}, {"USER", "dev"}}, {"/Users/dev"}, "/Users/dev/"},
        HomeCase{"other_home_with_users_folder", {{"HOME", "/var/root"}, {"USER", "dev"}}, {"/Users/dev"},
                 "/Users/dev"},
        HomeCase{"other_home_without_users_folder", {{"HOME", "/var/root"}, {"USER", "dev"}}, {}, "/var/root"},
        HomeCase{"linux_home", {{"HOME", "/home/dev"}, {"USER", " dev "}}, {}, "/home/dev"},
        HomeCase{"userprofile_fallback", {{"USERPROFILE", "/profile"}}, {}, "/profile"},
        HomeCase{"nothing_set", {}, {}, "/tmp"},
        HomeCase{"empty_home", {{"HOME", ""}}, {}, "/tmp"}),
    [](const auto& info) { return std::string(info.param.name); });

// Points HOME at a fresh folder for one test and restores it afterwards.
class HomeScope {
 public:
  // Saves the old HOME, points HOME at the fresh folder and clears the cache, so the next Resolve
  // sees the new value.
  HomeScope() : old_(qgetenv("HOME")) {
    qputenv("HOME", dir_.path().toLocal8Bit());
    DesktopUserHome::resetCacheForTesting();
  }
  // Restores HOME and clears the cache again, so later tests do not inherit this folder from it.
  ~HomeScope() {
    qputenv("HOME", old_);
    DesktopUserHome::resetCacheForTesting();
  }
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QByteArray old_;
};

// Once resolved, the home is cached: changing HOME afterwards leaves Resolve's answer unchanged
// until the cache is reset.
TEST(DesktopUserHome, ResolvesHomeOnceForTheProcess) {
  HomeScope scope;
  EXPECT_EQ(DesktopUserHome::Resolve(), scope.path());
  const QByteArray current = qgetenv("HOME");
  qputenv("HOME", "/elsewhere");
  EXPECT_EQ(DesktopUserHome::Resolve(), scope.path());
  qputenv("HOME", current);
}

TEST(MacOsDesktopConfigAccess, SandboxTestAndHomeMarkers) {
  const QByteArray old = qgetenv("HOME");
  qunsetenv("HOME");
  // IsSandboxContainerHome reads HOME on each call: unset gives false, a container path gives
  // true, and the restored test HOME gives false.
  EXPECT_FALSE(MacOsDesktopConfigAccess::IsSandboxContainerHome());
  qputenv("HOME", "/Users/dev/Library/Containers/app/Data");
  EXPECT_TRUE(MacOsDesktopConfigAccess::IsSandboxContainerHome());
  qputenv("HOME", old);
  EXPECT_FALSE(MacOsDesktopConfigAccess::IsSandboxContainerHome());

  // Each tool id maps to the folder name it keeps under home. cursor and ids with no known folder,
  // such as aider, have no marker.
  const std::vector<std::pair<QString, std::optional<QString>>> markers = {
      {"openclaw", ".openclaw"}, {"claude_code", ".claude"},  {"codex", ".codex"}, {"gemini_cli", ".gemini"},
      {"hermes_agent", ".hermes"}, {"cursor", std::nullopt}, {"aider", std::nullopt}};
  for (const auto& [id, marker] : markers) EXPECT_EQ(MacOsDesktopConfigAccess::HomeMarkerForTool(id), marker);
}

// A channel that must not be asked outside a sandbox.
class CountingChannel : public ToolConfigDirectoryChannel {
 public:
  // Counts invocations, so a test can require that the channel was never used.
  int calls = 0;
  QCoro::Task<QVariant> invoke(QString, QString) override {
    ++calls;
    co_return QVariant(false);
  }
};

// Answers "found" for every existence test, as a helper with more rights than the app would.
class SeeingEverythingRunner : public ProcessRunner {
 public:
  // Every run is recorded and reported as started with exit code 0, which a /usr/bin/test
  // existence check reads as "the path exists".
  std::vector<ProcessRequest> requests;
  QCoro::Task<ProcessResult> run(ProcessRequest request) override {
    requests.push_back(request);
    ProcessResult r;
    r.started = true;
    r.exitCode = 0;
    co_return r;
  }
};

// Outside a sandbox, access is reported as present and there is no granted path and no folder
// picker; the channel is never invoked.
TEST(MacOsDesktopConfigAccess, OutsideTheSandboxAccessIsDirect) {
  HomeScope scope;
  auto channel = std::make_shared<CountingChannel>();
  MacOsDesktopConfigAccess access(channel, makeProcessRunner());
  EXPECT_TRUE(vexmora::test::run(access.HasToolConfigDirectoryAccess("codex")));
  EXPECT_FALSE(vexmora::test::run(access.GetGrantedToolDirectoryPath("codex")));
  EXPECT_FALSE(vexmora::test::run(access.PickToolConfigDirectory("codex")));
  EXPECT_EQ(channel->calls, 0);

  LinuxToolConfigDirectoryChannel linux;
  // The Linux channel answers directly: access is always true and the folder is home plus the
  // tool's marker.
  EXPECT_TRUE(vexmora::test::run(linux.invoke("hasToolConfigDirectoryAccess", "codex")).toBool());
  EXPECT_EQ(vexmora::test::run(linux.invoke("getToolConfigDirectoryPath", "codex")).toString(),
            scope.path() + "/.codex");
}

TEST(MacOsDesktopConfigAccess, ProbeHomeRelative) {
  HomeScope scope;
  ASSERT_TRUE(QDir(scope.path()).mkpath(".codex"));
  ASSERT_TRUE(QFile::link(scope.path() + "/nowhere", scope.path() + "/.dangling"));
  MacOsDesktopConfigAccess real(std::make_shared<LinuxToolConfigDirectoryChannel>(), makeProcessRunner());
  // An existing folder is accessible. A missing folder is missing, and so is a symlink whose
  // target is absent.
  EXPECT_EQ(vexmora::test::run(real.ProbeHomeRelative(".codex")), MacOsHomeProbeOutcome::accessible);
  EXPECT_EQ(vexmora::test::run(real.ProbeHomeRelative(".claude")), MacOsHomeProbeOutcome::missing);
  EXPECT_EQ(vexmora::test::run(real.ProbeHomeRelative(".dangling")), MacOsHomeProbeOutcome::missing);

  // The external test finds what the app itself cannot see.
  auto runner = std::make_shared<SeeingEverythingRunner>();
  MacOsDesktopConfigAccess limited(std::make_shared<LinuxToolConfigDirectoryChannel>(), runner);
  // The app's own check fails but the external test -e succeeds, so the outcome is
  // permissionDenied. The single request carries the absolute path and the lookup timeout from the
  // default limits.
  EXPECT_EQ(vexmora::test::run(limited.ProbeHomeRelative(".openclaw")), MacOsHomeProbeOutcome::permissionDenied);
  ASSERT_EQ(runner->requests.size(), 1u);
  EXPECT_EQ(runner->requests[0].program, "/usr/bin/test");
  EXPECT_EQ(runner->requests[0].arguments, (QStringList{"-e", scope.path() + "/.openclaw"}));
  EXPECT_EQ(runner->requests[0].timeout, ToolRunLimits{}.lookup);
}

TEST(ConsoleMasking, MasksServiceKeysOnly) {
  // "sk-" followed by key characters (letters, digits, '_' and '-') becomes **** plus the key's
  // last four characters, or just **** for a short key like "sk-x2". A bare "sk-" and "sk-" inside
  // words such as task-force are left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"key sk-abcdefgh12345678 end", "key ****5678 end"},
      {"a=sk-live_AB-cd9999,b=sk-x2", "a=****9999,b=****"},
      {"sk-", "sk-"},
      {"task-force and disk-free", "task-force and disk-free"},
      {"no keys here", "no keys here"},
      {"(sk-0123456789)", "(****6789)"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(maskServiceKeys(in), out) << in;
}

}  // namespace
}  // namespace vexmora::tool_config
