/*
 * Tests ToolConfigWriters writing tool settings under HOME, either for the local proxy on port
 * 18721 or for a cloud endpoint. Each test gets a fresh home, a key store that records
 * registrations, a scripted runner for chmod, scripted folder access, and a clock and sandbox flag
 * the test controls. Built-in writers merge into existing files and keep the user's other
 * settings. They back up each replaced file under a clock-derived name and make key files 0600.
 * Local writes register the trimmed key first. Further cases cover refusals, dedicated writers,
 * one-at-a-time writes per tool and signed service scripts with fallback.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "support/async_test.h"
#include "support/diag_capture.h"
#include "test_signing.h"
#include "tool_home_fixture.h"
#include "core/vex_mora/tool_config/tool_backups.h"
#include "core/vex_mora/tool_config/tool_config_writers.h"
#include "core/vex_mora/tool_config/tool_script_engine.h"

namespace vexmora::tool_config {
namespace {

using test::HomeFolder;
using test::KeyStoreGateway;
using test::ScriptedFolderAccess;
using test::ScriptedRunner;
using vexmora::test::DiagCapture;
using vexmora::test::run;

// The key written into the files; local writes also register it with the gateway.
const std::string kKey = "sk-test-0123456789wxyz";
// The starting clock; every backup name in these tests is derived from this value as the tests
// move it.
const QDateTime kFirstWrite(QDate(2025, 3, 7), QTime(9, 5, 2));

// Returns the built-in definition for the id; when none exists it returns a definition holding
// only the id, which the unknown-tool cases rely on.
ToolDefinition builtIn(const std::string& id) {
  for (const auto& d : builtInToolDefinitions())
    if (d.id == id) return d;
  ToolDefinition d;
  d.id = id;
  return d;
}

// Stands in for a dedicated tool writer and keeps every target it is handed.
class RecordingToolWriter : public ToolFileWriter {
 public:
  std::vector<ToolWriteTarget> targets;
  QCoro::Task<void> write(ToolWriteTarget target) override {
    targets.push_back(target);
    co_return;
  }
};

class WritersTest : public ::testing::Test {
 protected:
  WritersTest() {
    ToolConfigWritersDeps deps;
    deps.access = access;
    deps.gateway = gateway;
    deps.runner = runner;
    // Both lambdas read the members on every call, so a test changes the time or the sandbox
    // answer just by assigning clock or sandboxed.
    deps.now = [this] { return clock; };
    deps.sandboxContainerHome = [this] { return sandboxed; };
    // Built in the body, after every member it reads. home is the first member, so HOME already
    // points at the fresh folder; it is destroyed last, so HOME is restored only after writers is
    // gone.
    writers = std::make_unique<ToolConfigWriters>(std::move(deps));
  }

  // A local write on port 18721; the tool id is passed both to look up the definition and as the
  // last id argument.
  bool local(const std::string& toolId, const std::string& key = kKey, ToolWriteOptions options = {}) {
    return run(writers->writeToolConfigForLocalProxy(builtIn(toolId), 18721, key, toolId, options));
  }
  bool cloud(const std::string& toolId, const std::string& endpoint, const std::string& key = kKey,
             ToolWriteOptions options = {}) {
    // A cloud write, which takes the key first and then the definition and the endpoint.
    return run(writers->writeToolConfig(key, builtIn(toolId), endpoint, toolId, options));
  }

  HomeFolder home;
  DiagCapture diag;
  std::shared_ptr<KeyStoreGateway> gateway = std::make_shared<KeyStoreGateway>();
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<ScriptedFolderAccess> access = std::make_shared<ScriptedFolderAccess>();
  QDateTime clock = kFirstWrite;
  bool sandboxed = false;
  std::unique_ptr<ToolConfigWriters> writers;
};

TEST_F(WritersTest, ClaudeCodeLocalWriteOnAFreshHome) {
  ASSERT_TRUE(local("claude_code")) << diag.joined();
  // On a fresh home the file is four-space JSON. The base URL points at the local port without
  // /v1, and the token, a default timeout and the traffic flag are added.
  EXPECT_EQ(home.read(".claude/settings.json"),
            "{\n"
            "    \"env\": {\n"
            "        \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:18721\",\n"
            "        \"ANTHROPIC_AUTH_TOKEN\": \"sk-test-0123456789wxyz\",\n"
            "        \"API_TIMEOUT_MS\": \"3000000\",\n"
            "        \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": 1\n"
            "    }\n"
            "}\n");
  // The file holding the key is created with mode 0600.
  EXPECT_EQ(home.mode(".claude/settings.json"), 0600);
  // The local write registered the key exactly once.
  EXPECT_EQ(gateway->registrations, std::vector<std::string>{kKey});
  // Nothing to back up: the only entries are the folder and the file.
  EXPECT_EQ(home.entries(), (std::vector<std::string>{".claude", ".claude/settings.json"}));
  // Nothing is listed, because no earlier file existed to back up.
  EXPECT_TRUE(listToolConfigBackups("claude_code").empty());
}

TEST_F(WritersTest, ClaudeCodeCloudWriteKeepsTheUsersSettingsAndBacksUpTheOriginal) {
  // The input has a line comment, trailing commas, a block comment, and a string containing // and
  // } that must survive as text.
  const std::string original =
      "// my settings\n"
      "{\n"
      "  \"permissions\": {\"allow\": [\"Bash(ls:*)\",],}, /* trailing, */\n"
      "  \"env\": {\n"
      "    \"ANTHROPIC_API_KEY\": \"sk-old-key-00000000\",\n"
      "    \"API_TIMEOUT_MS\": \"600000\",\n"
      "    \"NOTE\": \"a // not a comment, }\",\n"
      "  },\n"
      "  \"theme\": \"dark\",\n"
      "}\n";
  home.write(".claude/settings.json", original, 0644);
  ToolWriteOptions options;
  options.defaultModel = "vexmora-route-12/gpt-4o";
  // The endpoint ends in /v1/, which is stripped for the base URL.
  ASSERT_TRUE(cloud("claude_code", "https://api.vexmora.example/v1/", kKey, options)) << diag.joined();
  // Comments and trailing commas are gone, and the JSON is re-indented. The old key entry is
  // removed and the user's timeout is kept instead of the default. New entries follow the existing
  // ones, and the model is the result of claudeCodeModelId.
  EXPECT_EQ(home.read(".claude/settings.json"),
            "{\n"
            "    \"permissions\": {\n"
            "        \"allow\": [\n"
            "            \"Bash(ls:*)\"\n"
            "        ]\n"
            "    },\n"
            "    \"env\": {\n"
            "        \"API_TIMEOUT_MS\": \"600000\",\n"
            "        \"NOTE\": \"a // not a comment, }\",\n"
            "        \"ANTHROPIC_BASE_URL\": \"https://api.vexmora.example\",\n"
            "        \"ANTHROPIC_AUTH_TOKEN\": \"sk-test-0123456789wxyz\",\n"
            "        \"ANTHROPIC_MODEL\": \"vex_mora/route12:gpt-4o\",\n"
            "        \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": 1\n"
            "    },\n"
            "    \"theme\": \"dark\"\n"
            "}\n");
  // The mode is tightened from the 0644 the file had before.
  EXPECT_EQ(home.mode(".claude/settings.json"), 0600);
  EXPECT_TRUE(gateway->registrations.empty());  // cloud writes register nothing

  // The backup suffix is the clock at write time: the date and time are joined by an underscore,
  // and their fields by dashes.
  const QString backup = ".claude/settings.json.bak.2025-03-07_09-05-02";
  EXPECT_EQ(home.read(backup), original);
  // The backup holds the old key, so it is 0600 too.
  EXPECT_EQ(home.mode(backup), 0600);
  const auto listed = listToolConfigBackups("claude_code");
  ASSERT_EQ(listed.size(), 1u);
  // The listing gives the backup's full path and its time written with spaces and colons.
  EXPECT_EQ(listed[0], (ToolConfigBackup{home(backup).toStdString(), "2025-03-07 09:05:02"}));
  EXPECT_TRUE(toolConfigBackupExists("claude_code"));
}

TEST_F(WritersTest, ClaudeCodeModelStaysWithoutADefaultAndAnUnparsableFileStartsEmpty) {
  home.write(".claude/settings.json", R"({"env":{"ANTHROPIC_MODEL":"opus","ANTHROPIC_AUTH_TOKEN":"sk-x"}})");
  ASSERT_TRUE(local("claude_code"));
  // With no defaultModel passed, the user's model entry stays.
  EXPECT_NE(home.read(".claude/settings.json")->find("\"ANTHROPIC_MODEL\": \"opus\""), std::string::npos);

  // Single-quoted JSON does not decode: the writer starts from an empty object.
  clock = clock.addSecs(5);
  // The clock was moved five seconds ahead, so this write's backup gets a name of its own, the one
  // checked below.
  home.write(".claude/settings.json", "{'env': {}, 'theme': 'dark'}");
  ASSERT_TRUE(local("claude_code"));
  // Starting from an empty object drops everything the user had, theme included.
  EXPECT_EQ(home.read(".claude/settings.json")->find("theme"), std::string::npos);
  // The backup keeps the unparsable text byte for byte.
  EXPECT_EQ(home.read(".claude/settings.json.bak.2025-03-07_09-05-07"), "{'env': {}, 'theme': 'dark'}");
  // The parse failure is logged with the full path, and the write still goes ahead.
  EXPECT_TRUE(diag.contains("[ToolConfigService] Failed to parse " + home(".claude/settings.json").toStdString() + ": "))
      << diag.joined();
}

TEST(ClaudeCodeModelId, PickerFormsBecomeClaudeCodeForms) {
  // vexmora-route-N/model becomes vex_mora/routeN:model, keeping the whole model even with slashes
  // or colons. The platform form maps the same way. A missing number or model, other
  // capitalisation, other names and already-converted ids pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vexmora-route-12/gpt-4o", "vex_mora/route12:gpt-4o"},
      {"vexmora-route-3/org/model:tag", "vex_mora/route3:org/model:tag"},
      {"vexmora-platform/claude-sonnet-4", "vex_mora/platform:claude-sonnet-4"},
      {"vexmora-route-/gpt", "vexmora-route-/gpt"},
      {"vexmora-route-12/", "vexmora-route-12/"},
      {"vexmora-platform/", "vexmora-platform/"},
      {"Vexmora-route-1/x", "Vexmora-route-1/x"},
      {"claude-opus-4", "claude-opus-4"},
      {"vex_mora/route3:x", "vex_mora/route3:x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(claudeCodeModelId(in), out) << in;
}

TEST(WithoutTrailingV1, RemovesOneSuffixOnly) {
  // Exactly one /v1 or /v1/ is removed; /v10 does not match, and a bare trailing slash stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://svc/v1", "https://svc"},   {"https://svc/v1/", "https://svc"}, {"https://svc/v1/v1", "https://svc/v1"},
      {"https://svc/v10", "https://svc/v10"}, {"https://svc", "https://svc"},   {"https://svc/", "https://svc/"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(withoutTrailingV1(in), out) << in;
}

TEST_F(WritersTest, CodexReplacesAuthAndEveryBaseUrlLine) {
  home.write(".codex/auth.json", "{\"OPENAI_API_KEY\": \"sk-old\", \"tokens\": {\"id\": 1}}\n");
  // Holds one indented base_url and another in a provider section, written without spaces and with
  // single quotes.
  const std::string toml =
      "model = \"o3\"\n"
      "  base_url = \"https://old.example/v1\"\n"
      "\n"
      "[model_providers.other]\n"
      "name = \"Other\"\n"
      "base_url='https://other.example'\n";
  home.write(".codex/config.toml", toml);
  ASSERT_TRUE(local("codex")) << diag.joined();
  // auth.json is rewritten with only the key, in two-space JSON; the tokens object is dropped.
  EXPECT_EQ(home.read(".codex/auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-test-0123456789wxyz\"\n}\n");
  EXPECT_EQ(home.mode(".codex/auth.json"), 0600);
  // Both base_url lines become one normalized line with the local endpoint plus /v1; every other
  // line is left as it was.
  EXPECT_EQ(home.read(".codex/config.toml"),
            "model = \"o3\"\n"
            "base_url = \"http://127.0.0.1:18721/v1\"\n"
            "\n"
            "[model_providers.other]\n"
            "name = \"Other\"\n"
            "base_url = \"http://127.0.0.1:18721/v1\"\n");
  EXPECT_EQ(home.mode(".codex/config.toml"), 0644);  // holds no key: its mode is the user's
  EXPECT_EQ(home.read(".codex/auth.json.bak.2025-03-07_09-05-02"),
            "{\"OPENAI_API_KEY\": \"sk-old\", \"tokens\": {\"id\": 1}}\n");
  // Both files are backed up with the same suffix, since the clock did not move.
  EXPECT_EQ(home.read(".codex/config.toml.bak.2025-03-07_09-05-02"), toml);
  // Only the primary file's backups are listed.
  const auto listed = listToolConfigBackups("codex");
  ASSERT_EQ(listed.size(), 1u);
  // auth.json is the primary file, so its backup is the one listed.
  EXPECT_EQ(listed[0].file, home(".codex/auth.json.bak.2025-03-07_09-05-02").toStdString());
}

TEST_F(WritersTest, CodexConfigFileShapes) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // A missing or empty file gets just the line. A file without base_url gets the line prepended,
  // and a missing final newline stays missing. A commented line is left alone while the active
  // empty one is replaced.
  const std::vector<Case> cases = {
      {std::nullopt, "base_url = \"https://svc.example/v1\"\n"},
      {"", "base_url = \"https://svc.example/v1\"\n"},
      {"model = \"o3\"", "base_url = \"https://svc.example/v1\"\nmodel = \"o3\""},
      {"model = \"o3\"\n", "base_url = \"https://svc.example/v1\"\nmodel = \"o3\"\n"},
      {"# base_url = \"x\"\nbase_url=\"\"\n", "# base_url = \"x\"\nbase_url = \"https://svc.example/v1\"\n"},
  };
  for (const auto& c : cases) {
    if (c.before) home.write(".codex/config.toml", *c.before);
    else QFile::remove(home(".codex/config.toml"));
    // One second per case, so each case's backups get distinct names.
    clock = clock.addSecs(1);
    // For a cloud write the endpoint is written as passed, /v1 included.
    ASSERT_TRUE(cloud("codex", "https://svc.example/v1")) << diag.joined();
    EXPECT_EQ(home.read(".codex/config.toml"), c.after) << c.before.value_or("<missing>");
  }
}

TEST_F(WritersTest, CodexEndpointCannotAddTomlLines) {
  // The endpoint carries a quote, a newline and text shaped like another TOML key.
  ASSERT_TRUE(cloud("codex", "https://svc.example/v1\"\nmodel_provider = \"evil"));
  // The quotes and the newline are escaped inside one TOML string, so no second key line appears.
  EXPECT_EQ(home.read(".codex/config.toml"), "base_url = \"https://svc.example/v1\\\"\\nmodel_provider = \\\"evil\"\n");
}

TEST_F(WritersTest, GeminiCliWritesEnvAndSelectsTheKeyAuth) {
  home.write(".gemini/.env", "GEMINI_API_KEY=old\n", 0644);
  home.write(".gemini/settings.json",
             "{\n  \"theme\": \"Dracula\", // mine\n  \"security\": {\"auth\": {\"selectedType\": \"oauth-personal\", "
             "\"useExternal\": false}}\n}\n");
  ASSERT_TRUE(cloud("gemini_cli", "https://svc.example/v1")) << diag.joined();
  // .env holds the key and the cloud endpoint as passed.
  EXPECT_EQ(home.read(".gemini/.env"), "GEMINI_API_KEY=sk-test-0123456789wxyz\nGOOGLE_GEMINI_BASE_URL=https://svc.example/v1\n");
  // The file ends up 0600 even though the scripted runner runs nothing, so the writer sets the
  // mode itself besides asking for chmod.
  EXPECT_EQ(home.mode(".gemini/.env"), 0600);
  // The line comment is dropped and the JSON is two-space indented. selectedType is replaced,
  // while useExternal and theme stay.
  EXPECT_EQ(home.read(".gemini/settings.json"),
            "{\n"
            "  \"theme\": \"Dracula\",\n"
            "  \"security\": {\n"
            "    \"auth\": {\n"
            "      \"selectedType\": \"gemini-api-key\",\n"
            "      \"useExternal\": false\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(home.read(".gemini/.env.bak.2025-03-07_09-05-02"), "GEMINI_API_KEY=old\n");
  EXPECT_TRUE(home.exists(".gemini/settings.json.bak.2025-03-07_09-05-02"));
  // Exactly one chmod 600 request, naming the .env path.
  ASSERT_EQ(runner->requests.size(), 1u);
  EXPECT_EQ(runner->requests[0].program, "chmod");
  EXPECT_EQ(runner->requests[0].arguments, (QStringList{"600", home(".gemini/.env")}));
}

TEST_F(WritersTest, GeminiCliFreshHomeAndAChmodThatCannotStart) {
  // The runner now reports that the chmod could not start.
  runner->startable = false;
  // The write still succeeds; the chmod failure is only logged, with the runner's error text.
  ASSERT_TRUE(local("gemini_cli")) << diag.joined();
  // For this tool the local endpoint keeps /v1, unlike the claude_code base URL.
  EXPECT_EQ(home.read(".gemini/.env"), "GEMINI_API_KEY=sk-test-0123456789wxyz\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:18721/v1\n");
  EXPECT_EQ(home.read(".gemini/settings.json"),
            "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}\n");
  EXPECT_TRUE(diag.has("[ToolConfigService] Failed to set .env permissions: execvp: No such file or directory"))
      << diag.joined();
}

struct FailureCase {
  // One failing write: the tool, the mode, the key and files placed beforehand, plus the expected
  // log line, registration and silence.
  const char* name;
  std::string toolId;
  bool localMode;
  std::string key;
  std::vector<std::pair<QString, std::string>> files;  // written before
  std::string diagLine;                                 // expected exactly, or empty: any
  bool registers;
  bool quiet;  // no console line at all
};

class WriteFailureTest : public WritersTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFailureTest, AnswersFalse) {
  const auto& c = GetParam();
  for (const auto& [file, content] : c.files) home.write(file, content);
  // Taken after the preset files are written, so it covers only what the failing write might add.
  const auto before = home.entries();
  const bool written = c.localMode ? local(c.toolId, c.key) : cloud(c.toolId, "https://svc.example/v1", c.key);
  EXPECT_FALSE(written);
  if (c.quiet) {
    EXPECT_TRUE(diag.lines().empty()) << diag.joined();
  }
  if (!c.diagLine.empty()) {
    EXPECT_TRUE(diag.has(c.diagLine)) << diag.joined();
  }
  // The gateway saw a registration exactly when the case expects one.
  EXPECT_EQ(!gateway->registrations.empty(), c.registers);
  // With nothing preset, the failed write must leave the home exactly as it was.
  if (c.files.empty()) {
    EXPECT_EQ(home.entries(), before);
  }
}

// Blank or empty keys fail silently before any registration, in both modes. Unknown ids fail
// silently, although the local case registers first. A string env or a numeric security.auth fails
// with a logged line, the local case after registering. openclaw fails because no writer has been
// set.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailureTest,
    ::testing::Values(
        FailureCase{"blank_cloud_key", "claude_code", false, "  ", {}, "", false, true},
        FailureCase{"empty_cloud_key", "codex", false, "", {}, "", false, true},
        FailureCase{"blank_local_key", "claude_code", true, " \t ", {}, "", false, true},
        FailureCase{"unknown_tool_cloud", "cursor", false, kKey, {}, "", false, true},
        FailureCase{"unknown_tool_local", "aider", true, kKey, {}, "", true, true},
        FailureCase{"env_not_an_object",
                    "claude_code",
                    false,
                    kKey,
                    {{".claude/settings.json", R"({"env": "x"})"}},
                    "",
                    false,
                    false},
        FailureCase{"security_not_an_object",
                    "gemini_cli",
                    true,
                    kKey,
                    {{".gemini/settings.json", R"({"security": {"auth": 3}})"}},
                    "",
                    true,
                    false},
        FailureCase{"openclaw_without_writer", "openclaw", false, kKey, {},
                    "[ToolConfigService] Failed to write config for openclaw: no writer for openclaw is installed",
                    false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WritersTest, FailingWritersSayWhy) {
  // env is a string instead of an object.
  home.write(".claude/settings.json", R"({"env": "x"})");
  EXPECT_FALSE(cloud("claude_code", "https://svc/v1"));
  // The log names the field that was not an object. Cloud failures say "write config" and local
  // failures say "write local proxy config".
  EXPECT_TRUE(diag.contains("[ToolConfigService] Failed to write config for claude_code: env of ")) << diag.joined();
  home.write(".gemini/settings.json", R"({"security": {"auth": 3}})");
  EXPECT_FALSE(local("gemini_cli"));
  EXPECT_TRUE(diag.contains("[ToolConfigService] Failed to write local proxy config for gemini_cli: security.auth of "))
      << diag.joined();
  // A writer that fails midway leaves what it already wrote.
  EXPECT_TRUE(home.exists(".gemini/.env"));
}

TEST_F(WritersTest, RegistrationFailureDoesNotStopTheLocalWrite) {
  gateway->failRegistration = true;
  // The key comes padded with spaces and a trailing newline.
  ASSERT_TRUE(local("codex", "  " + kKey + "\n"));
  EXPECT_TRUE(diag.has("[ToolConfigService] registerVexMoraKey failed (continuing write): key store is locked"))
      << diag.joined();
  // Registration saw the trimmed key even though it then threw, and the file holds the trimmed key
  // as well.
  EXPECT_EQ(gateway->registrations, std::vector<std::string>{kKey});  // trimmed
  EXPECT_EQ(home.read(".codex/auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-test-0123456789wxyz\"\n}\n");
}

TEST_F(WritersTest, CloudKeyIsWrittenAsPassed) {
  // Cloud keys are not trimmed; only blank ones are refused.
  ASSERT_TRUE(cloud("codex", "https://svc/v1", " sk-padded "));
  EXPECT_EQ(home.read(".codex/auth.json"), "{\n  \"OPENAI_API_KEY\": \" sk-padded \"\n}\n");
}

TEST_F(WritersTest, SandboxWithoutFolderAccessWritesNothing) {
  sandboxed = true;
  access->hasAccess = false;
  // In a sandbox without folder access the cloud write is refused before anything is written.
  EXPECT_FALSE(cloud("claude_code", "https://svc/v1"));
  EXPECT_TRUE(home.entries().empty());
  access->hasAccess = true;
  EXPECT_TRUE(cloud("claude_code", "https://svc/v1"));
  // Local writes make no access check.
  access->hasAccess = false;
  EXPECT_TRUE(local("codex"));
}

TEST_F(WritersTest, OpenClawAndHermesGoToTheirOwnWriters) {
  auto openclaw = std::make_shared<RecordingToolWriter>();
  auto hermes = std::make_shared<RecordingToolWriter>();
  // Each tool id is now routed to the recording writer given for it.
  writers->setToolWriter("openclaw", openclaw);
  writers->setToolWriter("hermes_agent", hermes);
  ToolWriteOptions options;
  options.defaultModel = "vexmora-platform/gpt-5";
  int progressCalls = 0;
  options.onHermesWriteProgress = [&](int, int, const std::string&) { ++progressCalls; };
  ASSERT_TRUE(local("openclaw", kKey, options));
  ASSERT_TRUE(cloud("hermes_agent", "https://svc/v1", kKey, options));
  ASSERT_EQ(openclaw->targets.size(), 1u);
  // The local target's endpoint gets /v1 added.
  EXPECT_EQ(openclaw->targets[0].endpoint, "http://127.0.0.1:18721/v1");
  EXPECT_EQ(openclaw->targets[0].apiKey, kKey);
  // The default model is handed over unchanged, unlike the claude_code conversion.
  EXPECT_EQ(openclaw->targets[0].defaultModel, "vexmora-platform/gpt-5");
  // openclaw's target has no progress callback. hermes_agent's target has one, and it forwards to
  // onHermesWriteProgress.
  EXPECT_FALSE(openclaw->targets[0].progress);
  ASSERT_EQ(hermes->targets.size(), 1u);
  EXPECT_EQ(hermes->targets[0].endpoint, "https://svc/v1");
  ASSERT_TRUE(hermes->targets[0].progress);
  hermes->targets[0].progress(1, 3, "x");
  EXPECT_EQ(progressCalls, 1);
}

TEST_F(WritersTest, WritesToOneToolRunOneAtATime) {
  // The delay keeps the first write inside registration long enough for the second one to be
  // waiting.
  gateway->registrationDelay = std::chrono::milliseconds(20);
  std::vector<std::optional<std::string>> seenAtRegistration;
  // Each registration records auth.json as it is at that moment.
  gateway->onRegister = [&](const std::string&) { seenAtRegistration.push_back(home.read(".codex/auth.json")); };
  // Both writes are created before either is awaited.
  auto first = writers->writeToolConfigForLocalProxy(builtIn("codex"), 18721, "sk-first-00000000", "codex");
  auto second = writers->writeToolConfigForLocalProxy(builtIn("codex"), 18721, "sk-second-0000000", "codex");
  EXPECT_TRUE(run(std::move(first)));
  EXPECT_TRUE(run(std::move(second)));
  ASSERT_EQ(seenAtRegistration.size(), 2u);
  // The first registration saw no file yet.
  EXPECT_EQ(seenAtRegistration[0], std::nullopt);
  // The second write began only after the first had written its file.
  EXPECT_EQ(seenAtRegistration[1], "{\n  \"OPENAI_API_KEY\": \"sk-first-00000000\"\n}\n");
  // The file ends with the second key, since that write ran last.
  EXPECT_EQ(home.read(".codex/auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-second-0000000\"\n}\n");
}

TEST_F(WritersTest, ServiceScriptTakesPrecedenceAndFailingScriptsFallBack) {
  test::TestSigningKey signer;
  ToolScriptEngineOptions options;
  options.verifyKey = [&] { return signer.publicKeyBase64(); };
  // A real script engine with a real process runner, no reporter, and a verify key taken from
  // signer.
  auto scripts = std::make_shared<ToolScriptEngine>(makeProcessRunner(), nullptr, options);
  ToolConfigWritersDeps deps;
  deps.scripts = scripts;
  deps.gateway = gateway;
  deps.runner = runner;
  deps.now = [this] { return clock; };
  deps.sandboxContainerHome = [] { return false; };
  ToolConfigWriters scripted(std::move(deps));

  // A codex definition whose script, signed by signer, is marked as coming from the service.
  auto withScript = [&](const std::string& script) {
    ToolDefinition d = builtIn("codex");
    d.script = script;
    d.scriptSignature = signer.sign(script);
    d.fromService = true;
    return d;
  };
  const std::string marker = home("script-ran").toStdString();
  // Writes the endpoint and port it received to a marker in the home, and only when the action is
  // write.
  const std::string ok = "[ \"$QORVEL_ACTION\" = write ] && echo \"$QORVEL_ENDPOINT $QORVEL_LOCAL_PROXY_PORT\" > '" +
                         marker + "'\n";
  ASSERT_TRUE(run(scripted.writeToolConfigForLocalProxy(withScript(ok), 18721, kKey, "codex")));
  // The local path passed the local endpoint with /v1 and the port to the script.
  EXPECT_EQ(home.read("script-ran"), "http://127.0.0.1:18721/v1 18721\n");
  // The script succeeded, so the built-in writer never ran and no .codex folder exists.
  EXPECT_FALSE(home.exists(".codex"));

  // A failing script on the cloud path falls back to the built-in writer and still answers true.
  ASSERT_TRUE(run(scripted.writeToolConfig(kKey, withScript("exit 1"), "https://svc/v1", "codex")));
  EXPECT_TRUE(diag.has("[ToolConfigService] Remote script writeConfig failed for codex, falling back to built-in"))
      << diag.joined();
  // The fallback wrote the built-in auth file.
  EXPECT_TRUE(home.exists(".codex/auth.json"));
  // On the local path the fallback logs its own wording, with localProxy.
  ASSERT_TRUE(run(scripted.writeToolConfigForLocalProxy(withScript("exit 2"), 18721, kKey, "codex")));
  EXPECT_TRUE(diag.has("[ToolConfigService] Remote script writeConfig(localProxy) failed for codex, falling back to "
                       "built-in"))
      << diag.joined();
}

}  // namespace
}  // namespace vexmora::tool_config
