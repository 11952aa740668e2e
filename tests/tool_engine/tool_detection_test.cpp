/*
 * Tests how BuiltInToolDetector classifies coding tools from the files in a fake home folder.
 * DetectionTest builds each detector from shared fakes: a key-store gateway listing registered
 * keys, a scripted folder-access probe and a recording reporter. Each detectAllTools call runs to
 * completion through run(), and its results are compared whole against ToolConfigResult values
 * built by expect(). The cases cover the parsed files, macOS access refinement, the four-worker
 * run, remote detection scripts and the results provider. Tests may change the fixture's fakes and
 * the sandboxed flag between detections, because the detector reads them through shared pointers
 * and a lambda.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "support/async_test.h"
#include "support/diag_capture.h"
#include "engine_test_fakes.h"
#include "test_signing.h"
#include "tool_home_fixture.h"
#include "core/vex_mora/tool_config/tool_binding_verification.h"
#include "core/vex_mora/tool_config/tool_config_writers.h"
#include "core/vex_mora/tool_config/tool_detection.h"
#include "core/vex_mora/tool_config/tool_engine_providers.h"
#include "core/vex_mora/tool_config/tool_script_engine.h"

namespace vexmora::tool_config {
namespace {

using test::HomeFolder;
using test::KeyStoreGateway;
using test::RecordingReporter;
using test::ScriptedFolderAccess;
using test::ScriptedRunner;
using vexmora::test::DiagCapture;
using vexmora::test::run;

// Its last four characters, wxyz, are what the expected apiKeySuffix values show as ****wxyz; any
// shorter or different key gives a different suffix.
const std::string kKey = "sk-test-0123456789wxyz";

// Returns the built-in definition with this id, or a minimal one marked fromService when no
// built-in matches, which is how ids such as t0 to t6 get definitions.
ToolDefinition builtIn(const std::string& id) {
  for (const auto& d : builtInToolDefinitions())
    if (d.id == id) return d;
  ToolDefinition d;
  d.id = id;
  d.displayName = id;
  d.fromService = true;
  return d;
}

// The proxy port string is also what a detection script sees, so the script test expects the
// endpoint 18721.
DetectionRequest gatewayRequest() {
  DetectionRequest r;
  r.localProxyUrls = {"http://127.0.0.1:18721"};
  r.localProxyPort = "18721";
  r.serviceBaseUrl = "https://svc.example";
  return r;
}

class DetectionTest : public ::testing::Test {
 protected:
  // kKey is the only registered key by default, so files holding it can come out managed while
  // other keys come out thirdParty.
  DetectionTest() { gateway->keys = {kKey}; }

  // A fresh detector is built on each call from the current fixture fields. sandboxContainerHome
  // captures this, so sandboxed is read at detection time. The applications folder is
  // Applications-root inside the fake home, which is why a bundle there counts and one under
  // Applications does not.
  std::unique_ptr<BuiltInToolDetector> detector() {
    ToolDetectionDeps deps;
    deps.gateway = gateway;
    deps.access = access;
    deps.reporter = reporter;
    deps.scripts = scripts;
    deps.sandboxContainerHome = [this] { return sandboxed; };
    deps.applicationsFolder = home("Applications-root");
    return std::make_unique<BuiltInToolDetector>(std::move(deps));
  }
  // Throws unless exactly one result comes back, so a test indexing results[0] cannot read past an
  // empty vector.
  ToolConfigResult detectOne(const std::string& id) {
    auto d = detector();
    auto results = run(d->detectAllTools(gatewayRequest(), {builtIn(id)}));
    if (results.size() != 1) throw std::runtime_error("one result expected");
    return results[0];
  }
  // Optionals left unset stay nullopt in the expected result. A relative path is resolved inside
  // the fake home, so cases write .claude/settings.json rather than a full path.
  ToolConfigResult expect(const std::string& id, ToolConfigState state, std::optional<std::string> endpoint = {},
                          std::optional<std::string> suffix = {}, std::optional<std::string> model = {},
                          std::optional<QString> path = {}) {
    ToolConfigResult r;
    r.definition = builtIn(id);
    r.state = state;
    r.endpoint = std::move(endpoint);
    r.apiKeySuffix = std::move(suffix);
    r.model = std::move(model);
    if (path) r.configFilePath = home(*path).toStdString();
    return r;
  }

  HomeFolder home;
  DiagCapture diag;
  // Shared with every detector built later, so reassigning keys after detector() still changes
  // what counts as registered.
  std::shared_ptr<KeyStoreGateway> gateway = std::make_shared<KeyStoreGateway>();
  std::shared_ptr<ScriptedFolderAccess> access = std::make_shared<ScriptedFolderAccess>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  // Null unless a test assigns an engine before calling detector(), as ServiceScriptIsAskedFirst
  // does.
  std::shared_ptr<ToolScriptEngine> scripts;
  bool sandboxed = false;
};

// Writes real configs for three tools through ToolConfigWriters, then checks that detection reads
// them back as managed. Claude Code keeps the bare proxy URL and an empty model, while Codex and
// Gemini CLI get the /v1 endpoint and no model.
TEST_F(DetectionTest, LocalWritesAreDetectedAsManagedAndVerified) {
  ToolConfigWritersDeps deps;
  deps.gateway = gateway;
  deps.runner = std::make_shared<ScriptedRunner>();
  deps.sandboxContainerHome = [] { return false; };
  ToolConfigWriters writers(std::move(deps));
  // Cleared so the next check proves that the write itself registered kKey, exactly once across
  // three writes.
  gateway->keys.clear();
  for (const auto* id : {"claude_code", "codex", "gemini_cli"})
    ASSERT_TRUE(run(writers.writeToolConfigForLocalProxy(builtIn(id), 18721, kKey, id)));
  EXPECT_EQ(gateway->keys, std::vector<std::string>{kKey});  // registered by the write

  auto d = detector();
  const auto results =
      run(d->detectAllTools(gatewayRequest(), {builtIn("claude_code"), builtIn("codex"), builtIn("gemini_cli")}));
  const std::vector<ToolConfigResult> expected = {
      expect("claude_code", ToolConfigState::managed, "http://127.0.0.1:18721", "****wxyz", "",
             ".claude/settings.json"),
      expect("codex", ToolConfigState::managed, "http://127.0.0.1:18721/v1", "****wxyz", std::nullopt,
             ".codex/config.toml"),
      expect("gemini_cli", ToolConfigState::managed, "http://127.0.0.1:18721/v1", "****wxyz", std::nullopt,
             ".gemini/.env"),
  };
  EXPECT_EQ(results, expected) << diag.joined();

  for (const auto& r : results) {
    // The verification pair is {endpoint matches, key matches}: port 18722 fails only the first, a
    // different key fails only the second. Claude Code passes with the /v1 URL even though its
    // stored endpoint has none.
    EXPECT_EQ(verifyVexMoraToolBindingOnDisk(kKey, "http://127.0.0.1:18721/v1", r),
              (VexMoraBindingVerification{true, true}))
        << r.definition.id;
    EXPECT_EQ(verifyVexMoraToolBindingOnDisk(kKey, "http://127.0.0.1:18722/v1", r),
              (VexMoraBindingVerification{false, true}))
        << r.definition.id;
    EXPECT_EQ(verifyVexMoraToolBindingOnDisk("sk-test-0123456789abcd", "http://127.0.0.1:18721/v1", r),
              (VexMoraBindingVerification{true, false}))
        << r.definition.id;
  }

  // The same files with a key this device never registered.
  gateway->keys = {"sk-some-other-key-0000"};
  // The files are untouched, so the suffix is still read from them; only the state drops to
  // thirdParty once kKey is no longer registered.
  const auto unregistered = run(d->detectAllTools(gatewayRequest(), {builtIn("claude_code")}));
  EXPECT_EQ(unregistered[0].state, ToolConfigState::thirdParty);
  EXPECT_EQ(unregistered[0].apiKeySuffix, "****wxyz");
}

// files holds pairs of home-relative path and content, and folders holds empty folders to create.
// Fields after state default to nullopt, so a case naming only a state expects no endpoint,
// suffix, model or path.
struct FileCase {
  const char* name;
  std::string toolId;
  std::vector<std::pair<QString, std::string>> files;
  std::vector<QString> folders;
  ToolConfigState state;
  std::optional<std::string> endpoint = std::nullopt;
  std::optional<std::string> suffix = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<QString> path = std::nullopt;
};

class DetectFilesTest : public DetectionTest, public ::testing::WithParamInterface<FileCase> {};

// Folders are made before files are written. The log check means a case cannot pass by falling
// into the caught-failure path, which also yields a bare notInstalled.
TEST_P(DetectFilesTest, ReadsTheToolsOwnFiles) {
  const auto& c = GetParam();
  for (const auto& folder : c.folders) QDir().mkpath(home(folder));
  for (const auto& [file, content] : c.files) home.write(file, content);
  EXPECT_EQ(detectOne(c.toolId), expect(c.toolId, c.state, c.endpoint, c.suffix, c.model, c.path)) << diag.joined();
  EXPECT_FALSE(diag.contains("Detect failed")) << diag.joined();
}

// kKey wrapped in double quotes for splicing into JSON content.
const std::string kKeyJson = "\"" + kKey + "\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectFilesTest,
    ::testing::Values(
        // Claude Code
        FileCase{"claude_nothing", "claude_code", {}, {}, ToolConfigState::notInstalled},
        FileCase{"claude_legacy_file_only",
                 "claude_code",
                 {{".claude.json", R"({"apiUrl":"https://other.example","apiKey":"sk-legacy-key-1234"})"}},
                 {},
                 ToolConfigState::thirdParty,
                 "https://other.example",
                 "****1234",
                 std::nullopt,
                 ".claude/settings.json"},
        FileCase{"claude_model_only",
                 "claude_code",
                 {{".claude/settings.json", R"({"env":{"ANTHROPIC_MODEL":"vexmora/platform:gpt-5"}})"}},
                 {},
                 ToolConfigState::notConfigured,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 ".claude/settings.json"},
        FileCase{"claude_private_lan",
                 "claude_code",
                 {{".claude/settings.json", "{\"env\":{\"ANTHROPIC_BASE_URL\":\"http://192.168.1.20:18721\","
                                            "\"ANTHROPIC_AUTH_TOKEN\":" + kKeyJson +
                                                ",\"ANTHROPIC_MODEL\":\"vex_mora/route3:gpt-4o\"}}"}},
                 {},
                 ToolConfigState::managed,
                 "http://192.168.1.20:18721",
                 "****wxyz",
                 "vexmora-route-3/gpt-4o",
                 ".claude/settings.json"},
        FileCase{"claude_not_private",
                 "claude_code",
                 {{".claude/settings.json",
                   "{\"env\":{\"ANTHROPIC_BASE_URL\":\"http://172.32.0.1\",\"ANTHROPIC_API_KEY\":" + kKeyJson + "}}"}},
                 {},
                 ToolConfigState::thirdParty,
                 "http://172.32.0.1",
                 "****wxyz",
                 "",
                 ".claude/settings.json"},
        FileCase{"claude_service_domain",
                 "claude_code",
                 {{".claude/settings.json",
                   "// mine\n{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://api.qorvels.com\",\"ANTHROPIC_AUTH_TOKEN\":" +
                       kKeyJson + ",},}"}},
                 {},
                 ToolConfigState::managed,
                 "https://api.qorvels.com",
                 "****wxyz",
                 "",
                 ".claude/settings.json"},
        FileCase{"claude_short_key",
                 "claude_code",
                 {{".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-1234"}})"}},
                 {},
                 ToolConfigState::thirdParty,
                 std::nullopt,
                 std::nullopt,
                 "",
                 ".claude/settings.json"},
        FileCase{"claude_folder_only", "claude_code", {}, {".claude"}, ToolConfigState::notConfigured, std::nullopt,
                 std::nullopt, std::nullopt, ".claude/settings.json"},
        // Codex
        FileCase{"codex_nothing", "codex", {}, {}, ToolConfigState::notInstalled},
        FileCase{"codex_quoted_base_urls",
                 "codex",
                 {{".codex/config.toml", "model = \"o3\"\nbase_url = \"\"\n[x]\n  base_url = 'https://other.example/v1'\n"},
                  {".codex/auth.json", R"({"OPENAI_API_KEY":"sk-abcdefgh"})"}},
                 {},
                 ToolConfigState::thirdParty,
                 "https://other.example/v1",
                 "****efgh",
                 std::nullopt,
                 ".codex/config.toml"},
        FileCase{"codex_config_json_fallback",
                 "codex",
                 {{".codex/config.json", "{\"apiBaseUrl\":\"http://localhost:18721/v1\",\"apiKey\":" + kKeyJson + "}"}},
                 {},
                 ToolConfigState::managed,
                 "http://localhost:18721/v1",
                 "****wxyz",
                 std::nullopt,
                 ".codex/config.toml"},
        FileCase{"codex_folder_only", "codex", {}, {".codex"}, ToolConfigState::notConfigured, std::nullopt,
                 std::nullopt, std::nullopt, ".codex/config.toml"},
        // Gemini CLI
        FileCase{"gemini_nothing", "gemini_cli", {}, {}, ToolConfigState::notInstalled},
        FileCase{"gemini_env_later_lines_win",
                 "gemini_cli",
                 {{".gemini/.env", "# GEMINI_API_KEY=commented\nGEMINI_API_KEY=first\n\n  GEMINI_API_KEY= " + kKey +
                                       " \nGOOGLE_GEMINI_BASE_URL=http://10.0.0.5:18721/v1\n"}},
                 {},
                 ToolConfigState::managed,
                 "http://10.0.0.5:18721/v1",
                 "****wxyz",
                 std::nullopt,
                 ".gemini/.env"},
        FileCase{"gemini_empty_key_counts",
                 "gemini_cli",
                 {{".gemini/.env", "GEMINI_API_KEY=\n"}},
                 {},
                 ToolConfigState::thirdParty,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 ".gemini/.env"},
        FileCase{"gemini_settings_fallback",
                 "gemini_cli",
                 {{".gemini/settings.json", R"({"baseUrl":"https://gen.example","apiKey":"AIzaSyAbcdefghij"})"}},
                 {},
                 ToolConfigState::thirdParty,
                 "https://gen.example",
                 "****ghij",
                 std::nullopt,
                 ".gemini/.env"},
        FileCase{"gemini_folder_only", "gemini_cli", {}, {".gemini"}, ToolConfigState::notConfigured, std::nullopt,
                 std::nullopt, std::nullopt, ".gemini/.env"},
        // Cursor and Cherry Studio: the macOS bundle, or their files on Linux
        FileCase{"cursor_in_applications", "cursor", {}, {"Applications-root/Cursor.app"}, ToolConfigState::notConfigured},
        FileCase{"cursor_in_home_applications", "cursor", {}, {"Applications/Cursor.app"}, ToolConfigState::notInstalled},
        FileCase{"cursor_linux_config", "cursor", {}, {".config/Cursor"}, ToolConfigState::notConfigured},
        FileCase{"cursor_linux_dot_folder", "cursor", {}, {".cursor"}, ToolConfigState::notConfigured},
        FileCase{"cursor_nothing", "cursor", {}, {}, ToolConfigState::notInstalled},
        FileCase{"cherry_in_applications", "cherry_studio", {}, {"Applications-root/Cherry Studio.app"},
                 ToolConfigState::notConfigured},
        FileCase{"cherry_linux_config", "cherry_studio", {}, {".config/CherryStudio"}, ToolConfigState::notConfigured},
        FileCase{"cherry_linux_dot_folder", "cherry_studio", {}, {".cherrystudio"}, ToolConfigState::notConfigured},
        FileCase{"cherry_nothing", "cherry_studio", {}, {}, ToolConfigState::notInstalled},
        FileCase{"service_only_tool", "aider", {}, {".aider"}, ToolConfigState::notInstalled}),
    [](const auto& info) { return std::string(info.param.name); });

// A number where Claude Code expects a string makes that tool fall back to a bare notInstalled
// with one log line and one report. Codex in the same run is still detected.
TEST_F(DetectionTest, AValueOfTheWrongTypeFailsOnlyThatTool) {
  home.write(".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":18721}})");
  home.write(".codex/auth.json", "{\"OPENAI_API_KEY\":" + kKeyJson + "}");
  auto d = detector();
  const auto results = run(d->detectAllTools(gatewayRequest(), {builtIn("claude_code"), builtIn("codex")}));
  EXPECT_EQ(results[0], expect("claude_code", ToolConfigState::notInstalled));
  EXPECT_EQ(results[1].state, ToolConfigState::thirdParty);  // registered key, no endpoint
  EXPECT_TRUE(diag.contains("[ToolConfigService] Detect failed for claude_code: ")) << diag.joined();
  ASSERT_EQ(reporter->reports().size(), 1u);
  EXPECT_EQ(reporter->reports()[0].domain, "toolDetect");
  EXPECT_EQ(reporter->reports()[0].operation, "detectTool.claude_code");
}

// A detector of its own for service-only ids, to watch the run's workers.
class SlowDetector : public SingleToolDetector {
 public:
  // Counts detections in progress and the highest count seen, to measure how many run
  // concurrently.
  int running = 0;
  int mostAtOnce = 0;
  std::vector<std::string> finished;
  // The index comes from the id's last character, so ids must end in one digit. t0 waits 35 ms and
  // t6 waits 5 ms, so later ids finish first. t3 throws only after its bookkeeping, so running
  // still drops.
  QCoro::Task<ToolConfigResult> detect(ToolDefinition definition, DetectionRequest) override {
    ++running;
    mostAtOnce = std::max(mostAtOnce, running);
    const int index = definition.id.back() - '0';
    co_await delay(std::chrono::milliseconds((7 - index) * 5));
    --running;
    finished.push_back(definition.id);
    if (definition.id == "t3") throw std::runtime_error("t3 broke");
    ToolConfigResult r;
    r.definition = definition;
    r.state = ToolConfigState::notConfigured;
    r.model = definition.id;
    co_return r;
  }
};

// Every id is routed to the same SlowDetector. Results must follow definition order even though
// completion order differs. At most four run at once. The throwing t3 becomes a bare notInstalled,
// and its message is logged.
TEST_F(DetectionTest, RunKeepsDefinitionOrderWithFourWorkers) {
  auto d = detector();
  auto slow = std::make_shared<SlowDetector>();
  std::vector<ToolDefinition> definitions;
  for (int i = 0; i < 7; ++i) {
    definitions.push_back(builtIn("t" + std::to_string(i)));
    d->setToolDetector("t" + std::to_string(i), slow);
  }
  const auto results = run(d->detectAllTools(gatewayRequest(), definitions));
  ASSERT_EQ(results.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(results[i].definition, definitions[i]);
    if (i == 3) {
      EXPECT_EQ(results[i], expect(definitions[i].id, ToolConfigState::notInstalled));
    } else {
      EXPECT_EQ(results[i].model, "t" + std::to_string(i));
    }
  }
  EXPECT_EQ(slow->mostAtOnce, 4);
  EXPECT_NE(slow->finished.front(), "t0");  // they did not finish in definition order
  EXPECT_TRUE(diag.has("[ToolConfigService] Detect failed for t3: t3 broke")) << diag.joined();
}

// With no definitions the key list is still read, exactly once, and no folder is probed.
TEST_F(DetectionTest, NoDefinitionsReadOnlyTheKeyList) {
  class CountingGateway : public KeyStoreGateway {
   public:
    int listReads = 0;
    QCoro::Task<std::vector<std::string>> registeredServiceKeys() override {
      ++listReads;
      co_return std::vector<std::string>{};
    }
  };
  auto counting = std::make_shared<CountingGateway>();
  // Replaced before detector() so the new detector receives the counting gateway.
  gateway = counting;
  auto d = detector();
  EXPECT_TRUE(run(d->detectAllTools(gatewayRequest(), {})).empty());
  EXPECT_EQ(counting->listReads, 1);
  EXPECT_TRUE(access->probed.empty());
}

// Refinement applies only to a notInstalled tool whose marker folder the probe reports.
// permissionDenied turns it into accessDenied, with the folder as the path, while missing leaves
// it alone. Cursor has no marker, so it stays notInstalled. In a sandbox, a missing or empty grant
// means accessDenied whatever the probe says.
TEST_F(DetectionTest, AccessRefinement) {
  struct Case {
    const char* name;
    bool sandbox;
    std::optional<QString> granted;
    MacOsHomeProbeOutcome probe;
    std::string toolId;
    ToolConfigState state;
    std::optional<QString> path;
  };
  QDir().mkpath(home(".claude"));  // Claude Code: notConfigured, never refined
  const std::vector<Case> cases = {
      {"denied_probe", false, std::nullopt, MacOsHomeProbeOutcome::permissionDenied, "codex",
       ToolConfigState::accessDenied, ".codex"},
      {"missing_probe", false, std::nullopt, MacOsHomeProbeOutcome::missing, "codex", ToolConfigState::notInstalled,
       std::nullopt},
      {"installed_tools_unchanged", false, std::nullopt, MacOsHomeProbeOutcome::permissionDenied, "claude_code",
       ToolConfigState::notConfigured, ".claude/settings.json"},
      {"no_marker", false, std::nullopt, MacOsHomeProbeOutcome::permissionDenied, "cursor",
       ToolConfigState::notInstalled, std::nullopt},
      {"sandbox_without_grant", true, std::nullopt, MacOsHomeProbeOutcome::accessible, "gemini_cli",
       ToolConfigState::accessDenied, ".gemini"},
      {"sandbox_empty_grant", true, QString(), MacOsHomeProbeOutcome::accessible, "gemini_cli",
       ToolConfigState::accessDenied, ".gemini"},
      {"sandbox_with_grant", true, QStringLiteral("/Users/dev/.gemini"), MacOsHomeProbeOutcome::accessible,
       "gemini_cli", ToolConfigState::notInstalled, std::nullopt},
  };
  // Fixture fields are set before detectOne, which builds a new detector each time, so no case
  // sees another's settings.
  for (const auto& c : cases) {
    sandboxed = c.sandbox;
    access->grantedPath = c.granted;
    access->probe = c.probe;
    const auto r = detectOne(c.toolId);
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.configFilePath, c.path ? std::optional(home(*c.path).toStdString()) : std::nullopt) << c.name;
  }
}

// Refining directly changes only the state: endpoint, suffix, model and path survive. The probe
// receives the home-relative marker folder.
TEST_F(DetectionTest, RefinementKeepsWhatTheResultFoundAndSurvivesAThrowingProbe) {
  auto d = detector();
  access->probe = MacOsHomeProbeOutcome::permissionDenied;
  // Fields in order: definition, state, endpoint, apiKeySuffix, model, configFilePath.
  ToolConfigResult found{builtIn("openclaw"), ToolConfigState::notInstalled, "http://x", "****abcd", "m",
                         "/somewhere/openclaw.json"};
  auto refined = run(d->refineMacOsAccessDenied(found));
  found.state = ToolConfigState::accessDenied;
  EXPECT_EQ(refined, found);
  EXPECT_EQ(access->probed, std::vector<QString>{".openclaw"});

  // A throwing probe leaves the unrefined notInstalled result in place, with a log line and a
  // report for that tool.
  access->probeThrows = true;
  const auto results = run(d->detectAllTools(gatewayRequest(), {builtIn("codex")}));
  EXPECT_EQ(results[0], expect("codex", ToolConfigState::notInstalled));
  EXPECT_TRUE(diag.has("[ToolConfigService] macOS access refine failed for codex: probe broke")) << diag.joined();
  EXPECT_EQ(reporter->reports().back().operation, "refineMacOsAccessDenied.codex");
}

// Scripts are signed with a test key that the engine verifies against. A script that prints a
// result is used as the answer. A failing one falls back to the built-in reading of auth.json,
// which yields thirdParty.
TEST_F(DetectionTest, ServiceScriptIsAskedFirst) {
  test::TestSigningKey signer;
  ToolScriptEngineOptions options;
  options.verifyKey = [&] { return signer.publicKeyBase64(); };
  scripts = std::make_shared<ToolScriptEngine>(makeProcessRunner(), nullptr, options);
  auto withScript = [&](const std::string& script) {
    ToolDefinition d = builtIn("codex");
    d.script = script;
    d.scriptSignature = signer.sign(script);
    return d;
  };
  home.write(".codex/auth.json", R"({"OPENAI_API_KEY":"sk-abcdefgh"})");
  auto d = detector();
  const auto answered = run(d->detectAllTools(
      gatewayRequest(), {withScript("echo '{\"state\":\"managed\",\"endpoint\":\"'$QORVEL_LOCAL_PROXY_PORT'\"}'")}));
  EXPECT_EQ(answered[0].state, ToolConfigState::managed);
  EXPECT_EQ(answered[0].endpoint, "18721");

  // The logged first line drops its leading spaces and is cut to 80 characters: "# " plus 78 of
  // the 90 x's, followed by an ellipsis.
  const std::string longLine = "  # " + std::string(90, 'x') + "\nexit 3\n";
  const auto fallen = run(d->detectAllTools(gatewayRequest(), {withScript(longLine)}));
  EXPECT_EQ(fallen[0].state, ToolConfigState::thirdParty);
  EXPECT_TRUE(diag.has("[ToolConfigService] Remote script detect failed for codex, falling back to built-in (script "
                       "length=" + std::to_string(longLine.size()) + ", first line: # " + std::string(78, 'x') +
                       "\u2026)"))
      << diag.joined();
}

// getStatus always throws, so the results provider gets no service answer. The co_return after the
// throw makes the body a coroutine.
class ThrowingServiceClient : public ToolServiceClient {
 public:
  QCoro::Task<ServiceAnswer> getStatus() override {
    throw std::runtime_error("offline");
    co_return ServiceAnswer{};
  }
  std::string resolvedBaseUrl() const override { return "https://svc.example"; }
};

// With the service call failing, the provider still returns one result per built-in definition, in
// that order, with Claude Code at index 1 and managed from its file.
TEST_F(DetectionTest, ResultsProviderRunsTheBuiltInDetector) {
  gateway->port = 18721;
  home.write(".claude/settings.json",
             "{\"env\":{\"ANTHROPIC_BASE_URL\":\"http://127.0.0.1:18721\",\"ANTHROPIC_AUTH_TOKEN\":" + kKeyJson + "}}");
  StateContainer container({overrideWithValue<ToolServiceClient>(toolServiceClientProvider,
                                                                 std::make_shared<ThrowingServiceClient>()),
                            overrideWithValue<ToolGatewayInfo>(toolGatewayInfoProvider, gateway),
                            overrideWithValue<MacOsDesktopConfigAccess>(macOsDesktopConfigAccessProvider, access)});
  auto results = run(container.read(toolConfigResultsProvider)->value());
  ASSERT_EQ(results.size(), builtInToolDefinitions().size());
  EXPECT_EQ(results[1], expect("claude_code", ToolConfigState::managed, "http://127.0.0.1:18721", "****wxyz", "",
                               ".claude/settings.json"));
  EXPECT_EQ(results[2].state, ToolConfigState::notInstalled);
}

}  // namespace
}  // namespace vexmora::tool_config
