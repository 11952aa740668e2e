/*
 * Exercises OpenClawIntegration from model-id mapping and its batch JSON document to real process
 * runs. Writes go through `openclaw config set --batch-json` and fall back to editing
 * openclaw.json, with a timestamped backup. Restarts run gateway restart, then stop and start,
 * then Node-version retries via nvm folders or a login shell. Detection reads openclaw.json and
 * agent auth profiles. A final test wires both this integration and Hermes into the shared writer
 * and detector dispatch. The fixture records pauses, fixes the backup timestamp and registers kKey
 * with the gateway.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>

#include <boost/json.hpp>

#include <memory>
#include <vector>

#include "core/json/json_writer.h"
#include "core/vex_mora/tool_config/openclaw_integration.h"
#include "core/vex_mora/tool_config/tool_integration_providers.h"
#include "core/vex_mora/tool_config/tool_backups.h"
#include "fake_tool_programs.h"
#include "support/async_test.h"
#include "support/diag_capture.h"
#include "tool_home_fixture.h"

namespace vexmora::tool_config {
namespace {

using namespace std::chrono_literals;
using test::FakeProgramFolder;
using test::HomeFolder;
using ::testing::ElementsAre;
using Calls = std::vector<std::vector<std::string>>;

// Registered in every fixture, so an entry holding it on a gateway URL is managed; its masked
// suffix is "****5678".
constexpr char kKey[] = "sk-test1234abcd5678";
constexpr char kLocalEndpoint[] = "http://127.0.0.1:18721/v1";
const std::vector<std::string> kGatewayUrls{"http://127.0.0.1:18721"};
constexpr char kServiceBase[] = "https://www.qorvels.com";

// Records the requested delay and returns at once, so restart sequences never sleep and tests can
// check the one-second gap.
QCoro::Task<void> recordPause(std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses,
                              std::chrono::milliseconds ms) {
  pauses->push_back(ms);
  co_return;
}

class OpenClawTest : public ::testing::Test {
 protected:
  // The backup hook uses a fixed timestamp, so backup file names are predictable. `access` scripts
  // the outcome of probing the home folder.
  OpenClawTest() {
    gateway->keys = {kKey};
    OpenClawDeps deps;
    deps.runner = std::make_shared<QProcessRunner>();
    deps.gateway = gateway;
    deps.access = access;
    deps.limits.lookup = 20s;
    deps.limits.write = 20s;
    deps.limits.restart = 20s;
    auto recorded = pauses;
    deps.pause = [recorded](std::chrono::milliseconds ms) { return recordPause(recorded, ms); };
    deps.backup = [](const QString& path) {
      backupFile(path, QDateTime(QDate(2025, 3, 7), QTime(9, 5, 2)));
    };
    openclaw = std::make_shared<OpenClawIntegration>(std::move(deps));
  }

  ToolDefinition definition() const {
    ToolDefinition d;
    d.id = "openclaw";
    d.displayName = "OpenClaw";
    return d;
  }
  ToolConfigResult detect() {
    return vexmora::test::run(openclaw->detect(definition(), kServiceBase, kGatewayUrls));
  }
  // Parses the written openclaw.json; a missing file parses the empty string instead.
  boost::json::value configJson() const { return json::parse(home.read(".openclaw/openclaw.json").value_or("")); }
  void expectNoKeyInDiagnostics() const {
    EXPECT_EQ(diags.joined().find(kKey), std::string::npos) << diags.joined();
  }

  HomeFolder home;
  vexmora::test::DiagCapture diags;
  std::shared_ptr<test::KeyStoreGateway> gateway = std::make_shared<test::KeyStoreGateway>();
  std::shared_ptr<test::ScriptedFolderAccess> access = std::make_shared<test::ScriptedFolderAccess>();
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::shared_ptr<OpenClawIntegration> openclaw;
};

// ---------------------------------------------------------------------------------------------
// Model ids and the batch document

TEST(OpenClawModelIds, PickerFormToOpenClawAndBack) {
  struct Case {
    std::string picker, written;
  };
  // Plain ids gain "vexmora/". Route and platform picker prefixes become "vexmora/route-N:" and
  // "vexmora/platform:" with the rest kept whole, including further slashes or colons. Any other
  // id containing "/" passes through, matching only the exact lowercase prefix with digits.
  const std::vector<Case> cases = {
      {"gpt-4o", "vexmora/gpt-4o"},
      {"vexmora-route-3/deepseek/deepseek-chat", "vexmora/route-3:deepseek/deepseek-chat"},
      {"vexmora-route-12/gpt-4o", "vexmora/route-12:gpt-4o"},
      {"vexmora-platform/claude:sonnet", "vexmora/platform:claude:sonnet"},
      {"openai/gpt-4o", "openai/gpt-4o"},
      // Case-sensitive and anchored: these are just ids with a "/".
      {"VexMora-route-3/x", "VexMora-route-3/x"},
      {"vexmora-route-x/y", "vexmora-route-x/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openclawModelId(c.picker), c.written) << c.picker;
    // The reverse map recovers the picker form except for ids that had no "/": "vexmora/gpt-4o"
    // maps back to itself, not to "gpt-4o".
    EXPECT_EQ(openclawModelIdForPicker(c.written), c.picker.find('/') == std::string::npos ? c.written : c.picker)
        << c.written;
  }
  EXPECT_EQ(openclawModelIdForPicker("vexmora/route-12:gpt-4o"), "vexmora-route-12/gpt-4o");
  EXPECT_EQ(openclawModelIdForPicker("vexmora/platform:gpt-4o"), "vexmora-platform/gpt-4o");
  // An empty route number is not recognised, so the id is left alone.
  EXPECT_EQ(openclawModelIdForPicker("vexmora/route-:gpt-4o"), "vexmora/route-:gpt-4o");
}

TEST(OpenClawBatchDocument, IsCompactWithProviderFirstAndModelOnlyWhenGiven) {
  // The provider entry always comes first, with an empty models array and the "openai-completions"
  // api value.
  const std::string provider =
      R"({"path":"models.providers.vexmora","value":{"baseUrl":"http://127.0.0.1:18721/v1",)"
      R"("apiKey":"sk-test1234abcd5678","api":"openai-completions","models":[]}})";
  EXPECT_EQ(openClawBatchDocument(kLocalEndpoint, kKey, std::string("vexmora-route-3/deepseek/deepseek-chat")),
            "[" + provider + R"(,{"path":"agents.defaults.model","value":{"primary":"vexmora/route-3:deepseek/deepseek-chat"}}])");
  // A missing or empty model omits the agents.defaults.model entry entirely.
  EXPECT_EQ(openClawBatchDocument(kLocalEndpoint, kKey, std::nullopt), "[" + provider + "]");
  EXPECT_EQ(openClawBatchDocument(kLocalEndpoint, kKey, std::string()), "[" + provider + "]");
  // Not trimmed: a blank model is still a model.
  EXPECT_THAT(openClawBatchDocument(kLocalEndpoint, kKey, std::string(" ")),
              ::testing::HasSubstr(R"({"primary":"vexmora/ "})"));
}

TEST(OpenClawTexts, NodeMajorFailureSummaryAndShellWord) {
  // Matches "node.js" case-insensitively, then spaces and a "v" prefix, and keeps only the major
  // ("v22.12+" gives 22). "Node v20" lacks ".js" and yields nullopt.
  EXPECT_EQ(parseRequiredNodeMajorFromOpenClawText("openclaw requires Node.js v22.12+ (found v18)"), 22);
  EXPECT_EQ(parseRequiredNodeMajorFromOpenClawText("needs NODE.JS   V20"), 20);
  EXPECT_EQ(parseRequiredNodeMajorFromOpenClawText("Node v20 required"), std::nullopt);

  ProcessResult r;
  r.started = true;
  r.exitCode = 3;
  // The summary prefers trimmed stderr, then trimmed stdout, and only then falls back to "exit
  // code N".
  EXPECT_EQ(openClawCliFailureSummary(r), "exit code 3");
  r.standardOutput = "  out text \n";
  EXPECT_EQ(openClawCliFailureSummary(r), "out text");
  r.standardError = "\n err text";
  EXPECT_EQ(openClawCliFailureSummary(r), "err text");

  // Each single quote becomes close-quote, escaped quote, reopen; an empty string becomes a pair
  // of quotes.
  EXPECT_EQ(bashSingleQuotedString("/Users/o'neil"), "'/Users/o'\\''neil'");
  EXPECT_EQ(bashSingleQuotedString(""), "''");
}

TEST(OpenClawTexts, LoginShellScriptQuotesHomeAndProgram) {
  OpenClawDeps deps;
  deps.home = [] { return QStringLiteral("/Users/o'neil"); };
  OpenClawIntegration integration(std::move(deps));
  // HOME and the program path are single-quoted. NVM_DIR is built from the quoted home. nvm.sh is
  // sourced, then `nvm use` tries the given major, "node" and "default" in turn with all output
  // discarded, before the quoted program runs `gateway restart`.
  EXPECT_EQ(integration.nvmLoginShellScript("/opt/my tools/openclaw", 20),
            "export HOME='/Users/o'\\''neil' && export NVM_DIR='/Users/o'\\''neil'/.nvm && . \"$NVM_DIR/nvm.sh\" && "
            "(nvm use 20 >/dev/null 2>&1 || nvm use node >/dev/null 2>&1 || nvm use default >/dev/null 2>&1); "
            "'/opt/my tools/openclaw' gateway restart");
}

TEST(ShellEnvironment, PrependsNonBlankFoldersToPath) {
  QProcessEnvironment base;
  base.insert("PATH", "/usr/bin:/bin");
  base.insert("OTHER", "x");
  // Entries made only of whitespace are dropped, non-blank ones are kept with their spaces, and
  // all are joined with ":" ahead of the old PATH.
  const auto env = envWithPrependedPath({"/a", " ", "", " /b "}, base);
  EXPECT_EQ(env.value("PATH"), "/a: /b :/usr/bin:/bin");
  EXPECT_EQ(env.value("OTHER"), "x");
  // With nothing non-blank PATH stays as it was, and with no old PATH no trailing colon is added.
  EXPECT_EQ(envWithPrependedPath({"  "}, base).value("PATH"), "/usr/bin:/bin");
  QProcessEnvironment empty;
  EXPECT_EQ(envWithPrependedPath({"/a", "/b"}, empty).value("PATH"), "/a:/b");
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(OpenClawTest, WriteRunsConfigSetWithTheBatchDocumentAndTouchesNoFile) {
  FakeProgramFolder fakes;
  fakes.addRecorder("openclaw");
  // A successful batch call is the only program invocation, and no config file is created.
  ASSERT_TRUE(vexmora::test::run(openclaw->writeConfig(kLocalEndpoint, kKey, std::string("gpt-4o"))));
  EXPECT_THAT(fakes.calls(),
              ElementsAre(ElementsAre("openclaw", "config", "set", "--batch-json",
                                      openClawBatchDocument(kLocalEndpoint, kKey, std::string("gpt-4o")))));
  EXPECT_FALSE(home.exists(".openclaw"));
  expectNoKeyInDiagnostics();
}

TEST_F(OpenClawTest, FailingConfigSetFallsBackToTheFileAndMasksTheKey) {
  FakeProgramFolder fakes;
  fakes.addRecorder("openclaw");
  // The hook echoes the batch document, which contains the key, so the logged failure must still
  // hide it.
  fakes.setHook("openclaw", "echo \"invalid batch: $4\" >&2\nexit 2\n");
  home.write(".openclaw/openclaw.json", R"({"theme": "dark", "models": {"providers": {"other": {"baseUrl": "x"}}}})");

  ASSERT_TRUE(vexmora::test::run(openclaw->writeConfig(kLocalEndpoint, kKey, std::string("gpt-4o"))));
  EXPECT_TRUE(diags.contains("[ToolConfigService] openclaw config set failed (exit 2): invalid batch: "));
  expectNoKeyInDiagnostics();
  // The fallback merges rather than overwrites: "theme" and the other provider survive, the
  // vexmora entry is appended, and the model is stored in written form under agents.defaults.
  // Output uses two-space indentation and ends with a newline.
  EXPECT_EQ(home.read(".openclaw/openclaw.json"),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"models\": {\n"
            "    \"providers\": {\n"
            "      \"other\": {\n"
            "        \"baseUrl\": \"x\"\n"
            "      },\n"
            "      \"vexmora\": {\n"
            "        \"baseUrl\": \"http://127.0.0.1:18721/v1\",\n"
            "        \"apiKey\": \"sk-test1234abcd5678\",\n"
            "        \"api\": \"openai-completions\",\n"
            "        \"models\": []\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"agents\": {\n"
            "    \"defaults\": {\n"
            "      \"model\": {\n"
            "        \"primary\": \"vexmora/gpt-4o\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The backup keeps the original bytes, not a reformatted copy.
  EXPECT_EQ(home.read(".openclaw/openclaw.json.bak.2025-03-07_09-05-02"),
            R"({"theme": "dark", "models": {"providers": {"other": {"baseUrl": "x"}}}})");
  // The rewritten file must grant no group or other permissions.
  EXPECT_EQ(home.mode(".openclaw/openclaw.json") & 077, 0);
}

TEST_F(OpenClawTest, WithoutTheProgramTheFileFallbackCreatesTheFile) {
  // With no model, the new file has no agents section at all.
  ASSERT_TRUE(vexmora::test::run(openclaw->writeConfig(kLocalEndpoint, kKey, std::nullopt)));
  EXPECT_TRUE(diags.has("[ToolConfigService] openclaw binary not found, falling back to file write"));
  const auto root = configJson();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(json::write(root),
            R"({"models":{"providers":{"vexmora":{"baseUrl":"http://127.0.0.1:18721/v1",)"
            R"("apiKey":"sk-test1234abcd5678","api":"openai-completions","models":[]}}}})");
  // Nothing existed, so nothing was backed up.
  EXPECT_THAT(home.entries(), ElementsAre(".openclaw", ".openclaw/openclaw.json"));
  expectNoKeyInDiagnostics();
}

TEST_F(OpenClawTest, FileFallbackCases) {
  struct Case {
    std::string name;
    std::string existing;  // empty: no file
    std::optional<std::string> model;
    std::string expected;  // compact form of the written file; empty: the write throws
  };
  // The provider entry expected in every successful case, in compact form.
  const std::string entry =
      R"({"baseUrl":"https://svc/v1","apiKey":"sk-test1234abcd5678","api":"openai-completions","models":[]})";
  // An unparsable file is replaced wholesale. An existing vexmora entry is replaced whole,
  // dropping "extra". An empty model leaves a string default untouched, while a real model turns
  // it into a map with "primary". Existing keys keep their order and new ones are appended.
  // Comments, trailing commas and a null "models" are accepted. A "models" or "defaults" that is
  // the wrong type throws.
  const std::vector<Case> cases = {
      {"unparsable file is replaced", "{ not json", std::string("gpt-4o"),
       R"({"models":{"providers":{"vexmora":)" + entry + R"(}},"agents":{"defaults":{"model":{"primary":"vexmora/gpt-4o"}}}})"},
      {"earlier entry replaced whole, blank model leaves the default", 
       R"({"models":{"providers":{"vexmora":{"baseUrl":"old","extra":1}}},"agents":{"defaults":{"model":"openai/gpt-4o"}}})",
       std::string(""),
       R"({"models":{"providers":{"vexmora":)" + entry + R"(}},"agents":{"defaults":{"model":"openai/gpt-4o"}}})"},
      {"string default model replaced by a map", R"({"agents":{"defaults":{"model":"x"},"list":[]}})",
       std::string("vexmora-platform/gpt-4o"),
       R"({"agents":{"defaults":{"model":{"primary":"vexmora/platform:gpt-4o"}},"list":[]},"models":{"providers":{"vexmora":)" +
           entry + "}}}"},
      {"comments and trailing commas are read", "// mine\n{\"keep\": true, /* c */ \"models\": null,}", std::nullopt,
       R"({"keep":true,"models":{"providers":{"vexmora":)" + entry + "}}}"},
      {"models that is not a map fails", R"({"models":"none"})", std::nullopt, ""},
      {"defaults that is not a map fails", R"({"agents":{"defaults":[]}})", std::string("m"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(home(".openclaw/openclaw.json"));
    QFile::remove(home(".openclaw/openclaw.json.bak.2025-03-07_09-05-02"));
    if (!c.existing.empty()) home.write(".openclaw/openclaw.json", c.existing);
    if (c.expected.empty()) {
      // When the fallback throws, the existing file must be left exactly as it was.
      EXPECT_THROW(openclaw->writeConfigFallback("https://svc/v1", kKey, c.model), std::exception);
      EXPECT_EQ(home.read(".openclaw/openclaw.json"), c.existing);
      continue;
    }
    ASSERT_TRUE(openclaw->writeConfigFallback("https://svc/v1", kKey, c.model));
    EXPECT_EQ(json::write(configJson()), c.expected);
    // Every successful case backs up the previous content first.
    EXPECT_EQ(home.read(".openclaw/openclaw.json.bak.2025-03-07_09-05-02"), c.existing);
  }
}

// ---------------------------------------------------------------------------------------------
// Program search

TEST_F(OpenClawTest, ProgramSearchOrder) {
  // Not on PATH: the nvm versions in descending string order come first.
  test::writeExecutable(home(".nvm/versions/node/v22.3.0/bin/openclaw"), "#!/bin/sh\n");
  // As strings "v9.11.2" sorts above "v22.3.0", so the v9 folder is tried first.
  test::writeExecutable(home(".nvm/versions/node/v9.11.2/bin/openclaw"), "#!/bin/sh\n");
  test::writeExecutable(home(".local/bin/openclaw"), "#!/bin/sh\n");
  EXPECT_EQ(vexmora::test::run(openclaw->findBinary()), home(".nvm/versions/node/v9.11.2/bin/openclaw"));

  QFile::remove(home(".nvm/versions/node/v9.11.2/bin/openclaw"));
  EXPECT_EQ(vexmora::test::run(openclaw->findBinary()), home(".nvm/versions/node/v22.3.0/bin/openclaw"));

  QDir(home(".nvm")).removeRecursively();
  // Without nvm the search reaches ~/.local/bin.
  EXPECT_EQ(vexmora::test::run(openclaw->findBinary()), home(".local/bin/openclaw"));

  {
    FakeProgramFolder fakes;
    const QString onPath = fakes.addRecorder("openclaw");
    // A program found through PATH outranks the ~/.local/bin copy.
    EXPECT_EQ(vexmora::test::run(openclaw->findBinary()), onPath);
  }

  QFile::remove(home(".local/bin/openclaw"));
  // With the scripted folder out of scope and ~/.local/bin emptied, nothing is found and the
  // result is nullopt.
  EXPECT_EQ(vexmora::test::run(openclaw->findBinary()), std::nullopt);
}

TEST_F(OpenClawTest, ExistenceErrorStopsTheSearchAndFailsTheRestart) {
  QDir().mkpath(home(".local/bin"));
  // A link to itself: the test reports ELOOP rather than "not found".
  ASSERT_TRUE(QFile::link(home(".local/bin/openclaw"), home(".local/bin/openclaw")));
  // An existence check that fails other than with "not found" aborts the search with an exception
  // instead of moving on.
  EXPECT_THROW(vexmora::test::run(openclaw->findBinary()), std::runtime_error);

  // restartTool turns that exception into a failed result whose message names the path, and logs
  // it.
  const RestartResult r = vexmora::test::run(openclaw->restartTool(definition()));
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.message);
  EXPECT_THAT(*r.message, ::testing::HasSubstr(".local/bin/openclaw"));
  EXPECT_TRUE(diags.contains("[ToolConfigService] Failed to restart openclaw: "));
}

// ---------------------------------------------------------------------------------------------
// Restart

TEST_F(OpenClawTest, RestartWithoutTheProgram) {
  // Without a program the restart fails with this fixed message and runs nothing.
  EXPECT_EQ(vexmora::test::run(openclaw->restartTool(definition())),
            (RestartResult{false, std::string("未找到 openclaw 可执行文件")}));
}

TEST_F(OpenClawTest, RestartSequences) {
  struct Case {
    std::string name;
    std::string hook;
    RestartResult expected;
    Calls calls;
    std::vector<std::string> logLines;
  };
  // A failed restart is followed by stop then start, and only start's outcome counts. A failing
  // stop is ignored. A silent failing start is summarised as "exit code 3". The restart failure is
  // logged with trimmed stderr.
  const std::vector<Case> cases = {
      {"restart succeeds", "", {true, std::nullopt}, {{"openclaw", "gateway", "restart"}}, {}},
      {"restart fails, stop and start succeed",
       "[ \"$2\" = restart ] && { echo 'gateway busy' >&2; exit 1; }\n",
       {true, std::nullopt},
       {{"openclaw", "gateway", "restart"}, {"openclaw", "gateway", "stop"}, {"openclaw", "gateway", "start"}},
       {"[ToolConfigService] openclaw gateway restart exit=1: gateway busy"}},
      {"start exits 3 silently",
       "[ \"$2\" = restart ] && exit 1\n[ \"$2\" = start ] && exit 3\n",
       {false, std::string("exit code 3")},
       {{"openclaw", "gateway", "restart"}, {"openclaw", "gateway", "stop"}, {"openclaw", "gateway", "start"}},
       {"[ToolConfigService] openclaw gateway restart exit=1: "}},
      {"a failing stop is ignored", "[ \"$2\" = restart ] && exit 1\n[ \"$2\" = stop ] && exit 9\n",
       {true, std::nullopt},
       {{"openclaw", "gateway", "restart"}, {"openclaw", "gateway", "stop"}, {"openclaw", "gateway", "start"}},
       {}},
  };
  FakeProgramFolder fakes;
  fakes.addRecorder("openclaw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.clearCalls();
    fakes.setHook("openclaw", c.hook);
    diags.clear();
    // Pauses are cleared so each case sees only its own delays.
    pauses->clear();
    EXPECT_EQ(vexmora::test::run(openclaw->restartTool(definition())), c.expected);
    EXPECT_EQ(fakes.calls(), c.calls);
    for (const auto& line : c.logLines) EXPECT_TRUE(diags.has(line)) << diags.joined();
    // The stop and the start are one second apart.
    if (c.calls.size() == 3) {
      EXPECT_THAT(*pauses, ElementsAre(1000ms));
    }
  }
}

TEST_F(OpenClawTest, NodeVersionRetryPutsTheFirstQualifyingNvmFolderOnPath) {
  // Created in string order v18, v22, v9, but the search tries them as v9, v22, v18.
  for (const char* v : {"v18.19.0", "v22.3.0", "v9.11.2"}) QDir().mkpath(home(QString(".nvm/versions/node/") + v + "/bin"));
  FakeProgramFolder fakes;
  fakes.addRecorder("openclaw");
  // Record the head of PATH; succeed only with Node 22's folder in front.
  fakes.setHook("openclaw",
                "echo \"${PATH%%:*}\" >> \"$dir/paths.log\"\n"
                "case \"$PATH\" in */v22.3.0/bin:*) exit 0;; esac\n"
                "echo 'openclaw requires Node.js v20 or newer' >&2\nexit 1\n");

  // The "requires Node.js v20" text makes restartTool pick the first nvm bin folder with major at
  // least 20 (v9 is too old, v22 qualifies). It puts that folder in front of PATH and runs restart
  // once more.
  EXPECT_EQ(vexmora::test::run(openclaw->restartTool(definition())), (RestartResult{true, std::nullopt}));
  EXPECT_THAT(fakes.calls(), ElementsAre(ElementsAre("openclaw", "gateway", "restart"),
                                         ElementsAre("openclaw", "gateway", "stop"),
                                         ElementsAre("openclaw", "gateway", "start"),
                                         ElementsAre("openclaw", "gateway", "restart")));
  // The first three calls saw the scripted folder at the head of PATH; only the fourth saw v22's
  // bin.
  const auto paths = QString::fromStdString(*FakeProgramFolder::readText(fakes("paths.log"))).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(paths.size(), 4);
  EXPECT_EQ(paths[0], fakes.path());
  EXPECT_EQ(paths[3], home(".nvm/versions/node/v22.3.0/bin"));
  // No folder meets 23. Asking for 5 returns v9, the first in the search order, not the newest.
  EXPECT_EQ(openclaw->nvmNodeBinDirMeetingMajor(23), std::nullopt);
  EXPECT_EQ(openclaw->nvmNodeBinDirMeetingMajor(5), home(".nvm/versions/node/v9.11.2/bin"));
}

TEST_F(OpenClawTest, NodeVersionRetryFailures) {
  FakeProgramFolder fakes;
  fakes.addRecorder("openclaw");
  fakes.setHook("openclaw",
                "[ -n \"$FAKE_NVM_LOADED\" ] && { echo 'still broken' >&2; exit 4; }\n"
                "echo 'openclaw requires Node.js v20' >&2\nexit 1\n");

  // No nvm at all: the first failure's text alone.
  EXPECT_EQ(vexmora::test::run(openclaw->restartTool(definition())),
            (RestartResult{false, std::string("openclaw requires Node.js v20")}));
  EXPECT_EQ(fakes.calls().size(), 3u);

  // nvm present with too old a version: the login shell runs, and both texts are reported.
  QDir().mkpath(home(".nvm/versions/node/v18.19.0/bin"));
  // This nvm.sh marks the environment and defines an nvm that logs each request and fails.
  home.write(".nvm/nvm.sh", "export FAKE_NVM_LOADED=1\nnvm() { echo \"nvm $*\" >> \"$NVM_DIR/uses.log\"; return 1; }\n");
  fakes.clearCalls();
  // No nvm folder meets major 20, so the login shell script is used. Its run fails again, and both
  // failure texts are joined with a "---" line.
  EXPECT_EQ(vexmora::test::run(openclaw->restartTool(definition())),
            (RestartResult{false, std::string("openclaw requires Node.js v20\n---\nstill broken")}));
  EXPECT_EQ(fakes.calls().size(), 4u);
  // Every version switch was tried, silently, before the restart.
  EXPECT_EQ(home.read(".nvm/uses.log"), "nvm use 20\nnvm use node\nnvm use default\n");
}

// The login shell path alone can succeed. The required major is parsed from "Node.js v24 is
// required"; no nvm version folders exist, so the direct PATH retry is skipped.
TEST_F(OpenClawTest, LoginShellRetryCanSucceed) {
  FakeProgramFolder fakes;
  fakes.addRecorder("openclaw");
  fakes.setHook("openclaw",
                "[ -n \"$FAKE_NVM_LOADED\" ] && exit 0\n"
                "echo 'Node.js v24 is required' >&2\nexit 1\n");
  home.write(".nvm/nvm.sh", "export FAKE_NVM_LOADED=1\nnvm() { return 0; }\n");
  EXPECT_EQ(vexmora::test::run(openclaw->restartTool(definition())), (RestartResult{true, std::nullopt}));
  EXPECT_EQ(fakes.calls().back(), (std::vector<std::string>{"openclaw", "gateway", "restart"}));
}

// ---------------------------------------------------------------------------------------------
// Detection

TEST_F(OpenClawTest, DetectionCases) {
  struct Case {
    std::string name;
    std::string config;  // openclaw.json
    std::vector<std::pair<QString, std::string>> extraFiles;
    ToolConfigState state;
    std::optional<std::string> endpoint, suffix, model;
  };
  const std::string registered = kKey;  // "****5678"
  // Managed needs a registered key and a gateway-looking URL in one entry; the LAN address counts
  // although it is not in kGatewayUrls. Without such an entry, the first key and first URL are
  // taken from whichever entries hold them, and null entries are skipped. A key found only in auth
  // profiles is never managed, and non-object or empty-key profiles are skipped. The model string
  // or map "primary" is mapped back to picker form.
  const std::vector<Case> cases = {
      {"managed entry on the local gateway",
       R"({"models":{"providers":{"vexmora":{"baseUrl":"http://127.0.0.1:18721/v1","apiKey":")" + registered +
           R"("}}},"agents":{"defaults":{"model":"vexmora/route-12:gpt-4o"}}})",
       {}, ToolConfigState::managed, "http://127.0.0.1:18721/v1", "****5678", "vexmora-route-12/gpt-4o"},
      {"first key and first URL of different entries",
       R"({"models":{"providers":{"a":{"apiKey":"sk-aaaaaaaa1111"},"n":null,"b":{"baseUrl":"https://b.example/v1"}}},)"
       R"("agents":{"defaults":{"model":{"primary":"vexmora/platform:gpt-4o"}}}})",
       {}, ToolConfigState::thirdParty, "https://b.example/v1", "****1111", "vexmora-platform/gpt-4o"},
      {"a later managed entry replaces both",
       R"({"models":{"providers":{"a":{"apiKey":"sk-aaaaaaaa1111"},"b":{"baseUrl":"https://b.example/v1"},)"
       R"("c":{"baseUrl":"http://192.168.1.20:18721/v1","apiKey":")" + registered + R"("}}}})",
       {}, ToolConfigState::managed, "http://192.168.1.20:18721/v1", "****5678", std::nullopt},
      {"URL only, key from the main agent's profiles, never managed",
       R"({"models":{"providers":{"x":{"baseUrl":"http://127.0.0.1:18721/v1"}}},"agents":{"defaults":{"model":"openai/gpt-4o"}}})",
       {{".openclaw/agents/main/agent/auth-profiles.json",
         R"({"profiles":{"p0":"skip","p1":{"key":""},"p2":{"key":")" + registered + R"("}}})"}},
       ToolConfigState::thirdParty, "http://127.0.0.1:18721/v1", "****5678", "openai/gpt-4o"},
      {"key only in an agentDir of agents.list", R"({"agents":{"list":[1,{"agentDir":null},{"agentDir":"AGENT"}]}})",
       {{"agent-x/auth-profiles.json", R"({"profiles":{"p":{"key":"sk-bbbbbbbb2222"}}})"}},
       ToolConfigState::thirdParty, std::nullopt, "****2222", std::nullopt},
      {"no provider with key or URL", R"({"models":{"providers":{"a":{"api":"x"}}}})", {},
       ToolConfigState::notConfigured, std::nullopt, std::nullopt, std::nullopt},
      {"unparsable file", "{ nope", {}, ToolConfigState::notConfigured, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(home(".openclaw")).removeRecursively();
    QDir(home("agent-x")).removeRecursively();
    std::string config = c.config;
    // The "AGENT" placeholder is replaced with the absolute path of the agent-x folder before the
    // config is written.
    if (auto at = config.find("AGENT"); at != std::string::npos) config.replace(at, 5, home("agent-x").toStdString());
    home.write(".openclaw/openclaw.json", config);
    for (const auto& [path, content] : c.extraFiles) home.write(path, content);
    const auto r = detect();
    EXPECT_EQ(r.definition, definition());
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.endpoint, c.endpoint);
    EXPECT_EQ(r.apiKeySuffix, c.suffix);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.configFilePath, home(".openclaw/openclaw.json").toStdString());
  }
}

TEST_F(OpenClawTest, DetectionOfMissingFolderAndWrongTypes) {
  ToolConfigResult notInstalled;
  notInstalled.definition = definition();
  // With no ~/.openclaw, detection returns only the definition and probes the folder exactly once.
  EXPECT_EQ(detect(), notInstalled);
  EXPECT_THAT(access->probed, ElementsAre(".openclaw"));

  // A denied probe yields accessDenied with the config path, without reading the file.
  access->probe = MacOsHomeProbeOutcome::permissionDenied;
  ToolConfigResult denied = notInstalled;
  denied.state = ToolConfigState::accessDenied;
  denied.configFilePath = home(".openclaw/openclaw.json").toStdString();
  EXPECT_EQ(detect(), denied);

  // Unlike unparsable text, well-formed JSON with a wrong type anywhere detection looks makes it
  // throw.
  for (const std::string config :
       {R"({"models":[]})", R"({"models":{"providers":{"a":1}}})", R"({"models":{"providers":{"a":{"apiKey":5}}}})",
        R"({"agents":{"list":{}}})", R"({"models":{"providers":{"a":{"baseUrl":"u"}}},"agents":{"defaults":{"model":{"primary":1}}}})"}) {
    home.write(".openclaw/openclaw.json", config);
    EXPECT_THROW(detect(), std::runtime_error) << config;
  }
}

}  // namespace
}  // namespace vexmora::tool_config

namespace vexmora::tool_config {
namespace {

// Both integrations hooked into the engine's write and detection dispatch, with neither
// program installed: OpenClaw falls back to its file, Hermes reports false.
TEST_F(OpenClawTest, DispatchReachesBothIntegrationsWithoutTheirPrograms) {
  // The Hermes integration gets no pause hook or limits; it never gets that far because no hermes
  // program exists.
  ToolIntegrationDeps hermesDeps;
  hermesDeps.runner = std::make_shared<QProcessRunner>();
  hermesDeps.gateway = gateway;
  auto hermes = std::make_shared<HermesIntegration>(hermesDeps);

  ToolConfigWritersDeps writerDeps;
  writerDeps.gateway = gateway;
  writerDeps.sandboxContainerHome = [] { return false; };
  ToolConfigWriters writers(writerDeps);
  ToolDetectionDeps detectionDeps;
  detectionDeps.gateway = gateway;
  BuiltInToolDetector detector(detectionDeps);
  installToolIntegrations(openclaw, hermes, &detector, &writers);

  ToolDefinition hermesDefinition;
  hermesDefinition.id = "hermes_agent";
  // Port 18721 is turned into kLocalEndpoint. OpenClaw succeeds through its file fallback, while
  // Hermes fails but still creates ~/.hermes.
  EXPECT_TRUE(vexmora::test::run(writers.writeToolConfigForLocalProxy(definition(), 18721, kKey, "openclaw")));
  EXPECT_FALSE(vexmora::test::run(writers.writeToolConfigForLocalProxy(hermesDefinition, 18721, kKey, "hermes_agent")));

  DetectionRequest request;
  request.localProxyUrls = kGatewayUrls;
  request.serviceBaseUrl = kServiceBase;
  // The OpenClaw file just written is read back as managed because kKey is registered.
  const auto claw = vexmora::test::run(detector.detectTool(definition(), request, {}));
  EXPECT_EQ(claw.state, ToolConfigState::managed);
  EXPECT_EQ(claw.endpoint, kLocalEndpoint);
  // Only the folder exists for Hermes, so it is installed but notConfigured.
  const auto agent = vexmora::test::run(detector.detectTool(hermesDefinition, request, {}));
  EXPECT_EQ(agent.state, ToolConfigState::notConfigured);
  expectNoKeyInDiagnostics();
}

}  // namespace
}  // namespace vexmora::tool_config
