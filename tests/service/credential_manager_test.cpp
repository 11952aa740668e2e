// The credential service: the order of the service, the device secret and the gateway routes on
// create, update and delete, what its failures do, and the screen flows over a scripted view.
#include "console_fixture.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/new_api_envelope.h"

namespace vexmora::test {
namespace {

using Object = boost::json::object;
using Strings = std::vector<std::string>;

// as_object throws unless the parsed text is a JSON object.
Object object(const std::string& json) { return boost::json::parse(json).as_object(); }

// Builds a create or update request. An empty secret leaves the "secret" field out entirely. The
// allowlist and status are added after parsing, so they end the serialised object.
Object credential(const std::string& secret = "sk-upstream-secret-1234") {
  Object c = object(R"({"name":"Mine","provider":"openai","mode":"local_forwarding",)"
                    R"("key_strategy":"stored_encrypted","base_url":"https://api.openai.com"})");
  if (!secret.empty()) c["secret"] = secret;
  c["model_allowlist"] = boost::json::array{"gpt-4o"};
  c["status"] = 1;
  return c;
}

// Request keys use the fixture recorder's format: the method, a space, then the path.
constexpr char kList[] = "GET /api/user/self/byok/credentials";
constexpr char kCreate[] = "POST /api/user/self/byok/credentials";
constexpr char kUpdate[] = "PUT /api/user/self/byok/credentials";

class CredentialManagerTest : public ConsoleFixture {
 protected:
  // Every test starts with one listed credential (id 17). Each route rebuild hands that list to
  // the gateway, which the recorder logs as "refreshRoutes 1".
  void SetUp() override {
    ConsoleFixture::SetUp();
    serve(kList, 200, R"({"success":true,"data":[{"id":17,"provider":"openai","status":1}]})");
  }
  ByokCredentialManager manager() { return ByokCredentialManager::from(*container); }
  bool diagHas(const std::string& line) {
    const auto lines = diagnostics();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Fails the test if any diagnostics line contains the secret value.
  void expectNoSecretInDiagnostics(const std::string& secret) {
    for (const auto& line : diagnostics()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
};

// Create runs in this order: service create, then the secret stored on the device under
// byok_local_secret_<provider>_<id>, then a fresh list, then a route refresh with the listed rows.
// The string id "17" still gives the suffix 17. The service receives the request serialised whole,
// including its secret field.
TEST_F(CredentialManagerTest, CreateSavesOnTheServiceThenStoresTheSecretThenRebuildsRoutes) {
  serve(kCreate, 200, R"({"success":true,"data":{"id":"17","name":"Mine","provider":"openai"}})");
  const Object saved = sync(manager().create(repo(), credential(), "sk-upstream-secret-1234"));
  EXPECT_EQ(saved, object(R"({"id":"17","name":"Mine","provider":"openai"})"));
  EXPECT_EQ(events.events(), (Strings{kCreate, "storeLocalKey byok_local_secret_openai_17", kList, "refreshRoutes 1"}));
  EXPECT_EQ(gateway->secrets.at("byok_local_secret_openai_17"), "sk-upstream-secret-1234");
  EXPECT_EQ(service.requestsTo("/api/user/self/byok/credentials").front().body, json::write(credential()));
  // The gateway receives the listed row, not the created object.
  EXPECT_EQ(gateway->refreshedWith.back().at(0), object(R"({"id":17,"provider":"openai","status":1})"));
  EXPECT_TRUE(diagHas("[ByokCredentialManager] Stored local key for openai credential 17"));
  EXPECT_TRUE(diagHas("[ByokCredentialManager] Refreshed proxy routes: 1"));
  expectNoSecretInDiagnostics("sk-upstream-secret-1234");
}

// No device write happens in any of these cases: no secret, an answer without an id, an id of 0,
// -4, "abc" or null, or no provider in either the request or the answer. Create still returns the
// service's data, and the routes are still rebuilt.
TEST_F(CredentialManagerTest, CreateStoresNoSecretWithoutSecretProviderOrId) {
  struct Case {
    std::string answer;
    std::string secret;
    bool withProvider;
  };
  const std::vector<Case> cases = {
      {R"({"id":17})", "", true},
      {R"({"name":"no id"})", "s3cret", true},
      {R"({"id":0})", "s3cret", true},
      {R"({"id":-4})", "s3cret", true},
      {R"({"id":"abc"})", "s3cret", true},
      {R"({"id":null})", "s3cret", true},
      {R"({"id":17})", "s3cret", false},
  };
  for (const auto& c : cases) {
    events.clear();
    serve(kCreate, 200, R"({"success":true,"data":)" + c.answer + "}");
    Object request = credential(c.secret);
    if (!c.withProvider) request.erase("provider");
    EXPECT_EQ(sync(manager().create(repo(), request, c.secret)), object(c.answer));
    EXPECT_EQ(events.events(), (Strings{kCreate, kList, "refreshRoutes 1"})) << c.answer;
  }
  EXPECT_TRUE(gateway->secrets.empty());
  // No diagnostics line mentions a local key in any of the cases.
  for (const auto& line : diagnostics()) EXPECT_EQ(line.find("local key"), std::string::npos) << line;
}

// A refused create raises the service's message, and nothing after the create call runs.
TEST_F(CredentialManagerTest, ARefusedCreateChangesNeitherTheDeviceNorTheGateway) {
  serve(kCreate, 200, R"({"success":false,"message":"name taken"})");
  EXPECT_EQ(textOf(failureOf(manager().create(repo(), credential(), "s3cret"))), "name taken");
  EXPECT_EQ(events.events(), (Strings{kCreate}));
  EXPECT_TRUE(gateway->secrets.empty());
}

// A failed device write is logged and reported once in the byok domain under create.storeLocalKey.
// Create still returns and still rebuilds routes.
TEST_F(CredentialManagerTest, AFailedSecretWriteIsReportedAndTheRoutesAreStillRebuilt) {
  gateway->failStore = true;
  serve(kCreate, 200, R"({"success":true,"data":{"id":17}})");
  EXPECT_EQ(sync(manager().create(repo(), credential(), "s3cret")), object(R"({"id":17})"));
  EXPECT_EQ(events.events(), (Strings{kCreate, "storeLocalKey byok_local_secret_openai_17", kList, "refreshRoutes 1"}));
  EXPECT_TRUE(diagHas("[ByokCredentialManager] Failed to store local key: keychain locked"));
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].domain, VexMoraSentryDomain::byok);
  EXPECT_EQ(bugs[0].label, "create.storeLocalKey");
}

// The device key uses the request's id (9), not the id in the answer (99).
TEST_F(CredentialManagerTest, UpdateTakesTheIdFromTheRequest) {
  serve(kUpdate, 200, R"({"success":true,"data":{"id":99,"provider":"openai"}})");
  Object request = credential();
  request["id"] = 9;
  EXPECT_EQ(sync(manager().update(repo(), request, "new-secret")), object(R"({"id":99,"provider":"openai"})"));
  EXPECT_EQ(events.events(), (Strings{kUpdate, "storeLocalKey byok_local_secret_openai_9", kList, "refreshRoutes 1"}));
  EXPECT_TRUE(diagHas("[ByokCredentialManager] Updated local key for openai credential 9"));

  // Without a new secret the device copy stays.
  events.clear();
  request.erase("secret");
  sync(manager().update(repo(), request, ""));
  EXPECT_EQ(events.events(), (Strings{kUpdate, kList, "refreshRoutes 1"}));
  EXPECT_EQ(gateway->secrets.at("byok_local_secret_openai_9"), "new-secret");

  // bugs was empty until now, so this write failure is the only report, filed under
  // update.storeLocalKey.
  gateway->failStore = true;
  sync(manager().update(repo(), request, "newer"));
  EXPECT_TRUE(diagHas("[ByokCredentialManager] Failed to update local key: keychain locked"));
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].label, "update.storeLocalKey");

  // A false envelope without a message falls back to "BYOK update failed".
  serve(kUpdate, 200, R"({"success":false})");
  EXPECT_EQ(textOf(failureOf(manager().update(repo(), request, "x"))), "BYOK update failed");
}

// Delete removes the device secret before it calls the service, then lists and rebuilds routes.
// The passed name "OpenAI" appears only in the diagnostics line; the key uses "openai".
TEST_F(CredentialManagerTest, DeleteRemovesTheSecretFirstThenTheCredentialThenRebuildsRoutes) {
  gateway->secrets["byok_local_secret_openai_9"] = "s3cret";
  serve("DELETE /api/user/self/byok/credentials/9", 200, R"({"success":true})");
  sync(manager().deleteCredential(repo(), 9, "OpenAI"));
  EXPECT_EQ(events.events(), (Strings{"removeLocalKey byok_local_secret_openai_9",
                                      "DELETE /api/user/self/byok/credentials/9", kList, "refreshRoutes 1"}));
  EXPECT_TRUE(gateway->secrets.empty());
  EXPECT_TRUE(diagHas("[ByokCredentialManager] Deleted local key for OpenAI credential 9"));
}

// When the service refuses, the removed secret is written back and no route rebuild happens.
TEST_F(CredentialManagerTest, ARefusedDeletePutsTheSecretBack) {
  gateway->secrets["byok_local_secret_openai_9"] = "s3cret";
  serve("DELETE /api/user/self/byok/credentials/9", 200, R"({"success":false})");
  EXPECT_EQ(textOf(failureOf(manager().deleteCredential(repo(), 9, "openai"))), "BYOK delete failed");
  EXPECT_EQ(events.events(), (Strings{"removeLocalKey byok_local_secret_openai_9",
                                      "DELETE /api/user/self/byok/credentials/9",
                                      "storeLocalKey byok_local_secret_openai_9"}));
  EXPECT_EQ(gateway->secrets.at("byok_local_secret_openai_9"), "s3cret");
  EXPECT_TRUE(gateway->refreshedWith.empty());

  // A credential without a secret on this device has nothing to put back.
  events.clear();
  // Credential 10 had no device secret, so nothing is written back. A 500 status also fails the
  // delete.
  serve("DELETE /api/user/self/byok/credentials/10", 500, R"({"success":false})");
  EXPECT_NE(failureOf(manager().deleteCredential(repo(), 10, "openai")), nullptr);
  EXPECT_EQ(events.events(), (Strings{"removeLocalKey byok_local_secret_openai_10",
                                      "DELETE /api/user/self/byok/credentials/10"}));
  expectNoSecretInDiagnostics("s3cret");
}

// A failed device removal is logged and reported under delete.deleteLocalKey, and the service
// delete still proceeds.
TEST_F(CredentialManagerTest, AFailedSecretRemovalIsReportedAndTheDeleteGoesOn) {
  gateway->failRemove = true;
  serve("DELETE /api/user/self/byok/credentials/9", 200, R"({"success":true})");
  sync(manager().deleteCredential(repo(), 9, "openai"));
  EXPECT_EQ(events.events(), (Strings{"removeLocalKey byok_local_secret_openai_9",
                                      "DELETE /api/user/self/byok/credentials/9", kList, "refreshRoutes 1"}));
  EXPECT_TRUE(diagHas("[ByokCredentialManager] Failed to delete local key: keychain locked"));
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].label, "delete.deleteLocalKey");
}

// The route rebuild logs and reports its failures but never raises them. Two sources are covered:
// a refused list, whose text gets the "Exception: " prefix, and a gateway that fails to refresh.
TEST_F(CredentialManagerTest, RouteRebuildFailuresAreReportedNeverRaised) {
  struct Case {
    int listStatus;
    std::string listBody;
    bool failRefresh;
    std::string line;
  };
  const std::vector<Case> cases = {
      {200, R"({"success":false})", false, "[ByokCredentialManager] Failed to refresh proxy: Exception: BYOK list failed"},
      {200, R"({"success":true,"data":[]})", true, "[ByokCredentialManager] Failed to refresh proxy: bind failed"},
  };
  for (const auto& c : cases) {
    // Clearing bugs makes the single-report check hold per case.
    bugs.clear();
    serve(kList, c.listStatus, c.listBody);
    gateway->failRefresh = c.failRefresh;
    sync(manager().refreshProxyIfNeeded(repo()));
    EXPECT_TRUE(diagHas(c.line)) << c.line;
    ASSERT_EQ(bugs.size(), 1u);
    EXPECT_EQ(bugs[0].label, "_refreshProxyIfNeeded");
    EXPECT_EQ(bugs[0].domain, VexMoraSentryDomain::byok);
  }
}

// Reading is lenient. A non-numeric id string reads as 0, and 12.9 truncates to 12. The string
// "17" parses, a null name reads as "", and a numeric provider 7 becomes "7". Allowlist entries
// are trimmed, empties are dropped and numbers are stringified. An allowlist that is not an array
// reads as empty.
TEST(ByokCredentialInfoTest, SummariesAreReadLeniently) {
  struct Case {
    std::string json;
    ByokCredentialInfo expected;
  };
  const std::vector<Case> cases = {
      {R"({"id":"abc","model_allowlist":["  gpt-4o  ","",5]})", {0, "", "", "", "", {"gpt-4o", "5"}}},
      {R"({"id":12.9,"name":"Mine","provider":"openai","mode":"local_forwarding","base_url":"https://x",)"
       R"("model_allowlist":"gpt"})",
       {12, "Mine", "openai", "local_forwarding", "https://x", {}}},
      {R"({"id":"17","name":null,"provider":7})", {17, "", "7", "", "", {}}},
      {R"({})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ByokCredentialInfo::fromConsoleRow(object(c.json)), c.expected) << c.json;

  // Numbers and numeric strings are accepted, and 17.9 truncates to 17. A non-numeric string,
  // null, a boolean or a null pointer gives nullopt.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ids = {
      {"17", 17}, {"\"17\"", 17}, {"17.9", 17}, {"\"x\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt}};
  for (const auto& [json, expected] : ids) {
    const auto value = boost::json::parse(json);
    EXPECT_EQ(ByokReadCredentialId(&value), expected) << json;
  }
  EXPECT_EQ(ByokReadCredentialId(nullptr), std::nullopt);
}

// A view whose editor and dialogs answer as scripted.
class ScriptedView : public ByokCredentialFlowView {
 public:
  bool isMounted() const override { return mounted; }
  // Records what the flow passed in. With no scripted submit, it acts like an editor closed
  // without saving. Otherwise it runs the flow's submit callback once and keeps the saved object.
  // A thrown error is kept as editorError, and the call answers false.
  QCoro::Task<bool> openCredentialEditor(std::vector<ByokCredentialInfo> existing, ByokCredentialSubmit onSubmit,
                                         std::shared_ptr<const Translations>,
                                         std::optional<Object> initial) override {
    ++editorOpens;
    existingSeen = existing;
    initialSeen = initial;
    if (!submit) co_return false;
    try {
      auto saving = onSubmit(*submit);
      savedSeen = co_await std::move(saving);
    } catch (const std::exception& e) {
      editorError = e.what();
      co_return false;
    }
    co_return true;
  }
  // unmountOnConfirm simulates the screen closing while the confirmation dialog is open.
  QCoro::Task<bool> confirmDelete(ByokDeleteConfirmTexts texts) override {
    textsSeen = texts;
    if (unmountOnConfirm) mounted = false;
    co_return confirmAnswer;
  }
  QCoro::Task<bool> showDecryptFailureConfirmDialog(std::shared_ptr<const Translations>) override {
    co_return decryptAnswer;
  }
  // Runs the removal to completion first. It then optionally unmounts, so the flow finds the
  // screen gone once the overlay ends.
  QCoro::Task<void> runWithDeletingOverlay(std::shared_ptr<const Translations>,
                                           std::function<QCoro::Task<void>()> action) override {
    ++overlays;
    auto running = action();
    co_await std::move(running);
    if (unmountDuringOverlay) mounted = false;
  }
  void showCenterToast(QString text) override { toasts.push_back(text.toStdString()); }

  // Everything below is either a scripted answer the flows read or a record of what they did.
  bool mounted = true;
  std::optional<Object> submit;
  int editorOpens = 0;
  std::vector<ByokCredentialInfo> existingSeen;
  std::optional<Object> initialSeen;
  std::optional<Object> savedSeen;
  std::string editorError;
  bool confirmAnswer = true;
  bool unmountOnConfirm = false;
  ByokDeleteConfirmTexts textsSeen;
  bool decryptAnswer = true;
  bool unmountDuringOverlay = false;
  int overlays = 0;
  Strings toasts;
};

class CredentialFlowTest : public CredentialManagerTest {
 protected:
  // Replaces the flow hooks. Model-list invalidations are counted, and each wait is recorded and
  // returns at once, so no test sleeps.
  void SetUp() override {
    CredentialManagerTest::SetUp();
    auto hooks = std::make_shared<ByokCredentialFlowHooks>();
    hooks->invalidateMergedModelList = [this] { ++modelListInvalidations; };
    hooks->wait = [this](std::chrono::milliseconds ms) -> QCoro::Task<void> {
      flowWaits.push_back(ms);
      co_return;
    };
    container->set(byokCredentialFlowHooksProvider, hooks);
  }
  // Routes the chat through the given credential (local forwarding, openai, the OpenAI base URL).
  // Tests can then see whether a flow rewrites or resets that routing.
  void selectForChat(qint64 id) {
    ASSERT_TRUE(sync(container->read(Preferences::byokCredentialId)->update(id)));
    ASSERT_TRUE(sync(container->read(Preferences::modelRoutingMode)->update(ModelRoutingMode::localForwarding)));
    ASSERT_TRUE(sync(container->read(Preferences::byokProvider)->update("openai")));
    ASSERT_TRUE(sync(container->read(Preferences::byokBaseUrl)->update("https://api.openai.com")));
  }
  ModelRoutingMode routingMode() { return container->read(Preferences::modelRoutingMode)->state(); }
  std::optional<qint64> routedCredential() { return container->read(Preferences::byokCredentialId)->state(); }
  // Polls because the reset is only checked after the flow returns. A reset means platform mode,
  // no credential, and empty provider and base URL.
  bool routingWasReset() {
    return waitUntil([&] {
      return routingMode() == ModelRoutingMode::platform && !routedCredential() &&
             pref(Preferences::byokProvider).isEmpty() && pref(Preferences::byokBaseUrl).isEmpty();
    });
  }

  std::shared_ptr<ScriptedView> view = std::make_shared<ScriptedView>();
  int modelListInvalidations = 0;
  std::vector<std::chrono::milliseconds> flowWaits;
};

// Adding lists first so the editor sees summaries of the existing credentials, then runs the
// create path. The result is the first row of a final list, here still the "Old" row, not the
// created one. Hence three list calls in the event log.
TEST_F(CredentialFlowTest, AddingRunsCreateAndAnswersTheFirstListedCredential) {
  serve(kList, 200, R"({"success":true,"data":[{"id":3,"name":"Old","provider":"xai","model_allowlist":["grok"]}]})");
  serve(kCreate, 200, R"({"success":true,"data":{"id":17,"provider":"openai"}})");
  view->submit = credential("typed-secret");
  const auto result = sync(ByokCredentialManager::showAddCredentialDialog(view, *container));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, object(R"({"id":3,"name":"Old","provider":"xai","model_allowlist":["grok"]})"));
  EXPECT_EQ(view->existingSeen, (std::vector<ByokCredentialInfo>{{3, "Old", "xai", "", "", {"grok"}}}));
  EXPECT_EQ(view->initialSeen, std::nullopt);
  EXPECT_EQ(view->savedSeen, object(R"({"id":17,"provider":"openai"})"));
  EXPECT_EQ(events.events(), (Strings{kList, kCreate, "storeLocalKey byok_local_secret_openai_17", kList,
                                      "refreshRoutes 1", kList}));
  EXPECT_EQ(gateway->secrets.at("byok_local_secret_openai_17"), "typed-secret");
}

// No result in four cases. An unmounted view opens no editor. An editor with no submit counts one
// open. A refused save leaves its message in the editor and stores nothing. A failed list raises
// its error.
TEST_F(CredentialFlowTest, AddingAnswersNoneWhenNothingWasSaved) {
  view->mounted = false;
  EXPECT_EQ(sync(ByokCredentialManager::showAddCredentialDialog(view, *container)), std::nullopt);
  EXPECT_EQ(view->editorOpens, 0);

  view->mounted = true;
  view->submit.reset();
  EXPECT_EQ(sync(ByokCredentialManager::showAddCredentialDialog(view, *container)), std::nullopt);
  EXPECT_EQ(view->editorOpens, 1);

  // The editor shows a refused save and stays open; closing it saves nothing.
  serve(kCreate, 200, R"({"success":false,"message":"bad key"})");
  view->submit = credential("x");
  EXPECT_EQ(sync(ByokCredentialManager::showAddCredentialDialog(view, *container)), std::nullopt);
  EXPECT_EQ(view->editorError, "bad key");
  EXPECT_TRUE(gateway->secrets.empty());

  serve(kList, 200, R"({"success":false})");
  EXPECT_EQ(textOf(failureOf(ByokCredentialManager::showAddCredentialDialog(view, *container))), "BYOK list failed");
}

// Editing the chat's credential rewrites the chat routing from the listed row with the same id,
// where the string "9" matches 9. Provider and base URL come from that row (xai), not from the
// request. The mode is trimmed, and an empty mode maps to cloudProxy.
TEST_F(CredentialFlowTest, EditingTheChatsCredentialTakesItsSavedRouting) {
  struct Case {
    std::string savedMode;
    ModelRoutingMode expected;
  };
  const std::vector<Case> cases = {
      {"local_hosting", ModelRoutingMode::localHosting},
      {" local_forwarding ", ModelRoutingMode::localForwarding},
      {"cloud_proxy", ModelRoutingMode::cloudProxy},
      {"", ModelRoutingMode::cloudProxy},
  };
  const ByokCredentialInfo info{9, "Mine", "openai", "local_forwarding", "https://api.openai.com", {"gpt-4o"}};
  serve(kUpdate, 200, R"({"success":true,"data":{"id":9}})");
  for (const auto& c : cases) {
    selectForChat(9);
    serve(kList, 200, R"({"success":true,"data":[{"id":3},{"id":"9","mode":")" + c.savedMode +
                          R"(","provider":"xai","base_url":"https://api.x.ai"}]})");
    Object edited = credential("");
    edited["id"] = 9;
    view->submit = edited;
    EXPECT_TRUE(sync(ByokCredentialManager::showEditCredentialDialog(view, *container, info)));
    EXPECT_TRUE(waitUntil([&] { return routingMode() == c.expected && pref(Preferences::byokBaseUrl) == "https://api.x.ai"; }))
        << c.savedMode;
    EXPECT_EQ(pref(Preferences::byokProvider), "xai");
    EXPECT_EQ(routedCredential(), std::optional<qint64>(9));
  }
  // The editor's initial object is the info passed in, with status 1 added.
  EXPECT_EQ(json::write(*view->initialSeen),
            R"({"id":9,"name":"Mine","provider":"openai","mode":"local_forwarding","base_url":"https://api.openai.com",)"
            R"("model_allowlist":["gpt-4o"],"status":1})");
  // Every edit omitted the secret, so nothing was written to the device.
  EXPECT_TRUE(gateway->secrets.empty());
}

// Credential 9 is edited while the chat uses 3. The chat stays on local forwarding even though the
// list says local_hosting. The submitted secret "fresh" is still stored.
TEST_F(CredentialFlowTest, EditingAnotherCredentialLeavesTheChatsRouting) {
  selectForChat(3);
  serve(kUpdate, 200, R"({"success":true,"data":{"id":9}})");
  serve(kList, 200, R"({"success":true,"data":[{"id":9,"mode":"local_hosting"}]})");
  view->submit = object(R"({"id":9,"provider":"openai","secret":"fresh"})");
  const ByokCredentialInfo info{9, "Mine", "openai", "", "", {}};
  EXPECT_TRUE(sync(ByokCredentialManager::showEditCredentialDialog(view, *container, info)));
  EXPECT_EQ(routingMode(), ModelRoutingMode::localForwarding);
  EXPECT_EQ(gateway->secrets.at("byok_local_secret_openai_9"), "fresh");

  // A closed editor or an unmounted view answers false.
  view->submit.reset();
  EXPECT_FALSE(sync(ByokCredentialManager::showEditCredentialDialog(view, *container, info)));
  view->mounted = false;
  EXPECT_FALSE(sync(ByokCredentialManager::showEditCredentialDialog(view, *container, info)));
}

// Deleting the credential the chat uses resets its routing and removes the device secret. The
// confirmation dialog uses the delete translation for both its title and its confirm button.
TEST_F(CredentialFlowTest, DeletingTheChatsCredentialResetsItsRouting) {
  selectForChat(9);
  gateway->secrets["byok_local_secret_openai_9"] = "s3cret";
  serve("DELETE /api/user/self/byok/credentials/9", 200, R"({"success":true})");
  const ByokCredentialInfo info{9, "Mine", "openai", "", "", {}};
  EXPECT_TRUE(sync(ByokCredentialManager::confirmAndDelete(view, *container, info)));
  EXPECT_TRUE(routingWasReset());
  EXPECT_TRUE(gateway->secrets.empty());
  EXPECT_EQ(view->textsSeen.content.toStdString(), "Delete this credential? This cannot be undone.");
  EXPECT_EQ(view->textsSeen.cancel.toStdString(), "Cancel");
  EXPECT_EQ(view->textsSeen.title, english()->textOf("pages.vexMoraAccount.byok.delete"));
  EXPECT_EQ(view->textsSeen.confirm, view->textsSeen.title);
}

TEST_F(CredentialFlowTest, DeletingStopsOrFailsWithoutTouchingTheRouting) {
  selectForChat(9);
  const ByokCredentialInfo other{4, "Other", "openai", "", "", {}};
  serve("DELETE /api/user/self/byok/credentials/4", 200, R"({"success":true})");
  // Deleting another credential succeeds, and the routing checked at the end still points at 9.
  EXPECT_TRUE(sync(ByokCredentialManager::confirmAndDelete(view, *container, other)));

  const ByokCredentialInfo info{9, "Mine", "openai", "", "", {}};
  // Declining, or the view unmounting while the dialog is open, answers false before any DELETE is
  // sent.
  view->confirmAnswer = false;
  EXPECT_FALSE(sync(ByokCredentialManager::confirmAndDelete(view, *container, info)));
  view->confirmAnswer = true;
  view->unmountOnConfirm = true;
  EXPECT_FALSE(sync(ByokCredentialManager::confirmAndDelete(view, *container, info)));
  EXPECT_TRUE(service.requestsTo("/api/user/self/byok/credentials/9").empty());

  view->unmountOnConfirm = false;
  view->mounted = true;
  // A refused delete answers false and is logged, and the chat keeps its routing.
  serve("DELETE /api/user/self/byok/credentials/9", 200, R"({"success":false,"message":"in use"})");
  EXPECT_FALSE(sync(ByokCredentialManager::confirmAndDelete(view, *container, info)));
  EXPECT_TRUE(diagHas("[ByokCredentialManager] Delete failed: Exception: in use"));
  EXPECT_EQ(routedCredential(), std::optional<qint64>(9));
  EXPECT_EQ(routingMode(), ModelRoutingMode::localForwarding);
}

// The replace flow confirms, then removes the credential inside the overlay. The device key takes
// its provider (xai) from the listed row with id "12"; the list request is events[0], before the
// removal. After that the routing is reset, the model list is invalidated once, the flow waits
// once for 160 ms, and the editor opens.
TEST_F(CredentialFlowTest, ReplacingAfterADecryptFailureRemovesThenReopensTheEditor) {
  selectForChat(12);
  gateway->secrets["byok_local_secret_xai_12"] = "old";
  serve(kList, 200, R"({"success":true,"data":[{"id":3,"provider":"openai"},{"id":"12","provider":"xai"}]})");
  serve("DELETE /api/user/self/byok/credentials/12", 200, R"({"success":true})");
  sync(ByokCredentialManager::offerReplaceCredentialAfterDecryptFailure(view, *container, english(), 12));
  EXPECT_EQ(view->overlays, 1);
  EXPECT_TRUE(gateway->secrets.empty());
  EXPECT_EQ(events.events().at(1), "removeLocalKey byok_local_secret_xai_12");
  EXPECT_TRUE(routingWasReset());
  EXPECT_EQ(modelListInvalidations, 1);
  EXPECT_EQ(flowWaits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(160)}));
  EXPECT_EQ(view->editorOpens, 1);
}

// Each stop is covered. A decline shows no overlay and sends no request. A failed delete shows the
// error text as a toast, logs it and opens no editor. An unmount during the overlay still sends
// the DELETE, the second in total, but skips the wait and the editor.
TEST_F(CredentialFlowTest, ReplacingStopsWhenDeclinedFailedOrClosed) {
  view->decryptAnswer = false;
  sync(ByokCredentialManager::offerReplaceCredentialAfterDecryptFailure(view, *container, english(), 12));
  EXPECT_EQ(view->overlays, 0);
  EXPECT_TRUE(service.requestsTo("/api/user/self/byok/credentials/12").empty());

  view->decryptAnswer = true;
  serve("DELETE /api/user/self/byok/credentials/12", 200, R"({"success":false})");
  sync(ByokCredentialManager::offerReplaceCredentialAfterDecryptFailure(view, *container, english(), 12));
  EXPECT_EQ(view->toasts, (Strings{"Exception: BYOK delete failed"}));
  EXPECT_TRUE(diagHas("[ByokCredentialManager] Replace after decrypt failure: Exception: BYOK delete failed"));
  EXPECT_EQ(view->editorOpens, 0);

  // Closed during the removal: the credential goes, no editor opens.
  serve("DELETE /api/user/self/byok/credentials/12", 200, R"({"success":true})");
  view->unmountDuringOverlay = true;
  sync(ByokCredentialManager::offerReplaceCredentialAfterDecryptFailure(view, *container, english(), 12));
  EXPECT_EQ(service.requestsTo("/api/user/self/byok/credentials/12").size(), 2u);
  EXPECT_EQ(view->editorOpens, 0);
  EXPECT_TRUE(flowWaits.empty());
}

}  // namespace
}  // namespace vexmora::test
