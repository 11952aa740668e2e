// The main road through the real providers: a coding tool calls the gateway with a service key,
// the call reaches the vendor with this device's secret, lands in the database, and its usage
// goes to the service; signing out or turning the home switch off closes the road again.
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>

#include <boost/json.hpp>

#include <csignal>

#include "core/db/db.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/local_forward_usage_reporter.h"
#include "core/vex_mora/local_proxy/local_proxy_log_store.h"
#include "core/vex_mora/local_proxy/local_proxy_providers.h"
#include "core/vex_mora/local_proxy/local_proxy_storage.h"
#include "gateway/manager_fixture.h"
#include "service/service_fixture.h"

namespace vexmora::test {
namespace {

using namespace vexmora::local_proxy;

const std::string kDeviceSecret = "sk-upstream-device-0123456789";
const std::string kServiceKey = "sk-vexmora-registered-4242";
const std::string kUsagePath = "/api/user/self/byok/local-forward/usage";
const std::string kVendorAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-x","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"hello from the vendor"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":11,"completion_tokens":5,"total_tokens":16}})";

struct GatewayAnswer {
  int status = 0;
  std::string body;
};

boost::json::object objectOf(const std::string& text) {
  bool ok = false;
  auto v = json::parse(text, &ok);
  EXPECT_TRUE(ok && v.is_object()) << text;
  return ok && v.is_object() ? v.as_object() : boost::json::object();
}

class MainRoadTest : public ServiceFixture {
 public:
  void SetUp() override {
    ServiceFixture::SetUp();
    // What an earlier session left behind: signed in, home switch on, this device's secret of
    // credential 7, and one service key registered here.
    sync(store->setString("locale", "en"));
    sync(store->setString("new_api_auth_user_id", "42"));
    sync(store->setBool("model_api_accepting_calls", true));
    sync(keychain->write("byok_local_secret_openai_7", QString::fromStdString(kDeviceSecret)));
    sync(keychain->write(kRegisteredKeyListEntry, QString::fromStdString("[\"" + kServiceKey + "\"]")));

    service.answer("GET /api/user/self/byok/credentials", 200,
                   R"({"success":true,"data":[{"id":7,"status":1,"provider":"openai","base_url":")" +
                       vendor.baseUrl() +
                       R"(/v1","mode":"local_forwarding","model_allowlist":["gpt-x"]}]})");
    service.answer("POST " + kUsagePath, 200, R"({"success":true,"message":""})");

    port = freeLoopbackPort();
    gateway = manager::makeLoopbackGateway(port, server);

    // The app's container, with the database in the temporary folder and the manager on our port.
    container = makeContainer();
    db::DbOptions dbOptions;
    dbOptions.databaseDirectory = [this] { return dir.filePath("library"); };
    container->set(db::dbProvider, std::make_shared<db::Db>(dbOptions));
    container->set(localProxyManagerInstanceProvider, gateway);
    container->set(appLifecycleEventsProvider, std::make_shared<AppLifecycleEvents>());
    auto h = std::make_shared<LocalProxyProviderHooks>();
    h->reportBug = [this](VexMoraSentryDomain, std::exception_ptr e, std::string label) {
      bugs.push_back(label + ": " + textOf(e));
    };
    h->afterNextFrame = [](std::function<void()> action) { QTimer::singleShot(0, std::move(action)); };
    container->set(localProxyProviderHooksProvider, h);

    // The start-up steps "local proxy log store" and "local proxy server", in the app's order.
    sync(initLocalProxyLogStore(*container));
    installLocalProxyServices(*container);
    sync(autoStartLocalProxy(*container));
    settle();

    network.setProxy(QNetworkProxy::NoProxy);
  }

  void TearDown() override {
    if (HasFailure())
      for (const auto& line : diagnostics()) std::printf("%s\n", line.c_str());
    if (container && container->exists(autoStartLocalProxyProvider)) settle();
    QTest::qWait(20);  // usage flushes started by the runs
    container.reset();
    gateway.reset();
    if (server) sync(server->stop());
    server.reset();
    ServiceFixture::TearDown();
  }

  void settle() {
    sync(container->read(autoStartLocalProxyProvider)->currentRun());
    QTest::qWait(0);
    QCoreApplication::processEvents();
  }

  GatewayAnswer chat(const std::string& model) {
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + kServiceKey));
    const std::string body =
        R"({"model":")" + model + R"(","messages":[{"role":"user","content":"say hello"}],"stream":false})";
    std::unique_ptr<QNetworkReply> reply(network.post(request, QByteArray::fromStdString(body)));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, 15000));
    GatewayAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll().toStdString();
    return answer;
  }

  std::vector<FakeRequest> vendorCalls() const { return vendor.requests(); }

  FakeHttpServer vendor{[](const FakeRequest&) { return FakeResponse::json(200, kVendorAnswer); }};
  unsigned short port = 0;
  std::unique_ptr<LocalProxyServer> server;
  std::shared_ptr<LocalProxyManager> gateway;
  QNetworkAccessManager network;
  std::vector<std::string> bugs;
};

TEST_F(MainRoadTest, ACallThroughTheCredentialRouteReachesTheVendorIsLoggedAndReported) {
  ASSERT_EQ(gateway->status(), LocalProxyStatus::running);
  ASSERT_EQ(gateway->config().routes.size(), 1u);

  const auto answer = chat("vexmora/route-7:gpt-x");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(objectOf(answer.body).at("choices").as_array().at(0).as_object().at("message").as_object().at("content"),
            "hello from the vendor");

  // The vendor saw this device's secret, never the service key, and the bare model name.
  const auto calls = vendorCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/chat/completions");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer " + kDeviceSecret);
  EXPECT_EQ(calls[0].body.find(kServiceKey), std::string::npos);
  EXPECT_EQ(objectOf(calls[0].body).at("model"), "gpt-x");

  // The exchange is in db.sqlite and in the store's mirror.
  auto logs = container->read(localProxyLogStoreProvider);
  ASSERT_TRUE(waitUntil([&] { return !logs->entries().empty(); }));
  EXPECT_TRUE(QFileInfo::exists(dir.filePath("library/db.sqlite")));
  const auto rows = sync(container->read(db::dbProvider)->localProxyLogEntries().select());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].method, "POST");
  EXPECT_EQ(rows[0].path, "/v1/chat/completions");
  EXPECT_EQ(rows[0].provider, "openai");
  EXPECT_EQ(rows[0].routeId, "7");
  EXPECT_EQ(rows[0].statusCode, std::optional<qint64>(200));
  EXPECT_EQ(rows[0].promptTokens, std::optional<qint64>(11));
  EXPECT_EQ(rows[0].completionTokens, std::optional<qint64>(5));
  EXPECT_EQ(rows[0].error, std::nullopt);

  // The service hears of the usage it never saw, as the signed-in user.
  ASSERT_TRUE(waitUntil([&] { return !service.requestsTo(kUsagePath).empty(); }));
  const auto uploads = service.requestsTo(kUsagePath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].header("new-api-user"), "42");
  const auto usage = objectOf(uploads[0].body);
  EXPECT_EQ(usage.at("byok_credential_id"), 7);
  EXPECT_EQ(usage.at("model_name"), "gpt-x");
  EXPECT_EQ(usage.at("prompt_tokens"), 11);
  EXPECT_EQ(usage.at("completion_tokens"), 5);
  EXPECT_EQ(usage.at("is_stream"), false);
  EXPECT_EQ(usage.at("http_path"), "/v1/chat/completions");
  EXPECT_EQ(usage.at("http_status"), 200);
  EXPECT_EQ(uploads[0].body.find(kDeviceSecret), std::string::npos);
  EXPECT_EQ(uploads[0].body.find(kServiceKey), std::string::npos);
  EXPECT_TRUE(bugs.empty()) << bugs.front();
}

struct ClosingCase {
  const char* name;
  std::function<void(MainRoadTest&)> close;
  std::function<void(MainRoadTest&)> reopen;
};

TEST_F(MainRoadTest, SigningOutOrTurningTheHomeSwitchOffClosesTheRoad) {
  const ClosingCase cases[] = {
      {"signed out",
       [](MainRoadTest& t) { sync(t.manager()->MarkUnauthenticated()); },
       [](MainRoadTest& t) { t.signIn("42"); }},
      {"home switch off",
       [](MainRoadTest& t) { ASSERT_TRUE(sync(t.container->read(Preferences::modelApiAcceptingCalls)->update(false))); },
       [](MainRoadTest& t) { ASSERT_TRUE(sync(t.container->read(Preferences::modelApiAcceptingCalls)->update(true))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t vendorBefore = vendorCalls().size();
    c.close(*this);
    settle();
    EXPECT_TRUE(gateway->config().routes.empty());
    EXPECT_EQ(gateway->status(), LocalProxyStatus::running);
    const auto refused = chat("vexmora/route-7:gpt-x");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(vendorCalls().size(), vendorBefore);

    c.reopen(*this);
    settle();
    ASSERT_EQ(gateway->config().routes.size(), 1u);
    const auto answer = chat("vexmora/route-7:gpt-x");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(vendorCalls().size(), vendorBefore + 1);
  }
}


// The app as shipped: it starts in its own folders, writes its start-up time to app.log and
// serves the gateway on its port until it is told to end.
TEST(AppBinaryTest, StartsServesTheGatewayAndEndsOnTerm) {
  {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 18721)) GTEST_SKIP() << "port 18721 is in use";
  }
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("XDG_CACHE_HOME", home.filePath("cache"));
  env.insert("XDG_STATE_HOME", home.filePath("state"));
  env.insert("XDG_RUNTIME_DIR", home.path());
  env.insert("USER", "vexmora-e2e-" + QString::number(QCoreApplication::applicationPid()));
  // No session bus: the real keychain of whoever runs the tests stays out of reach.
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath("no-bus"));
  env.remove("http_proxy");
  env.remove("https_proxy");
  env.remove("HTTP_PROXY");
  env.remove("HTTPS_PROXY");

  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.start(QStringLiteral(VEXMORA_APP_BINARY), {});
  ASSERT_TRUE(app.waitForStarted(10000)) << app.errorString().toStdString();

  auto appLog = [&]() -> QString {
    QDirIterator it(home.path(), {"app.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      if (file.open(QIODevice::ReadOnly)) return QString::fromUtf8(file.readAll());
    }
    return {};
  };
  const bool started = waitUntil(
      [&] { return app.state() != QProcess::Running || appLog().contains("bootstrap took ["); }, 60000);
  EXPECT_TRUE(started);
  ASSERT_EQ(app.state(), QProcess::Running) << app.readAll().toStdString() << appLog().toStdString();
  EXPECT_TRUE(appLog().contains("bootstrap took [")) << appLog().toStdString();

  QNetworkAccessManager network;
  network.setProxy(QNetworkProxy::NoProxy);
  int status = 0;
  std::string body;
  // The gateway step may still be binding right after the start-up line.
  waitUntil(
      [&] {
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl("http://127.0.0.1:18721/_proxy/status"))));
        waitUntil([&] { return reply->isFinished(); }, 5000);
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        body = reply->readAll().toStdString();
        if (status == 0) QTest::qWait(50);
        return status != 0;
      },
      20000);
  // Nobody is signed in and no key is registered: the gateway itself refuses the call.
  EXPECT_EQ(status, 401) << body;
  EXPECT_EQ(objectOf(body).at("error").as_object().at("code"), "invalid_api_key") << body;

  ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
  const bool ended = app.waitForFinished(20000);
  if (!ended) app.kill();
  EXPECT_TRUE(ended);
  // SIGTERM ends the app through its event loop, not by the signal.
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0);
}

}  // namespace
}  // namespace vexmora::test
