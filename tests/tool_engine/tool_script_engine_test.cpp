/*
 * Tests that ToolScriptEngine runs only scripts whose signature matches the configured key, writes
 * each script into a private folder under TMPDIR, runs it with /bin/bash and removes it again
 * afterwards. The fixture points TMPDIR at its own temporary folder, so a test can check that the
 * folder is empty after every run. It also builds engines whose verify key, home and time limits
 * it controls. Detect answers come from the script's JSON output, write answers from the exit
 * code, and restart answers from the exit code plus trimmed output. Console lines are captured,
 * and any key in them must appear masked.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <filesystem>

#include "support/async_test.h"
#include "engine_test_fakes.h"
#include "test_signing.h"
#include "core/vex_mora/tool_config/tool_script_engine.h"

namespace vexmora::tool_config {
namespace {

using namespace std::chrono_literals;
using test::DiagCapture;
using test::RecordingReporter;
using test::TestSigningKey;

// The real runner, with a record of what it was asked to run.
class RecordingRunner : public ProcessRunner {
 public:
  // Every request in call order, stored before it is forwarded to the real runner.
  std::vector<ProcessRequest> requests;
  std::vector<int> scriptDirModes;  // the script folder's mode at run time
  QCoro::Task<ProcessResult> run(ProcessRequest request) override {
    requests.push_back(request);
    // The first argument is the script path; with no arguments there is no script folder to
    // inspect.
    if (!request.arguments.isEmpty()) {
      const auto folder = QFileInfo(request.arguments.first()).path().toStdString();
      // The mode is read before the real run, while the engine's private folder still exists,
      // because the folder is gone once the run ends. Only the permission bits are kept, so a
      // private folder reads as 0700.
      scriptDirModes.push_back(static_cast<int>(std::filesystem::status(folder).permissions()) & 0777);
    }
    // Forwards to the real runner, so the script really executes and its output, exit code and
    // timeouts are genuine.
    co_return co_await real_.run(std::move(request));
  }

 private:
  QProcessRunner real_;
};

// Every test gets its own TMPDIR, a signing key whose public half is the engine's verify key, and
// recorders for runs, reports and console lines.
class ScriptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    oldTmp_ = qgetenv("TMPDIR");
    // The engine's script folders therefore land inside tmp_, where tmpEntries can see any
    // leftovers.
    qputenv("TMPDIR", tmp_.path().toLocal8Bit());
  }
  void TearDown() override {
    // An empty saved value is handled as unset, so TMPDIR is removed instead of being set to an
    // empty string.
    if (oldTmp_.isEmpty())
      qunsetenv("TMPDIR");
    else
      qputenv("TMPDIR", oldTmp_);
  }

  // Each call builds a new engine on the same runner and reporter, so requests and reports add up
  // across every engine made in one test.
  ToolScriptEngine engine(ToolRunLimits limits = {}) {
    ToolScriptEngineOptions options;
    // The lambda reads verifyKey_ only when the engine asks for it, so a test that changes
    // verifyKey_ before calling engine() is honoured.
    options.verifyKey = [this] { return verifyKey_; };
    // A fixed home, which DetectScriptSeesItsEnvironment reads back through QORVEL_HOME.
    options.home = [] { return QStringLiteral("/home/tester"); };
    options.limits = limits;
    return ToolScriptEngine(runner_, reporter_, options);
  }

  ToolDefinition definition(const std::string& script, std::optional<std::string> signature) {
    ToolDefinition d;
    // Every definition uses the id aider, which is why the expected console lines and report
    // operations all name aider.
    d.id = "aider";
    d.displayName = "Aider";
    d.script = script;
    d.scriptSignature = std::move(signature);
    d.fromService = true;
    return d;
  }
  // The signature covers the exact script text, so any later change to the text breaks the match.
  ToolDefinition signedDefinition(const std::string& script) { return definition(script, key_.sign(script)); }

  QStringList tmpEntries() const {
    // Hidden entries are included, so a leftover dot-file also fails the emptiness checks.
    return QDir(tmp_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  }

  TestSigningKey key_;
  // Built from key_, which works because members are initialised in declaration order and key_
  // comes first.
  std::string verifyKey_ = key_.publicKeyBase64();
  QTemporaryDir tmp_;
  QByteArray oldTmp_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  // Collects console lines written during the test; joined() is printed when an expectation fails.
  DiagCapture diag_;
};

TEST_F(ScriptEngineTest, SignedDetectScriptAnswersWithItsLastJsonLine) {
  // The script prints a plain line, then the JSON line, then an empty line, yet the answer still
  // comes from the JSON line. Chatter before it and a blank line after it are therefore skipped.
  const auto def = signedDefinition(
      "echo 'looking for aider...'\n"
      "echo '{\"state\":\"managed\",\"endpoint\":\"http://127.0.0.1:18721\",\"apiKeySuffix\":\"****abcd\","
      "\"model\":\"vexmora/platform:gpt-5\",\"configFilePath\":\"/home/tester/.aider.conf.yml\"}'\n"
      "echo\n");
  // The detect arguments are the definition, the local proxy port, the registered keys (here none)
  // and the origin.
  auto result = vexmora::test::run(engine().detect(def, std::string("18721"), {}, "https://svc"));
  ASSERT_TRUE(result) << diag_.joined();
  EXPECT_EQ(result->definition, def);
  EXPECT_EQ(result->state, ToolConfigState::managed);
  EXPECT_EQ(result->endpoint, "http://127.0.0.1:18721");
  EXPECT_EQ(result->apiKeySuffix, "****abcd");
  EXPECT_EQ(result->model, "vexmora/platform:gpt-5");
  EXPECT_EQ(result->configFilePath, "/home/tester/.aider.conf.yml");

  ASSERT_EQ(runner_->requests.size(), 1u);
  const auto& request = runner_->requests[0];
  EXPECT_EQ(request.program, "/bin/bash");
  ASSERT_EQ(request.arguments.size(), 1);
  const QFileInfo script(request.arguments[0]);
  // The basename follows the scheme checked in ScriptTempName, with .sh added.
  EXPECT_TRUE(QRegularExpression("^qorvel_tool_script_\\d+_\\d+_[0-9a-z]+\\.sh$").match(script.fileName()).hasMatch())
      << script.fileName().toStdString();
  // Inside a private folder of the temporary folder, not in the temporary folder itself.
  EXPECT_EQ(QFileInfo(script.path()).path(), QDir(tmp_.path()).canonicalPath());
  // Recorded by RecordingRunner while the script was running.
  EXPECT_EQ(runner_->scriptDirModes[0], 0700);
  // Empty again after the run, because the script and its private folder are removed.
  EXPECT_TRUE(tmpEntries().isEmpty()) << tmpEntries().join(",").toStdString();
  // engine() was given no limits, so the default detect limit applies.
  EXPECT_EQ(request.timeout, ToolRunLimits{}.detect);
}

// One detect scenario: the script, the expected state, fragments the console must contain, and the
// report operation.
struct DetectCase {
  const char* name;
  std::string script;
  std::optional<ToolConfigState> state;  // nothing: no answer
  std::vector<std::string> lines;        // console line parts expected
  const char* reportedOperation;         // or nullptr
};

class DetectOutcomeTest : public ScriptEngineTest, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DetectOutcomeTest, ReadsOrRejectsTheOutput) {
  const auto& c = GetParam();
  auto result = vexmora::test::run(engine().detect(signedDefinition(c.script), std::nullopt, {}, ""));
  // An answer must exist exactly when the case expects a state.
  ASSERT_EQ(result.has_value(), c.state.has_value()) << diag_.joined();
  if (result) {
    EXPECT_EQ(result->state, *c.state);
  }
  for (const auto& part : c.lines) EXPECT_TRUE(diag_.contains(part)) << part << "\n" << diag_.joined();
  const auto reports = reporter_->reports();
  // A case that expects a report must produce exactly one, in the toolDetect domain; the other
  // cases must produce none.
  if (c.reportedOperation) {
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].operation, c.reportedOperation);
    EXPECT_EQ(reports[0].domain, "toolDetect");
  } else {
    EXPECT_TRUE(reports.empty());
  }
}

// A non-zero exit still gives an answer when stdout holds JSON, and it logs the exit code, stdout
// and stderr. A state that does not match exactly, or is missing, reads as notInstalled. A
// wrong-typed field or non-JSON text is a reported parse error. An array or whitespace-only output
// gives no answer and no report. In the last case the key is masked to its last four characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectOutcomeTest,
    ::testing::Values(
        DetectCase{"failing_exit_still_parsed", "echo '{\"state\":\"thirdParty\"}'; echo oops >&2; exit 1",
                   ToolConfigState::thirdParty,
                   {"[ToolScriptEngine] detect for aider exit=1\n  stdout: {\"state\":\"thirdParty\"}\n  stderr: oops"},
                   nullptr},
        DetectCase{"capitalised_state", "echo '{\"state\":\"ThirdParty\"}'", ToolConfigState::notInstalled, {},
                   nullptr},
        DetectCase{"missing_state", "echo '{\"endpoint\":null}'", ToolConfigState::notInstalled, {}, nullptr},
        DetectCase{"access_denied", "echo '{\"state\":\"accessDenied\"}'", ToolConfigState::accessDenied, {},
                   nullptr},
        DetectCase{"endpoint_number", "echo '{\"state\":\"managed\",\"endpoint\":5}'", std::nullopt,
                   {"[ToolScriptEngine] Failed to parse detect JSON for aider: ",
                    "\nRaw: {\"state\":\"managed\",\"endpoint\":5}"},
                   "detect.parseJson.aider"},
        DetectCase{"not_json", "echo 'state=managed'", std::nullopt,
                   {"[ToolScriptEngine] Failed to parse detect JSON for aider: "}, "detect.parseJson.aider"},
        DetectCase{"not_an_object", "echo '[1]'", std::nullopt,
                   {"[ToolScriptEngine] detect JSON for aider is not an object. Raw: [1]"}, nullptr},
        DetectCase{"no_output", "echo '   '; exit 0", std::nullopt,
                   {"[ToolScriptEngine] detect for aider produced no stdout (exit=0, stderr=<empty>)"}, nullptr},
        DetectCase{"key_in_output_is_masked",
                   "echo 'found sk-abcdefghijklmnop1234 in config'; echo '{\"state\":1}'; exit 4", std::nullopt,
                   {"found ****1234 in config"}, "detect.parseJson.aider"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptEngineTest, KeysInConsoleLinesNeverAppearInFull) {
  // The key goes to stderr this time; it must show only as **** plus its last four characters, and
  // never in full.
  vexmora::test::run(engine().detect(
      signedDefinition("echo 'found sk-abcdefghijklmnop1234 in config' >&2; echo '{\"state\":1}'; exit 4"),
      std::nullopt, {}, ""));
  EXPECT_FALSE(diag_.contains("sk-abcdefghijklmnop1234")) << diag_.joined();
  EXPECT_TRUE(diag_.contains("stderr: found ****1234 in config")) << diag_.joined();
}

TEST_F(ScriptEngineTest, DetectScriptSeesItsEnvironment) {
  // The script packs the environment variables into the JSON fields, joined with |, so one detect
  // answer exposes them all. Registered keys arrive one per line, and tr turns the newlines into
  // commas.
  const std::string script =
      "keys=$(printf '%s' \"$QORVEL_REGISTERED_SK_KEYS\" | tr '\\n' ',')\n"
      "printf '{\"state\":\"managed\",\"endpoint\":\"%s\",\"model\":\"%s\",\"configFilePath\":\"%s\","
      "\"apiKeySuffix\":\"%s\"}\\n' \"$QORVEL_ACTION|$QORVEL_PLATFORM|$QORVEL_ENDPOINT|$QORVEL_API_KEY\" "
      "\"$QORVEL_ORIGIN|$QORVEL_LOCAL_PROXY_PORT|$QORVEL_MODEL\" \"$QORVEL_HOME|${PATH:+path}\" \"$keys\"\n";
  // The key list has padding, an empty entry, a blank entry and a duplicate of sk-a.
  auto result = vexmora::test::run(engine().detect(signedDefinition(script), std::string("18721"),
                                                   {" sk-a ", "", "sk-b", "sk-a", "  "}, "https://svc.example"));
  ASSERT_TRUE(result) << diag_.joined();
  // For detect, ACTION is detect and PLATFORM is linux, while ENDPOINT and API_KEY are empty.
  EXPECT_EQ(result->endpoint, "detect|linux||");
  // The origin and port are passed through; MODEL is empty for detect.
  EXPECT_EQ(result->model, "https://svc.example|18721|");
  EXPECT_EQ(result->configFilePath, "/home/tester|path");  // the app's own environment is kept
  // Five inputs become sk-a and sk-b: padding is trimmed, blank entries and the duplicate are
  // dropped, and first-seen order is kept.
  EXPECT_EQ(result->apiKeySuffix, "sk-a,sk-b");
}

TEST(ScriptEnvironment, SetsEachActionsVariables) {
  ToolScriptEngine::EnvironmentValues write;
  write.action = "write";
  write.apiKey = "sk-live";
  write.endpoint = "https://relay/v1";
  write.model = "gpt";
  write.localProxyPort = "18721";
  // buildEnvironment is called directly; all nine variables must be present, even the empty origin
  // and key list for a write.
  const auto env = ToolScriptEngine::buildEnvironment(write, "/h");
  const std::vector<std::pair<QString, QString>> expected = {
      {"QORVEL_ACTION", "write"},   {"QORVEL_ENDPOINT", "https://relay/v1"}, {"QORVEL_API_KEY", "sk-live"},
      {"QORVEL_MODEL", "gpt"},      {"QORVEL_ORIGIN", ""},                   {"QORVEL_HOME", "/h"},
      {"QORVEL_LOCAL_PROXY_PORT", "18721"}, {"QORVEL_PLATFORM", "linux"},    {"QORVEL_REGISTERED_SK_KEYS", ""}};
  for (const auto& [name, value] : expected) {
    // Presence is checked separately, so a missing variable is told apart from one set to an empty
    // string.
    EXPECT_TRUE(env.contains(name)) << name.toStdString();
    EXPECT_EQ(env.value(name).toStdString(), value.toStdString()) << name.toStdString();
  }
}

TEST_F(ScriptEngineTest, WriteAnswersByExitCode) {
  // The chain succeeds only when every variable matches; write's answer is the exit code, so exit
  // 0 gives true. Origin and registered keys must be empty for a write.
  const std::string checks =
      "[ \"$QORVEL_ACTION\" = write ] && [ \"$QORVEL_API_KEY\" = sk-test1234567890 ] && "
      "[ \"$QORVEL_ENDPOINT\" = https://relay.example/v1 ] && [ \"$QORVEL_MODEL\" = gpt-5 ] && "
      "[ \"$QORVEL_LOCAL_PROXY_PORT\" = 18721 ] && [ -z \"$QORVEL_ORIGIN\" ] && [ -z \"$QORVEL_REGISTERED_SK_KEYS\" ]";
  auto ok = vexmora::test::run(engine().write("sk-test1234567890", signedDefinition(checks + "\n"),
                                              "https://relay.example/v1", std::string("gpt-5"), std::string("18721")));
  EXPECT_EQ(ok, std::optional<bool>(true)) << diag_.joined();
  // A write uses the write limit, not the detect limit.
  EXPECT_EQ(runner_->requests.back().timeout, ToolRunLimits{}.write);

  // Without model and port both variables are empty, so the same checks fail.
  auto missing = vexmora::test::run(engine().write("sk-test1234567890", signedDefinition(checks + " || exit 9\n"),
                                                   "https://relay.example/v1", std::nullopt));
  // The failing checks fall through to exit 9. The answer is false rather than empty, because the
  // script did run.
  EXPECT_EQ(missing, std::optional<bool>(false));
  // The logged line gives the exit code and then stderr, which is empty here.
  EXPECT_TRUE(diag_.contains("[ToolScriptEngine] write script failed (exit 9): ")) << diag_.joined();

  auto failed = vexmora::test::run(engine().write(
      "sk-test1234567890", signedDefinition("echo \"bad key $QORVEL_API_KEY\" >&2; exit 2"), "e", std::nullopt));
  EXPECT_EQ(failed, std::optional<bool>(false));
  // stderr is logged with the key masked to its last four characters; the next check proves the
  // full key appears nowhere.
  EXPECT_TRUE(diag_.contains("[ToolScriptEngine] write script failed (exit 2): bad key ****7890")) << diag_.joined();
  EXPECT_FALSE(diag_.contains("sk-test1234567890"));
}

struct RestartCase {
  const char* name;
  std::string script;
  RestartResult expected;
};

class RestartOutcomeTest : public ScriptEngineTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartOutcomeTest, AnswersByExitCode) {
  // restart takes only the definition; the success script checks that the action is restart and
  // that no API key is set.
  auto result = vexmora::test::run(engine().restart(signedDefinition(GetParam().script)));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, GetParam().expected);
}

// A successful restart carries no message. A failure with no output becomes "exit code N". With
// output, stderr is preferred over stdout, and the text is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestartOutcomeTest,
    ::testing::Values(RestartCase{"success", "[ \"$QORVEL_ACTION\" = restart ] && [ -z \"$QORVEL_API_KEY\" ]",
                                  RestartResult{true, std::nullopt}},
                      RestartCase{"silent_failure", "exit 3", RestartResult{false, std::string("exit code 3")}},
                      RestartCase{"stderr_first", "echo out; echo '  daemon not found ' >&2; exit 1",
                                  RestartResult{false, std::string("daemon not found")}},
                      RestartCase{"stdout_when_no_stderr", "echo ' try again '; exit 1",
                                  RestartResult{false, std::string("try again")}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  // Builds each case's signature from the fixture key and the exact script text.
  std::function<std::optional<std::string>(const TestSigningKey& key, const std::string& script)> signature;
  std::string verifyKey;  // "" keeps the matching key; "none" configures no key
};

class RefusedScriptTest : public ScriptEngineTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedScriptTest, IsNeverWrittenNorRun) {
  const auto& c = GetParam();
  // verifyKey_ is changed before engine() is called; the engine reads it through the options
  // lambda.
  if (c.verifyKey == "none")
    verifyKey_.clear();
  else if (!c.verifyKey.empty())
    verifyKey_ = c.verifyKey;
  // The marker is a sibling of tmp_ (its name plus -ran), so it lies outside the folder whose
  // emptiness is checked. It would exist only if the script had run.
  const QString marker = tmp_.filePath("../" + QFileInfo(tmp_.path()).fileName() + "-ran");
  const std::string script = "touch '" + marker.toStdString() + "'; echo '{\"state\":\"managed\"}'";
  const auto def = definition(script, c.signature(key_, script));
  auto e = engine();

  // All three actions refuse: detect gives no answer, write gives false, and restart gives a
  // failure with a fixed message.
  EXPECT_FALSE(vexmora::test::run(e.detect(def, std::nullopt, {}, "")));
  EXPECT_EQ(vexmora::test::run(e.write("sk-x", def, "e", std::nullopt)), std::optional<bool>(false));
  EXPECT_EQ(vexmora::test::run(e.restart(def)), (RestartResult{false, std::string("script execution failed")}));

  // Refusal comes before anything is written or run: no request, no temporary entry and no marker.
  EXPECT_TRUE(runner_->requests.empty());
  EXPECT_TRUE(tmpEntries().isEmpty()) << tmpEntries().join(",").toStdString();
  EXPECT_FALSE(QFile::exists(marker));
  EXPECT_TRUE(diag_.contains("[ToolScriptEngine] Script refused for aider: ")) << diag_.joined();
  // After the refusal line, detect also logs that execution returned nothing.
  EXPECT_TRUE(diag_.contains("[ToolScriptEngine] detect for aider: script execution returned null (see prior error)"));
  // Removes the marker in case the script ran after all.
  QFile::remove(marker);
}

// A single extra key, built on first use and shared by the case that signs with something other
// than key_.
const TestSigningKey& otherKey() {
  static TestSigningKey key;
  return key;
}

// Cases: no signature, empty signature, another key, signature of the text plus a newline,
// non-base64 text, no key configured, and a key string the engine cannot use.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedScriptTest,
    ::testing::Values(
        RefusalCase{"unsigned", [](const auto&, const auto&) { return std::nullopt; }, ""},
        RefusalCase{"empty_signature", [](const auto&, const auto&) { return std::string(); }, ""},
        RefusalCase{"signed_by_another_key", [](const auto&, const auto& s) { return otherKey().sign(s); }, ""},
        RefusalCase{"signature_of_other_text", [](const auto& k, const auto& s) { return k.sign(s + "\n"); }, ""},
        RefusalCase{"garbage_signature", [](const auto&, const auto&) { return std::string("!!not base64!!"); }, ""},
        RefusalCase{"no_key_configured", [](const auto& k, const auto& s) { return k.sign(s); }, "none"},
        RefusalCase{"malformed_key", [](const auto& k, const auto& s) { return k.sign(s); }, "AAAA"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptEngineTest, HangingScriptIsEndedAtItsLimit) {
  ToolRunLimits limits;
  // 200 ms for all three actions, far below the script's 30-second sleep.
  limits.detect = limits.write = limits.restart = 200ms;
  auto e = engine(limits);
  const auto def = signedDefinition("sleep 30\necho '{\"state\":\"managed\"}'\n");

  // The run is ended before the JSON line is printed, so detect has no answer and the other two
  // report failure.
  EXPECT_FALSE(vexmora::test::run(e.detect(def, std::nullopt, {}, "")));
  EXPECT_EQ(vexmora::test::run(e.write("sk-x", def, "e", std::nullopt)), std::optional<bool>(false));
  EXPECT_EQ(vexmora::test::run(e.restart(def)), (RestartResult{false, std::string("script execution failed")}));

  // Each action made one request, and each request carried the 200 ms limit.
  ASSERT_EQ(runner_->requests.size(), 3u);
  for (const auto& r : runner_->requests) EXPECT_EQ(r.timeout, 200ms);
  EXPECT_TRUE(diag_.contains("[ToolScriptEngine] Script execution failed: timed out after 200 ms")) << diag_.joined();
  const auto reports = reporter_->reports();
  // One report per action; the first comes from the shell-script execution step.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].operation, "executeShellScript");
  // The script folder is removed even when the run ends by timeout.
  EXPECT_TRUE(tmpEntries().isEmpty()) << tmpEntries().join(",").toStdString();
}

TEST_F(ScriptEngineTest, BlankScriptCountsAsNoScript) {
  auto e = engine();
  // A whitespace-only script counts as no script. All three answers are empty rather than false,
  // nothing runs and nothing is logged, unlike a refused script, which gives false and logs.
  const auto def = signedDefinition("  \n\t");
  EXPECT_FALSE(vexmora::test::run(e.detect(def, std::nullopt, {}, "")));
  EXPECT_FALSE(vexmora::test::run(e.write("sk-x", def, "e", std::nullopt)));
  EXPECT_FALSE(vexmora::test::run(e.restart(def)));
  EXPECT_TRUE(runner_->requests.empty());
  EXPECT_TRUE(diag_.lines().empty()) << diag_.joined();
}

TEST(ScriptTempName, FollowsTheNamingScheme) {
  // Three groups: a number, the process id, and a lowercase base-36 token.
  const QRegularExpression pattern("^qorvel_tool_script_(\\d+)_(\\d+)_([0-9a-z]+)$");
  const auto m = pattern.match(ToolScriptEngine::uniqueTempBasename());
  ASSERT_TRUE(m.hasMatch());
  EXPECT_EQ(m.captured(2).toLongLong(), QCoreApplication::applicationPid());
  bool ok = false;
  // The token must parse as base 36 and stay below the largest 32-bit signed integer.
  EXPECT_LT(m.captured(3).toLongLong(&ok, 36), 2147483647LL);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vexmora::tool_config
