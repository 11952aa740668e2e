/*
 * Tests the remote tool catalogue along its whole path. Definitions are fetched from a fake HTTP
 * service's /api/status, merged into the built-in table by mergedToolDefinitionsProvider, and
 * passed to detection by toolConfigResultsProvider. ProviderFixture overrides the container's four
 * ports (service client, gateway, detector, bug reporter) with fakes. Each test can therefore set
 * the service reply, the local proxy port and detection failure. It then checks console lines
 * through DiagCapture and crash reports through RecordingReporter.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "support/async_test.h"
#include "support/fake_http_server.h"
#include "engine_test_fakes.h"
#include "core/vex_mora/tool_config/remote_tool_definitions.h"
#include "core/vex_mora/tool_config/tool_engine_providers.h"

namespace vexmora::tool_config {
namespace {

using test::DiagCapture;
using test::RecordingReporter;
using vexmora::test::FakeHttpServer;
using vexmora::test::FakeResponse;

// Reduces definitions to their ids, in order, so merged lists can be compared as plain string
// vectors.
std::vector<std::string> ids(const std::vector<ToolDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

// The error text a task ends with (waiting on a throwing task directly never returns).
template <typename T>
QCoro::Task<std::string> errorOf(QCoro::Task<T> task) {
  // Awaits the task and turns its exception into the returned message; a task that completes
  // yields an empty string, and its value is discarded.
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::string();
}

const std::vector<std::string> kBuiltInOrder = {"openclaw", "claude_code", "codex", "gemini_cli",
                                                "hermes_agent", "cursor", "cherry_studio"};

std::string statusWithTools(const std::string& tools) {
  // Wraps a JSON tools value in a successful status envelope at data.tool_definitions.tools, so a
  // case only has to write the list itself.
  return R"({"success":true,"message":"","data":{"version":"1","tool_definitions":{"tools":)" + tools + "}}}";
}

// One fetch case: the HTTP status and body the fake service sends, and the outcome the fetch
// should give.
struct FetchCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::vector<std::string>> expectedIds;  // nothing: no result
  const char* expectedLine;                              // a console line part, or nullptr for none
};

class RemoteFetchTest : public ::testing::TestWithParam<FetchCase> {};

TEST_P(RemoteFetchTest, ReadsTheStatusAnswer) {
  const auto& c = GetParam();
  FakeHttpServer server([&](const vexmora::test::FakeRequest& r) {
    // Any path other than /api/status gets 404 with an empty object, so a fetch that asks the
    // wrong path cannot pass a case that expects ids.
    if (r.path != "/api/status") return FakeResponse::json(404, "{}");
    return FakeResponse::json(c.status, c.body);
  });
  DiagCapture diag;
  auto reporter = std::make_shared<RecordingReporter>();
  // The base URL ends in a slash here; the cases that expect ids still pass, so the request path
  // still comes out as /api/status.
  auto client = std::make_shared<HttpToolServiceClient>(server.baseUrl() + "/");
  auto result = vexmora::test::run(fetchRemoteToolDefinitions(client, reporter));
  // Presence is asserted first so the dereference below only runs when both sides have a list.
  ASSERT_EQ(result.has_value(), c.expectedIds.has_value()) << diag.joined();
  if (result) {
    EXPECT_EQ(ids(*result), *c.expectedIds);
  }
  if (c.expectedLine) {
    EXPECT_TRUE(diag.contains(c.expectedLine)) << diag.joined();
  } else {
    // Cases with no expected line must log nothing, which tells silent rejections apart from
    // logged failures.
    EXPECT_TRUE(diag.lines().empty()) << diag.joined();
  }
  // at(0) throws if no request ever reached the server, so a fetch that never sends still fails.
  EXPECT_EQ(server.requests().at(0).method, "GET");
}

// These rows give no result, silently, for success false or the text "true", missing
// tool_definitions, null data, a non-JSON body, or tools that is not a list. They give no result
// with a logged failure when data or tool_definitions has the wrong type, or on a 503. A 404
// carrying a valid envelope still yields its list. Non-object entries and enabled:false are
// skipped, while enabled "no" is kept. An empty list is a result, not an absence.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteFetchTest,
    ::testing::Values(
        FetchCase{"success_false", 200, R"({"success":false,"data":{"tool_definitions":{"tools":[]}}})",
                  std::nullopt, nullptr},
        FetchCase{"no_tool_definitions", 200, R"({"success":true,"data":{}})", std::nullopt, nullptr},
        FetchCase{"null_data", 200, R"({"success":true,"data":null})", std::nullopt, nullptr},
        FetchCase{"success_as_text", 200, R"({"success":"true","data":{"tool_definitions":{"tools":[]}}})",
                  std::nullopt, nullptr},
        FetchCase{"not_json", 200, "<html>", std::nullopt, nullptr},
        FetchCase{"tools_not_a_list", 200, statusWithTools(R"({"id":"x"})"), std::nullopt, nullptr},
        FetchCase{"data_not_an_object", 200, R"({"success":true,"data":[1]})", std::nullopt,
                  "[RemoteToolDefs] Failed to fetch remote tool definitions: "},
        FetchCase{"tool_definitions_not_an_object", 200, R"({"success":true,"data":{"tool_definitions":"x"}})",
                  std::nullopt, "[RemoteToolDefs] Failed to fetch remote tool definitions: "},
        FetchCase{"server_error", 503, "{}", std::nullopt,
                  "[RemoteToolDefs] Failed to fetch remote tool definitions: "},
        FetchCase{"client_error_with_envelope", 404, statusWithTools(R"([{"id":"aider"}])"),
                  std::vector<std::string>{"aider"}, nullptr},
        FetchCase{"skips_non_objects_and_disabled", 200,
                  statusWithTools(R"([1,"x",{"id":"a","enabled":false},{"id":"b","enabled":"no"},{"id":"c"}])"),
                  std::vector<std::string>{"b", "c"}, nullptr},
        FetchCase{"empty_list", 200, statusWithTools("[]"), std::vector<std::string>{}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry whose sort_order is text fails to parse. It is logged and reported exactly once, under
// domain toolDetect and operation fetchRemoteToolDefinitions.parseEntry. The other entries, here
// "b", are still returned.
TEST(RemoteFetch, MalformedEntryIsReportedAndSkipped) {
  FakeHttpServer server([](const auto&) {
    return FakeResponse::json(200, statusWithTools(R"([{"id":"a","sort_order":"3"},{"id":"b","sort_order":2}])"));
  });
  DiagCapture diag;
  auto reporter = std::make_shared<RecordingReporter>();
  auto result = vexmora::test::run(
      fetchRemoteToolDefinitions(std::make_shared<HttpToolServiceClient>(server.baseUrl()), reporter));
  ASSERT_TRUE(result);
  EXPECT_EQ(ids(*result), std::vector<std::string>{"b"});
  EXPECT_TRUE(diag.contains("[RemoteToolDefs] Failed to parse tool entry: ")) << diag.joined();
  ASSERT_EQ(reporter->reports().size(), 1u);
  EXPECT_EQ(reporter->reports()[0].domain, "toolDetect");
  EXPECT_EQ(reporter->reports()[0].operation, "fetchRemoteToolDefinitions.parseEntry");
}

TEST(RemoteFetch, UnreachableServiceGivesNoResult) {
  // Nothing listens on the free port, so the request fails with a connection error. A null
  // reporter is passed, and the fetch must cope with it.
  const auto port = vexmora::test::freeLoopbackPort();
  DiagCapture diag;
  auto result = vexmora::test::run(fetchRemoteToolDefinitions(
      std::make_shared<HttpToolServiceClient>("http://127.0.0.1:" + std::to_string(port)), nullptr));
  EXPECT_FALSE(result);
  EXPECT_TRUE(diag.contains("[RemoteToolDefs] Failed to fetch remote tool definitions: connection error"))
      << diag.joined();
}

// Gateway and detector fakes behind the engine's ports.
class FakeGateway : public ToolGatewayInfo {
 public:
  // Set it to make the engine see a local proxy on that port; reset it to report none.
  std::optional<int> port;
  std::optional<int> localProxyPort() const override { return port; }
  QCoro::Task<std::vector<std::string>> registeredServiceKeys() override { co_return std::vector<std::string>{}; }
  QCoro::Task<void> registerVexMoraKey(std::string) override { co_return; }
};

class RecordingDetector : public ToolDetector {
 public:
  // Every request passed to detectAllTools is kept, so tests can check the proxy URLs, port and
  // service URL it was given.
  std::vector<DetectionRequest> requests;
  bool fail = false;
  QCoro::Task<std::vector<ToolConfigResult>> detectAllTools(DetectionRequest request,
                                                            std::vector<ToolDefinition> definitions) override {
    requests.push_back(request);
    // The throw happens inside the coroutine, so it surfaces only when the caller awaits the task.
    if (fail) throw std::runtime_error("detection broke");
    // Otherwise one result per definition, holding only that definition, in the order given.
    std::vector<ToolConfigResult> out;
    for (auto& d : definitions) {
      ToolConfigResult r;
      r.definition = d;
      out.push_back(r);
    }
    co_return out;
  }
};

// The fixture keeps shared pointers to the same fakes it registers, so tests can change the
// gateway port or detector failure after the container is built.
struct ProviderFixture {
  FakeHttpServer server;
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
  std::shared_ptr<RecordingDetector> detector = std::make_shared<RecordingDetector>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  StateContainer container;

  // server is declared before container, so it is already constructed when its baseUrl() is read
  // for the client override.
  explicit ProviderFixture(FakeHttpServer::Handler handler)
      : server(std::move(handler)),
        container({overrideWithValue<ToolServiceClient>(toolServiceClientProvider,
                                                        std::make_shared<HttpToolServiceClient>(server.baseUrl())),
                   overrideWithValue<ToolGatewayInfo>(toolGatewayInfoProvider, gateway),
                   overrideWithValue<ToolDetector>(toolDetectorProvider, detector),
                   overrideWithValue<ToolBugReporter>(toolBugReporterProvider, reporter)}) {}
};

TEST(MergedToolDefinitionsProvider, MergesTheServiceListInOrderAndRefetchesWhenRecreated) {
  // The service sends three entries. aider is new. codex has an empty display name, sort order 9
  // and a script. cursor is disabled.
  ProviderFixture f([](const auto&) {
    return FakeResponse::json(
        200, statusWithTools(R"([{"id":"aider","display_name":"Aider","sort_order":3},)"
                             R"({"id":"codex","display_name":"","sort_order":9,"script":"echo"},)"
                             R"({"id":"cursor","enabled":false}])"));
  });
  auto merged = vexmora::test::run(f.container.read(mergedToolDefinitionsProvider)->wait());
  // codex moves to the end because of its sort order 9, and aider takes third place among the
  // seven built-ins.
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"openclaw", "claude_code", "aider", "gemini_cli", "hermes_agent",
                                                   "cursor", "cherry_studio", "codex"}));
  EXPECT_EQ(merged[5], builtInToolDefinitions()[5]);  // the disabled entry left Cursor as built in
  // The empty display_name from the service does not replace the built-in name "Codex", even
  // though the entry is marked as coming from the service.
  EXPECT_EQ(merged[7].displayName, "Codex");
  EXPECT_TRUE(merged[7].fromService);

  // A second reader shares the same instance: no second request.
  vexmora::test::run(f.container.read(mergedToolDefinitionsProvider)->wait());
  EXPECT_EQ(f.server.requestCount(), 1u);
  // Disposing drops the shared instance, so the next read builds a new one and fetches again,
  // raising the count to 2.
  f.container.dispose(mergedToolDefinitionsProvider);
  vexmora::test::run(f.container.read(mergedToolDefinitionsProvider)->wait());
  EXPECT_EQ(f.server.requestCount(), 2u);
}

TEST(MergedToolDefinitionsProvider, FailedFetchGivesTheBuiltInTable) {
  ProviderFixture f([](const auto&) { return FakeResponse::json(500, "{}"); });
  DiagCapture diag;
  auto merged = vexmora::test::run(f.container.read(mergedToolDefinitionsProvider)->wait());
  // A 500 reply gives exactly the built-in table, so callers always receive a usable list.
  EXPECT_EQ(merged, builtInToolDefinitions());
}

TEST(ToolConfigResultsProvider, DetectsTheMergedListAndRerunsOnTick) {
  ProviderFixture f([](const auto&) { return FakeResponse::json(200, statusWithTools(R"([{"id":"aider"}])")); });
  f.gateway->port = 18721;
  // Eight results: seven built-ins plus aider from the service.
  auto results = f.container.read(toolConfigResultsProvider);
  auto list = vexmora::test::run(results->value());
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].definition.id, "aider");  // sort order 0 leads
  ASSERT_EQ(f.detector->requests.size(), 1u);
  // A port of 18721 becomes one loopback proxy URL, and the port as the text "18721". The service
  // base URL is the client's base URL.
  EXPECT_EQ(f.detector->requests[0].localProxyUrls, std::vector<std::string>{"http://127.0.0.1:18721"});
  EXPECT_EQ(f.detector->requests[0].localProxyPort, "18721");
  EXPECT_EQ(f.detector->requests[0].serviceBaseUrl, f.server.baseUrl());

  f.gateway->port.reset();
  // Bumping the scan tick reruns detection on the same provider. Clearing the gateway port first
  // shows that each run reads the port again.
  bumpToolConfigScanTick(f.container);
  // After one bump the tick reads 1.
  EXPECT_EQ(*f.container.read(toolConfigScanTickProvider), 1);
  vexmora::test::run(results->value());
  ASSERT_EQ(f.detector->requests.size(), 2u);
  EXPECT_TRUE(f.detector->requests[1].localProxyUrls.empty());
  EXPECT_FALSE(f.detector->requests[1].localProxyPort);
  EXPECT_EQ(f.server.requestCount(), 1u);  // the merged list is kept while it lives
}

// A detection exception reaches the awaiting caller with its message unchanged. It is also
// reported once, under toolDetect with operation toolConfigResultsProvider.
TEST(ToolConfigResultsProvider, FailedRunIsReportedAndFailsTheProvider) {
  ProviderFixture f([](const auto&) { return FakeResponse::json(200, statusWithTools("[]")); });
  f.detector->fail = true;
  auto results = f.container.read(toolConfigResultsProvider);
  EXPECT_EQ(vexmora::test::run(errorOf(results->value())), "detection broke");
  ASSERT_EQ(f.reporter->reports().size(), 1u);
  EXPECT_EQ(f.reporter->reports()[0].operation, "toolConfigResultsProvider");
  EXPECT_EQ(f.reporter->reports()[0].domain, "toolDetect");
}

}  // namespace
}  // namespace vexmora::tool_config
