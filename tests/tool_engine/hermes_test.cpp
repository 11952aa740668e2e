/*
 * Exercises HermesIntegration through its readers, pure rules, CLI writes, detection and program
 * search. Writes run a shell script installed as "hermes" that records its arguments and stores
 * settings much as the program does; per-test hooks make it refuse commands or store other values.
 * The fixture wires a real process runner, a key-store gateway whose registered keys decide
 * managed versus thirdParty, and a pause hook that records delays instead of sleeping. Progress
 * callbacks land in `steps`, and every test ends by checking that the full key never reached the
 * diagnostics.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <memory>
#include <vector>

#include "core/vex_mora/tool_config/hermes_integration.h"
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

// Its last four characters give the masked suffix "****9999" that detection and log lines show.
constexpr char kKey[] = "sk-hermes0000key9999";
// The endpoint written by most tests; detection treats it as the local gateway because it sits
// under an entry of kGatewayUrls.
constexpr char kLocalEndpoint[] = "http://127.0.0.1:18721/v1";
const std::vector<std::string> kGatewayUrls{"http://127.0.0.1:18721"};
constexpr char kServiceBase[] = "https://www.qorvels.com";

// Stores "model.*" settings in config.yaml's model block (quoted) and every other key as a
// line of the .env file it reports, as Hermes does. A hook may set `value_override` to make
// it store something else, or exit early to refuse.
constexpr char kFakeHermesBody[] = R"SH(h="$HOME/.hermes"
if [ -f "$dir/env_path" ]; then envfile="$(cat "$dir/env_path")"; else envfile="$h/.env"; fi
case "$1 $2" in
  "config env-path") echo "$envfile"; exit 0 ;;
  "config check") [ -f "$dir/check.code" ] && { echo "check says no" >&2; exit "$(cat "$dir/check.code")"; }; exit 0 ;;
  "config set")
    key="$3"; value="${value_override-$4}"
    mkdir -p "$h"
    case "$key" in
      model|model.*)
        f="${key#model}"; f="${f#.}"; [ -z "$f" ] && f=default
        printf '%s' "$value" > "$dir/state_$f"
        { echo "model:"; for n in provider base_url api_key default; do
            [ -f "$dir/state_$n" ] && printf '  %s: "%s"\n' "$n" "$(cat "$dir/state_$n")"; done; } > "$h/config.yaml" ;;
      *) printf '%s=%s\n' "$key" "$value" >> "$envfile" ;;
    esac
    exit 0 ;;
esac
exit 64
)SH";

// Returns at once after noting the requested delay, so polling loops finish instantly and tests
// can count the polls, each of which costs one 50 ms entry.
QCoro::Task<void> recordPause(std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses,
                              std::chrono::milliseconds ms) {
  pauses->push_back(ms);
  co_return;
}

// One progress callback: step number, total steps and label. The defaulted == lets whole sequences
// be compared.
struct Step {
  int step, total;
  std::string label;
  bool operator==(const Step&) const = default;
};

class HermesTest : public ::testing::Test {
 protected:
  // Lookup and write limits are generous so slow shells do not time out. The pause lambda holds
  // its own copy of the shared vector, so the recordings are kept even though `deps` is moved
  // away.
  HermesTest() {
    ToolIntegrationDeps deps;
    deps.runner = std::make_shared<QProcessRunner>();
    deps.gateway = gateway;
    deps.limits.lookup = 20s;
    deps.limits.write = 20s;
    auto recorded = pauses;
    deps.pause = [recorded](std::chrono::milliseconds ms) { return recordPause(recorded, ms); };
    hermes = std::make_shared<HermesIntegration>(std::move(deps));
  }
  // Applies to every test in the fixture: the raw key must never appear in any captured diagnostic
  // line.
  ~HermesTest() override { EXPECT_EQ(diags.joined().find(kKey), std::string::npos) << diags.joined(); }

  ToolDefinition definition() const {
    ToolDefinition d;
    d.id = "hermes_agent";
    d.displayName = "Hermes Agent";
    return d;
  }
  // Runs writeConfig to completion and appends each progress report to `steps`, which tests clear
  // between table cases.
  bool write(const std::string& endpoint, const std::optional<std::string>& model) {
    auto record = steps;
    HermesWriteProgress progress = [record](int step, int total, const std::string& label) {
      record->push_back({step, total, label});
    };
    return vexmora::test::run(hermes->writeConfig(endpoint, kKey, model, progress));
  }
  ToolConfigResult detect() { return vexmora::test::run(hermes->detect(definition(), kServiceBase, kGatewayUrls)); }
  // Installs the script body as the "hermes" program; calls() then lists each invocation's argv.
  void addFakeHermes(const FakeProgramFolder& fakes) const { fakes.addRecorder("hermes", kFakeHermesBody); }

  HomeFolder home;
  vexmora::test::DiagCapture diags;
  std::shared_ptr<test::KeyStoreGateway> gateway = std::make_shared<test::KeyStoreGateway>();
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::shared_ptr<std::vector<Step>> steps = std::make_shared<std::vector<Step>>();
  std::shared_ptr<HermesIntegration> hermes;
};

// Builds the argv expected for one `hermes config set key value` call.
std::vector<std::string> set(const std::string& key, const std::string& value) {
  return {"hermes", "config", "set", key, value};
}
const std::vector<std::string> kEnvPath{"hermes", "config", "env-path"};
const std::vector<std::string> kCheck{"hermes", "config", "check"};

// The custom-provider path and the env-variable relay path both report totals of 3. The relay
// labels replace steps 1 and 2, and both paths end with the same model step.
const Step kCustom1{1, 3, "hermes: custom provider + api_key"};
const Step kCustom2{2, 3, "hermes: model.base_url"};
const Step kModel3{3, 3, "hermes: default model"};
const Step kRelay1{1, 3, "hermes: relay api key"};
const Step kRelay2{2, 3, "hermes: relay base url"};

// ---------------------------------------------------------------------------------------------
// Readers and pure rules

TEST_F(HermesTest, DotEnvReader) {
  // Each case rewrites one file, so later cases never see earlier content.
  struct Case {
    std::string name, content;
    HermesDotEnv expected;
  };
  // Traced rules: an "export " prefix and matching quotes are removed after trimming. Lines that
  // are blank, comments, key-less ("=nothing") or lack "=" are skipped. An unclosed quote and an
  // inline "# note" are kept, and "\r" is dropped. A later duplicate key wins, "$HOME" is not
  // expanded, and only the first "=" splits. A lone quote character is left as is.
  const std::vector<Case> cases = {
      {"export and double quotes", "export OPENROUTER_API_KEY=\"sk-or-1\"\n", {{"OPENROUTER_API_KEY", "sk-or-1"}}},
      {"skipped lines", "# c\n\n=nothing\nno equals\n  A = ' spaced '  \n", {{"A", "spaced"}}},
      {"unclosed quote and inline comment kept", "B=\"open\nC=v # note\r\nD=\n", {{"B", "\"open"}, {"C", "v # note"}, {"D", ""}}},
      {"later line wins, no expansion", "E=1\nE=$HOME\nF=a=b\n", {{"E", "$HOME"}, {"F", "a=b"}}},
      {"single character value unchanged", "G=\"\nH='x'\n", {{"G", "\""}, {"H", "x"}}},
  };
  for (const auto& c : cases) {
    home.write("env", c.content);
    EXPECT_EQ(readHermesDotEnvMap(home("env")), c.expected) << c.name;
  }
  // A missing file gives an empty map silently; bytes that are not valid text also give an empty
  // map but log the parse failure.
  EXPECT_TRUE(readHermesDotEnvMap(home("missing")).empty());
  home.write("bad", "\xff\xfeX=1\n");
  EXPECT_TRUE(readHermesDotEnvMap(home("bad")).empty());
  EXPECT_TRUE(diags.contains("[ToolConfigService] Hermes .env parse failed: "));
}

TEST_F(HermesTest, ModelBlockReader) {
  using F = HermesModelYamlFields;
  struct Case {
    std::string name, content;
    F expected;
  };
  // Only a top-level "model:" line opens the block, and only the first such line counts. Indented
  // lines belong to it at any depth, including the tab-indented one, and blank and comment lines
  // are skipped. The next unindented line ends it, and later duplicates override earlier ones (m2
  // over m1). An inline value ("model: gpt-4o") is the default model, while an inline comment
  // still opens a block. "models:" does not match.
  const std::vector<Case> cases = {
      {"block with quotes",
       "# top\nagent:\n  x: 1\nmodel:\n  provider: custom\n\n  # note\n  base_url: \"http://127.0.0.1:18721/v1\"\n"
       "  api_key: 'sk-abc'\n  other: 2\n    default: deep\nterminal:\n  default: no\n",
       F{"deep", "custom", "http://127.0.0.1:18721/v1", "sk-abc"}},
      {"inline value", "model: gpt-4o\nprovider: x\n", F{"gpt-4o", std::nullopt, std::nullopt, std::nullopt}},
      {"inline comment then block", "model: # chosen below\n\tdefault: \"m1\"\n  default: m2\n",
       F{"m2", std::nullopt, std::nullopt, std::nullopt}},
      {"indented model line ignored, first top-level counts",
       "agents:\n  model:\n    default: nested\nmodel:\n  default: first\nmodel:\n  default: second\n",
       F{"first", std::nullopt, std::nullopt, std::nullopt}},
      {"no model line", "models:\n  default: x\n", F{}},
      {"block ends at the next top-level line", "model:\nprovider: custom\n", F{}},
  };
  for (const auto& c : cases) {
    home.write("config.yaml", c.content);
    EXPECT_EQ(readHermesModelYamlFields(home("config.yaml")), c.expected) << c.name;
  }
  // The quoted default is unquoted and then trimmed; an empty quoted default yields nullopt, as
  // does a missing file for the fields reader.
  home.write("config.yaml", "model:\n  default: '  spaced  '\n");
  EXPECT_EQ(readHermesConfigYamlModel(home("config.yaml")), "spaced");
  home.write("config.yaml", "model:\n  default: \"\"\n");
  EXPECT_EQ(readHermesConfigYamlModel(home("config.yaml")), std::nullopt);
  EXPECT_EQ(readHermesModelYamlFields(home("none.yaml")), F{});
}

TEST(HermesRules, BaseUrlCandidates) {
  struct Case {
    std::string endpoint;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://www.qorvels.com/v1",
       {"https://www.qorvels.com/v1", "https://www.qorvels.com", "https://www.qorvels.com/api/v1",
        "https://qorvels.com/v1", "https://qorvels.com", "https://qorvels.com/api/v1"}},
      {"http://127.0.0.1:18721/v1",
       {"http://127.0.0.1:18721/v1", "http://127.0.0.1:18721", "http://127.0.0.1:18721/api/v1"}},
      {" https://qorvels.com:443/v1/ ",
       {"https://qorvels.com:443/v1/", "https://qorvels.com:443/v1", "https://qorvels.com:443",
        "https://qorvels.com/api/v1", "https://www.qorvels.com:443/v1/", "https://www.qorvels.com:443/v1",
        "https://www.qorvels.com:443", "https://www.qorvels.com/api/v1"}},
      {"https://relay.example/api", {"https://relay.example/api", "https://relay.example/api/v1"}},
      // Only the "/v1" form of nothing is left.
      {"  ", {"/v1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hermesRelayBaseUrlRetryCandidates(c.endpoint), c.expected) << c.endpoint;
}

TEST(HermesRules, RelayWriteTarget) {
  struct Case {
    HermesDotEnv env;
    HermesRelayEnvKind expected;
  };
  // HERMES_INFERENCE_PROVIDER decides first, trimmed and case-insensitive: "codex" or "ai-gateway"
  // pick the OPENAI_ names even over an OPENROUTER_ key, and "OpenRouter" picks openRouter over an
  // OPENAI_ key. Without it, an OPENAI_ base URL picks openAi unless an OPENROUTER_ value is
  // non-blank, and an empty map falls back to openRouter.
  const std::vector<Case> cases = {
      {{}, HermesRelayEnvKind::openRouter},
      {{{"HERMES_INFERENCE_PROVIDER", " Codex "}, {"OPENROUTER_API_KEY", "k"}}, HermesRelayEnvKind::openAi},
      {{{"HERMES_INFERENCE_PROVIDER", "ai-gateway"}}, HermesRelayEnvKind::openAi},
      {{{"HERMES_INFERENCE_PROVIDER", "OpenRouter"}, {"OPENAI_API_KEY", "k"}}, HermesRelayEnvKind::openRouter},
      {{{"OPENAI_BASE_URL", "u"}, {"OPENROUTER_API_KEY", " "}}, HermesRelayEnvKind::openAi},
      {{{"OPENAI_BASE_URL", "u"}, {"OPENROUTER_BASE_URL", "v"}}, HermesRelayEnvKind::openRouter},
  };
  // The enum values are compared through their text form, so a failure prints a readable name.
  for (const auto& c : cases)
    EXPECT_EQ(hermesRelayEnvKindText(detectHermesRelayWriteTarget(c.env)), hermesRelayEnvKindText(c.expected));
  EXPECT_EQ(hermesRelayEnvKindText(HermesRelayEnvKind::openAi), "_HermesRelayEnvKind.openAi");
}

// ---------------------------------------------------------------------------------------------
// Writing through the fake program

TEST_F(HermesTest, CustomProviderWrite) {
  FakeProgramFolder fakes;
  addFakeHermes(fakes);
  // The padded model must be trimmed before it is written as model.default.
  ASSERT_TRUE(write(kLocalEndpoint, std::string(" gpt-4o ")));
  // The env-path lookup comes first, then the four model settings, and `config check` runs last,
  // only after every setting succeeded.
  EXPECT_EQ(fakes.calls(), (Calls{kEnvPath, set("model.provider", "custom"), set("model.api_key", kKey),
                                  set("model.base_url", kLocalEndpoint), set("model.default", "gpt-4o"), kCheck}));
  EXPECT_EQ(*steps, (std::vector<Step>{kCustom1, kCustom2, kModel3}));
  // One pause means the written base_url already matched on the first re-read of config.yaml.
  EXPECT_THAT(*pauses, ElementsAre(50ms));
  EXPECT_TRUE(diags.has("[ToolConfigService] Hermes model.base_url aligned via CLI (matches app endpoint)."));

  // The next detection reads the result back as managed once the key is registered.
  gateway->keys = {kKey};
  // The key is registered only after the write, so detection can classify this config.yaml as
  // managed.
  const auto r = detect();
  EXPECT_EQ(r.state, ToolConfigState::managed);
  EXPECT_EQ(r.endpoint, kLocalEndpoint);
  EXPECT_EQ(r.apiKeySuffix, "****9999");
  EXPECT_EQ(r.model, "gpt-4o");
  EXPECT_EQ(r.configFilePath, home(".hermes/config.yaml").toStdString());
}

TEST_F(HermesTest, BaseUrlCandidatesAreTriedUntilTheFileMatches) {
  FakeProgramFolder fakes;
  addFakeHermes(fakes);
  // Hermes keeps only the "/api/v1" spelling; the others come out as another URL.
  fakes.setHook("hermes",
                "[ \"$3\" = model.base_url ] && case \"$4\" in */api/v1) ;; *) value_override=http://10.9.9.9:1/x ;; esac\n");
  // With no model, no model.default call appears between the last base_url attempt and the check.
  ASSERT_TRUE(write(kLocalEndpoint, std::nullopt));
  // Each refused spelling is followed by the next candidate from
  // hermesRelayBaseUrlRetryCandidates; the third spelling, ending in "/api/v1", is the one the
  // hook keeps.
  EXPECT_EQ(fakes.calls(),
            (Calls{kEnvPath, set("model.provider", "custom"), set("model.api_key", kKey),
                   set("model.base_url", "http://127.0.0.1:18721/v1"), set("model.base_url", "http://127.0.0.1:18721"),
                   set("model.base_url", "http://127.0.0.1:18721/api/v1"), kCheck}));
  // Ten polls for each refused spelling, the first poll of the third matches.
  EXPECT_EQ(*pauses, std::vector<std::chrono::milliseconds>(21, 50ms));
  // A blank model skips the model commands but still reports its step.
  EXPECT_EQ(*steps, (std::vector<Step>{kCustom1, kCustom2, kModel3}));
}

TEST_F(HermesTest, EnvironmentKeyFallback) {
  struct Case {
    std::string name;
    std::string dotEnv;
    std::string apiKeyName, baseUrlName;
  };
  // The relay key names come from detectHermesRelayWriteTarget applied to whatever .env holds
  // before the write.
  const std::vector<Case> cases = {
      {"empty .env chooses OpenRouter", "", "OPENROUTER_API_KEY", "OPENROUTER_BASE_URL"},
      {"codex provider chooses OpenAI over an OpenRouter key",
       "HERMES_INFERENCE_PROVIDER=codex\nOPENROUTER_API_KEY=sk-or-other\n", "OPENAI_API_KEY", "OPENAI_BASE_URL"},
  };
  FakeProgramFolder fakes;
  addFakeHermes(fakes);
  // Refusing model.provider with exit 3 sends every case down the env-variable path. model.api_key
  // is then never set, but model.default still is.
  fakes.setHook("hermes", "[ \"$3\" = model.provider ] && { echo 'custom providers disabled' >&2; exit 3; }\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder makes each case start from only its own .env content.
    QDir(home(".hermes")).removeRecursively();
    if (!c.dotEnv.empty()) home.write(".hermes/.env", c.dotEnv);
    fakes.clearCalls();
    steps->clear();
    diags.clear();
    // The picker form of the model is written unchanged; no wire-id conversion happens for Hermes.
    ASSERT_TRUE(write("https://www.qorvels.com/v1", std::string("vexmora-platform/gpt-4o")));
    EXPECT_EQ(fakes.calls(),
              (Calls{kEnvPath, set("model.provider", "custom"), set(c.apiKeyName, kKey),
                     set(c.baseUrlName, "https://www.qorvels.com/v1"), set("model.default", "vexmora-platform/gpt-4o"),
                     kCheck}));
    EXPECT_EQ(*steps, (std::vector<Step>{kCustom1, kRelay1, kRelay2, kModel3}));
    EXPECT_TRUE(diags.has("[ToolConfigService] hermes config set model.provider exit=3 "
                          "stderr=custom providers disabled stdout="));
    EXPECT_TRUE(diags.has("[ToolConfigService] Hermes model.provider=custom path failed; "
                          "falling back to OPENROUTER_/OPENAI_ env vars"));
    EXPECT_TRUE(diags.has("[ToolConfigService] Hermes " + c.baseUrlName +
                          " aligned via CLI (candidate ok for app endpoint)."));
  }
}

TEST_F(HermesTest, WriteFailures) {
  struct Case {
    std::string name, hook;
    std::vector<Step> steps;
    std::string logLine;
  };
  // The first case's hook echoes the key it was given, and the logged stderr must show it masked
  // as "****9999". In the second, the custom path exhausts its candidates and falls back, then the
  // relay URL fails too, which logs the disk and wanted values. In the third, model.default is
  // refused on both paths; the relay path then also tries the bare "model" key before failing.
  const std::vector<Case> cases = {
      {"the relay key is refused",
       "case \"$3\" in model.api_key|OPENROUTER_API_KEY) echo \"bad key $4\" >&2; exit 1;; esac\n",
       {kCustom1, kRelay1},
       "[ToolConfigService] hermes config set OPENROUTER_API_KEY exit=1 stderr=bad key ****9999 stdout="},
      {"no spelling of the URL ever shows up", "case \"$3\" in *base_url|*BASE_URL) value_override=https://elsewhere.example/v1;; esac\n",
       {kCustom1, kCustom2, kRelay1, kRelay2},
       "[ToolConfigService] Hermes OPENROUTER_BASE_URL could not be aligned; "
       "disk=\"https://elsewhere.example/v1\" want=\"http://127.0.0.1:18721/v1\""},
      {"both model keys are refused", "case \"$3\" in model.default|model) exit 5;; esac\n",
       {kCustom1, kCustom2, kModel3, kRelay1, kRelay2, kModel3},
       "[ToolConfigService] hermes config set model exit=5 stderr= stdout="},
  };
  FakeProgramFolder fakes;
  addFakeHermes(fakes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(home(".hermes")).removeRecursively();
    // The hook is replaced for each case, so only that case's refusals apply.
    fakes.setHook("hermes", c.hook);
    fakes.clearCalls();
    steps->clear();
    diags.clear();
    EXPECT_FALSE(write(kLocalEndpoint, std::string("gpt-4o")));
    EXPECT_EQ(*steps, c.steps);
    EXPECT_TRUE(diags.has(c.logLine)) << diags.joined();
    // A failed write is not checked.
    EXPECT_NE(fakes.calls().back(), kCheck);
  }
}

TEST_F(HermesTest, FailingConfigCheckDoesNotFailTheWrite) {
  FakeProgramFolder fakes;
  addFakeHermes(fakes);
  // The check.code file makes the script's `config check` exit with status 2 and a stderr message.
  QFile f(fakes("check.code"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("2");
  f.close();
  // A failing check is only logged; the write still reports success.
  EXPECT_TRUE(write(kLocalEndpoint, std::nullopt));
  EXPECT_TRUE(diags.has("[ToolConfigService] hermes config check exit=2 stderr=check says no stdout="));
}

// With no hermes program and no ~/.hermes, detection returns a result holding only the definition
// (not installed).
TEST_F(HermesTest, WithoutTheProgramTheWriteFailsButCreatesTheFolder) {
  ToolConfigResult notInstalled;
  notInstalled.definition = definition();
  EXPECT_EQ(detect(), notInstalled);

  // No progress is reported because the write stops before the first `config set`, yet it has
  // already created ~/.hermes.
  EXPECT_FALSE(write(kLocalEndpoint, std::string("gpt-4o")));
  EXPECT_TRUE(steps->empty());
  EXPECT_TRUE(diags.has("[ToolConfigService] hermes binary not found; cannot run hermes config set"));
  EXPECT_TRUE(QFileInfo(home(".hermes")).isDir());

  // The folder now exists, so the same detection reports notConfigured and points at the .env
  // path.
  ToolConfigResult notConfigured = notInstalled;
  notConfigured.state = ToolConfigState::notConfigured;
  notConfigured.configFilePath = home(".hermes/.env").toStdString();
  EXPECT_EQ(detect(), notConfigured);
}

// ---------------------------------------------------------------------------------------------
// Detection

TEST_F(HermesTest, DetectionPriorities) {
  struct Case {
    std::string name, yaml, dotEnv;
    ToolConfigState state;
    std::optional<std::string> endpoint, suffix, model;
    QString configFile;
  };
  const std::string registered = "sk-registered-0001";
  // The rows trace the priority. A managed config.yaml or .env pair wins outright. Otherwise a
  // pair on a gateway URL beats one pointing elsewhere, whichever file holds it. Failing that, the
  // first file with any key is used (config.yaml before .env). The model comes from the chosen
  // source: HERMES_MODEL for .env, model.default for config.yaml. A model-only config.yaml yields
  // notConfigured, still reports the model, and names .env.
  const std::vector<Case> cases = {
      {"custom config.yaml on the gateway with a registered key",
       "model:\n  provider: custom\n  base_url: \"http://127.0.0.1:18721/v1\"\n  api_key: '" + registered + "'\n", "",
       ToolConfigState::managed, "http://127.0.0.1:18721/v1", "****0001", std::nullopt, ".hermes/config.yaml"},
      {"OpenAI pair on the gateway beats an outside OpenRouter pair", "",
       "OPENROUTER_API_KEY=sk-or-aaaa1111\nOPENROUTER_BASE_URL=https://openrouter.ai/api/v1\n"
       "OPENAI_API_KEY=sk-unregistered-2222\nOPENAI_BASE_URL=http://127.0.0.1:18721/v1\nHERMES_MODEL=env-model\n",
       ToolConfigState::thirdParty, "http://127.0.0.1:18721/v1", "****2222", "env-model", ".hermes/.env"},
      {"relay-looking config.yaml beats an outside OpenAI pair",
       "model:\n  default: yaml-model\n  provider: custom\n  base_url: http://127.0.0.1:18721/v1\n  api_key: sk-unregistered-3333\n",
       "OPENAI_API_KEY=sk-oa-aaaa4444\nOPENAI_BASE_URL=https://api.openai.com/v1\nHERMES_MODEL=env-model\n",
       ToolConfigState::thirdParty, "http://127.0.0.1:18721/v1", "****3333", "yaml-model", ".hermes/config.yaml"},
      {"a managed OpenRouter pair wins over config.yaml", "model:\n  base_url: https://x.example/v1\n",
       "OPENROUTER_API_KEY=" + registered + "\nOPENROUTER_BASE_URL=https://www.qorvels.com/api/v1\n",
       ToolConfigState::managed, "https://www.qorvels.com/api/v1", "****0001", std::nullopt, ".hermes/.env"},
      {"first present: config.yaml", "model:\n  api_key: sk-only-key-5555\n",
       "OPENROUTER_API_KEY=sk-or-aaaa1111\n", ToolConfigState::thirdParty, std::nullopt, "****5555", std::nullopt,
       ".hermes/config.yaml"},
      {"nothing usable", "model: yaml-only\n", "OPENAI_API_KEY=  \n", ToolConfigState::notConfigured, std::nullopt,
       std::nullopt, "yaml-only", ".hermes/.env"},
  };
  // Only `registered` is known to the gateway, so every other key can be at most thirdParty.
  gateway->keys = {registered};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(home(".hermes")).removeRecursively();
    // The folder must exist for the tool to count as installed, since no program is on the search
    // path in these cases.
    QDir().mkpath(home(".hermes"));
    if (!c.yaml.empty()) home.write(".hermes/config.yaml", c.yaml);
    if (!c.dotEnv.empty()) home.write(".hermes/.env", c.dotEnv);
    const auto r = detect();
    EXPECT_EQ(r.definition, definition());
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.endpoint, c.endpoint);
    EXPECT_EQ(r.apiKeySuffix, c.suffix);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.configFilePath, home(c.configFile).toStdString());
  }
}

// The env_path file makes the script's `config env-path` print a padded path, and detection must
// trim it and read that file.
TEST_F(HermesTest, DetectionReadsTheEnvFileTheProgramNames) {
  FakeProgramFolder fakes;
  addFakeHermes(fakes);
  home.write("elsewhere/hermes.env", "OPENAI_API_KEY=sk-custom-path-7777\nOPENAI_BASE_URL=https://api.openai.com/v1\n");
  QFile f(fakes("env_path"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(("  " + home("elsewhere/hermes.env").toStdString() + "\n").c_str());
  f.close();
  // Installed (the program exists) even without ~/.hermes.
  const auto r = detect();
  EXPECT_EQ(r.state, ToolConfigState::thirdParty);
  EXPECT_EQ(r.apiKeySuffix, "****7777");
  EXPECT_EQ(r.configFilePath, home("elsewhere/hermes.env").toStdString());
  // The env-path lookup is the only program call detection makes.
  EXPECT_EQ(fakes.calls(), (Calls{kEnvPath}));
}

// ---------------------------------------------------------------------------------------------
// Program search

TEST_F(HermesTest, AbsoluteCandidatesInOrder) {
  for (const char* v : {"v18.19.0", "v22.3.0"}) QDir().mkpath(home(QString(".nvm/versions/node/") + v));
  QDir().mkpath(home(".fnm/node-versions/v20.1.0"));
  std::vector<QString> seen;
  // Returning false from the callback keeps the search going, so every candidate is listed.
  hermesAbsoluteExecutableCandidates(home.path(), [&](const QString& c) {
    seen.push_back(c);
    return false;
  });
  const QString h = home.path();
  // Fixed folders come first, then nvm versions newest-first by string order (v22.3.0 before
  // v18.19.0), then the fnm installation bin, then the conda-style folders.
  EXPECT_EQ(seen, (std::vector<QString>{
                      "/usr/local/bin/hermes", h + "/.local/bin/hermes", h + "/.npm-global/bin/hermes",
                      h + "/.cargo/bin/hermes", h + "/.volta/bin/hermes", h + "/.pyenv/shims/hermes",
                      h + "/.nvm/versions/node/v22.3.0/bin/hermes", h + "/.nvm/versions/node/v18.19.0/bin/hermes",
                      h + "/.fnm/node-versions/v20.1.0/installation/bin/hermes", h + "/miniconda3/bin/hermes",
                      h + "/anaconda3/bin/hermes", h + "/mambaforge/bin/hermes", h + "/miniforge3/bin/hermes",
                      h + "/micromamba/bin/hermes"}));

  // Found there only after everything before it was looked at.
  test::writeExecutable(home(".fnm/node-versions/v20.1.0/installation/bin/hermes"), "#!/bin/sh\n");
  // findBinary returns the first candidate that exists; here that is the fnm one, near the end of
  // the list.
  EXPECT_EQ(vexmora::test::run(hermes->findBinary()), home(".fnm/node-versions/v20.1.0/installation/bin/hermes"));
  test::writeExecutable(home(".cargo/bin/hermes"), "#!/bin/sh\n");
  // ~/.cargo/bin is also put in front of PATH for `which`.
  EXPECT_EQ(vexmora::test::run(hermes->findBinary()), home(".cargo/bin/hermes"));
}

TEST_F(HermesTest, LoginShellLookupSkipsCommentLines) {
  // The login shell reads the test home's profile, which answers `command -v` itself.
  test::writeExecutable(home("login-bin/hermes"), "#!/bin/sh\n");
  // The profile replaces `command` with a function that prints a blank line and a comment line
  // before the path; pathFromLoginShell must skip both.
  home.write(".bash_profile", "command() { printf '\\n# rc noise\\n%s\\n' \"$HOME/login-bin/hermes\"; }\n");
  // findBinary falls through to the login shell because no absolute candidate exists.
  EXPECT_EQ(vexmora::test::run(hermes->pathFromLoginShell()), home("login-bin/hermes"));
  EXPECT_EQ(vexmora::test::run(hermes->findBinary()), home("login-bin/hermes"));

  // A printed path that does not exist on disk yields nullopt.
  home.write(".bash_profile", "command() { echo \"$HOME/login-bin/missing\"; }\n");
  EXPECT_EQ(vexmora::test::run(hermes->pathFromLoginShell()), std::nullopt);
}

}  // namespace
}  // namespace vexmora::tool_config
