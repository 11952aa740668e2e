/*
 * Tests the file helpers used by tool configuration. These cover stripping comments and trailing
 * commas from lenient JSON, tolerant reading that logs parse failures, atomic replacement that
 * settles file modes, timestamped backups with readable labels, and listing and restoring backups
 * through ToolConfigWriters. Each test works in a fresh HomeFolder and reads log output through
 * DiagCapture. RestoreTest drives writes with an injected clock, so backup names are known in
 * advance.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include <boost/json.hpp>

#include <ctime>

#include "support/async_test.h"
#include "support/diag_capture.h"
#include "tool_home_fixture.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/tool_config/tool_backups.h"
#include "core/vex_mora/tool_config/tool_config_writers.h"
#include "core/vex_mora/tool_config/tool_files.h"

namespace vexmora::tool_config {
namespace {

using test::HomeFolder;
using vexmora::test::DiagCapture;

TEST(StripJson5Comments, OnlyOutsideQuotedRuns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\":1} // note\n", "{\"a\":1} \n"},
      {"{/* x */\"a\":1}", "{\"a\":1}"},
      {"{\"u\":\"http://x/*y*/\"}", "{\"u\":\"http://x/*y*/\"}"},
      {"{\"a\":'it // is'}", "{\"a\":'it // is'}"},
      {"{\"a\":`/* b */`}", "{\"a\":`/* b */`}"},
      {"{\"a\":\"q\\\"//still\"}//gone", "{\"a\":\"q\\\"//still\"}"},
      {"{\"a\":1}/* never closed", "{\"a\":1}d"},
      {"{\"a\":1}/*", "{\"a\":1}"},
      {"a /* one */ b /* two */ c", "a  b  c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stripJson5Comments(in), out) << in;
}

// A comma is dropped only when whitespace alone separates it from a closing brace or bracket, and
// that whitespace is kept. Commas inside strings stay.
TEST(StripTrailingCommas, OnlyBeforeClosingBracketsAndOutsideStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\":[1,2,],}", "{\"a\":[1,2]}"},
      {"{\"a\":1,\n  }", "{\"a\":1\n  }"},
      {"{\"a\":\"x, }\",\"b\":\"[1, ]\"}", "{\"a\":\"x, }\",\"b\":\"[1, ]\"}"},
      {"{\"a\":1, \"b\":2}", "{\"a\":1, \"b\":2}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stripTrailingCommas(in), out) << in;
}

struct ReadCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no file
  std::optional<std::string> expected;  // compact form of the object read
  bool reportsFailure;
};

class TolerantReadTest : public ::testing::TestWithParam<ReadCase> {};

// A missing or blank file yields nothing without logging. A parse failure yields nothing and logs
// the path. Single quotes, unquoted keys and a top-level array all fail, and key order is
// preserved.
TEST_P(TolerantReadTest, ReadsWhatItCan) {
  const auto& c = GetParam();
  HomeFolder home;
  if (c.content) home.write("f.json", *c.content);
  DiagCapture diag;
  const auto read = tryParseJson5File(home("f.json"));
  if (c.expected) {
    ASSERT_TRUE(read) << diag.joined();
    EXPECT_EQ(json::write(*read), *c.expected);
  } else {
    EXPECT_FALSE(read);
  }
  EXPECT_EQ(diag.contains("[ToolConfigService] Failed to parse " + home("f.json").toStdString() + ": "),
            c.reportsFailure)
      << diag.joined();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TolerantReadTest,
    ::testing::Values(
        ReadCase{"missing", std::nullopt, std::nullopt, false},
        ReadCase{"blank", " \n\t", std::nullopt, false},
        ReadCase{"comments_and_commas", "// c\n{\n \"a\": [1, 2,], /* b */\n \"u\": \"http://h//p\",\n}\n",
                 R"({"a":[1,2],"u":"http://h//p"})", false},
        ReadCase{"comma_in_string_kept", R"({"a": "x, }",})", R"({"a":"x, }"})", false},
        ReadCase{"single_quotes_fail", "{'a': 1}", std::nullopt, true},
        ReadCase{"unquoted_keys_fail", "{a: 1}", std::nullopt, true},
        ReadCase{"not_an_object", "[1, 2]", std::nullopt, true},
        ReadCase{"order_kept", R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A secret file with no earlier mode gets 0600, and 0644 is tightened to 0600, while a stricter
// 0400 is kept. A plain file keeps whatever mode it had.
TEST(ReplaceFileAtomically, ModesAndReaders) {
  HomeFolder home;
  struct Case {
    std::optional<int> before;
    FileSecrecy secrecy;
    int after;
  };
  const std::vector<Case> cases = {
      {std::nullopt, FileSecrecy::secret, 0600}, {0644, FileSecrecy::secret, 0600}, {0400, FileSecrecy::secret, 0400},
      {0640, FileSecrecy::plain, 0640},          {0600, FileSecrecy::plain, 0600},
  };
  for (const auto& c : cases) {
    QFile::remove(home("f"));
    if (c.before) home.write("f", "old", *c.before);
    replaceFileAtomically(home("f"), "new", c.secrecy);
    EXPECT_EQ(home.read("f"), "new");
    EXPECT_EQ(home.mode("f"), c.after) << c.before.value_or(-1);
  }

  // A reader that opened the old file keeps reading the whole old file: it was replaced,
  // not truncated and rewritten.
  home.write("f", "old content", 0600);
  QFile reader(home("f"));
  ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
  replaceFileAtomically(home("f"), "new content", FileSecrecy::secret);
  EXPECT_EQ(reader.readAll().toStdString(), "old content");
  EXPECT_EQ(home.entries(), std::vector<std::string>{"f"});  // nothing left beside it
}

// Backing up a missing file does nothing. A second backup in the same second keeps the first copy
// rather than overwriting it. A 0644 source is backed up as 0600, while 0400 is kept.
TEST(BackupFile, CopiesOnceAndKeepsAnExistingBackup) {
  HomeFolder home;
  const QDateTime t(QDate(2025, 3, 7), QTime(9, 5, 2));
  backupFile(home("missing.json"), t);
  EXPECT_TRUE(home.entries().empty());

  home.write("s.json", "first", 0644);
  backupFile(home("s.json"), t);
  home.write("s.json", "second", 0644);
  backupFile(home("s.json"), t);  // same second
  EXPECT_EQ(home.read("s.json.bak.2025-03-07_09-05-02"), "first");
  EXPECT_EQ(home.mode("s.json.bak.2025-03-07_09-05-02"), 0600);

  home.write("strict.json", "x", 0400);
  backupFile(home("strict.json"), t);
  EXPECT_EQ(home.mode("strict.json.bak.2025-03-07_09-05-02"), 0400);

  // A stamp with every part padded.
  EXPECT_EQ(backupStamp(QDateTime(QDate(987, 1, 2), QTime(3, 4, 5))).toStdString(), "987-01-02_03-04-05");
}

// Any entry already holding the backup name, even a folder, counts as a backup. A 240-character
// name plus .bak. and a 19-character stamp is 264 characters, so the copy fails and throws.
TEST(BackupFile, AFailedCopyThrows) {
  HomeFolder home;
  const QDateTime t(QDate(2025, 3, 7), QTime(9, 5, 2));
  // An existing name is kept whatever it is.
  QDir().mkpath(home("s.json.bak.2025-03-07_09-05-02"));
  home.write("s.json", "x");
  EXPECT_NO_THROW(backupFile(home("s.json"), t));
  // The backup's name is longer than a file name may be.
  const QString longName(240, QLatin1Char('n'));
  home.write(longName, "x");
  EXPECT_THROW(backupFile(home(longName), t), std::runtime_error);
}

// Renders epoch milliseconds in the local time zone, dropping the remainder below one second, so
// expected labels hold in any zone.
std::string localLabel(qint64 ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// An exact stamp becomes a spaced date and time, and an all-digit suffix is read as epoch
// milliseconds in local time. Anything else, including an unpadded stamp or an empty suffix, comes
// back unchanged.
TEST(BackupSuffixToLabel, StampsMillisecondsAndOtherSuffixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-03-07_09-05-02", "2025-03-07 09:05:02"},
      {"1700000000000", localLabel(1700000000000)},
      {"old", "old"},
      {"2025-3-7_09-05-02", "2025-3-7_09-05-02"},
      {"", ""},
  };
  for (const auto& [suffix, label] : cases) EXPECT_EQ(backupSuffixToLabel(suffix), label) << suffix;
}

// Codex's primary file is auth.json, not the config.toml that detection reports. Cursor and aider
// have no primary file.
TEST(PrimaryToolConfigPath, OneFilePerConfigurableTool) {
  HomeFolder home;
  const std::vector<std::pair<std::string, std::optional<QString>>> cases = {
      {"claude_code", home(".claude/settings.json")}, {"openclaw", home(".openclaw/openclaw.json")},
      {"codex", home(".codex/auth.json")},           {"gemini_cli", home(".gemini/.env")},
      {"hermes_agent", home(".hermes/config.yaml")}, {"cursor", std::nullopt},
      {"aider", std::nullopt}};
  for (const auto& [id, path] : cases) EXPECT_EQ(primaryToolConfigPath(id), path) << id;
}

// Only regular files named after the primary file plus .bak. and a suffix are listed. A bare .bak,
// another file's backup, a folder and a symlink are all skipped.
TEST(ListToolConfigBackups, RegularBackupFilesNewestFirst) {
  HomeFolder home;
  EXPECT_TRUE(listToolConfigBackups("claude_code").empty());  // no folder
  home.write(".claude/settings.json", "{}");
  home.write(".claude/settings.json.bak.2025-03-07_09-05-02", "a");
  home.write(".claude/settings.json.bak.1700000000000", "b");
  home.write(".claude/settings.json.bak.old", "c");
  home.write(".claude/settings.json.bak", "not a backup name");
  home.write(".claude/other.json.bak.2025-01-01_00-00-00", "other file");
  QDir().mkpath(home(".claude/settings.json.bak.folder"));
  QFile::link(home(".claude/settings.json.bak.old"), home(".claude/settings.json.bak.link"));

  const auto listed = listToolConfigBackups("claude_code");
  const std::vector<ToolConfigBackup> expected = {
      {home(".claude/settings.json.bak.old").toStdString(), "old"},
      {home(".claude/settings.json.bak.2025-03-07_09-05-02").toStdString(), "2025-03-07 09:05:02"},
      {home(".claude/settings.json.bak.1700000000000").toStdString(), localLabel(1700000000000)},
  };
  EXPECT_EQ(listed, expected);
  EXPECT_FALSE(toolConfigBackupExists("cursor"));
}

class RestoreTest : public ::testing::Test {
 protected:
  // now returns the clock field, so each write's backup stamp is fixed and can be moved by
  // advancing clock.
  RestoreTest() {
    ToolConfigWritersDeps deps;
    deps.now = [this] { return clock; };
    deps.sandboxContainerHome = [] { return false; };
    deps.runner = std::make_shared<test::ScriptedRunner>();
    writers = std::make_unique<ToolConfigWriters>(std::move(deps));
  }
  bool restore(const std::string& toolId, const ToolConfigBackup& backup) {
    return vexmora::test::run(writers->restoreToolConfigBackup(toolId, backup));
  }

  HomeFolder home;
  DiagCapture diag;
  QDateTime clock{QDate(2025, 3, 7), QTime(9, 5, 2)};
  std::unique_ptr<ToolConfigWriters> writers;
};

// Each write backs up the current file first, so the older backup holds the original text, comment
// included. The restore puts those bytes back with mode 0600, and creates no new backup.
TEST_F(RestoreTest, PutsThePrimaryFileBack) {
  const std::string original = "{\n  // mine\n  \"theme\": \"dark\"\n}\n";
  home.write(".claude/settings.json", original, 0644);
  ASSERT_TRUE(vexmora::test::run(writers->writeToolConfig("sk-aaaaaaaaaaaa", {}, "https://svc/v1", "claude_code")));
  clock = clock.addSecs(60);
  ASSERT_TRUE(vexmora::test::run(writers->writeToolConfig("sk-bbbbbbbbbbbb", {}, "https://svc/v1", "claude_code")));
  const auto listed = listToolConfigBackups("claude_code");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].label, "2025-03-07 09:06:02");
  EXPECT_EQ(listed[1].label, "2025-03-07 09:05:02");

  ASSERT_TRUE(restore("claude_code", listed[1]));
  EXPECT_EQ(home.read(".claude/settings.json"), original);
  EXPECT_EQ(home.mode(".claude/settings.json"), 0600);
  EXPECT_EQ(listToolConfigBackups("claude_code"), listed);  // backups stay, none added
}

// The Codex write produces one backup, of auth.json. Restoring it rewrites auth.json only, and
// config.toml keeps what the write put there.
TEST_F(RestoreTest, CodexRestoreReplacesAuthOnly) {
  home.write(".codex/auth.json", "{\"OPENAI_API_KEY\":\"sk-mine\"}");
  home.write(".codex/config.toml", "base_url = \"https://mine\"\n");
  ASSERT_TRUE(vexmora::test::run(writers->writeToolConfig("sk-aaaaaaaaaaaa", {}, "https://svc/v1", "codex")));
  const auto toml = home.read(".codex/config.toml");
  const auto listed = listToolConfigBackups("codex");
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(restore("codex", listed[0]));
  EXPECT_EQ(home.read(".codex/auth.json"), "{\"OPENAI_API_KEY\":\"sk-mine\"}");
  EXPECT_EQ(home.read(".codex/config.toml"), toml);
}

// A backup of another tool's file, a tool with no primary file and a backup that does not exist
// are all refused, and the target file is left as it was.
TEST_F(RestoreTest, RefusesWhatIsNoBackupOfTheTool) {
  home.write(".codex/auth.json", "codex");
  home.write(".claude/settings.json.bak.2025-03-07_09-05-02", "claude");
  const ToolConfigBackup claudeBackup{home(".claude/settings.json.bak.2025-03-07_09-05-02").toStdString(), "x"};
  EXPECT_FALSE(restore("codex", claudeBackup));
  EXPECT_EQ(home.read(".codex/auth.json"), "codex");
  EXPECT_TRUE(diag.contains("[ToolConfigService] restore failed: ")) << diag.joined();
  EXPECT_FALSE(restore("cursor", claudeBackup));
  const ToolConfigBackup gone{home(".codex/auth.json.bak.gone").toStdString(), "gone"};
  EXPECT_FALSE(restore("codex", gone));
  EXPECT_EQ(home.read(".codex/auth.json"), "codex");
}

}  // namespace
}  // namespace vexmora::tool_config
