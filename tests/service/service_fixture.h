/*
 * Sets up a signed-out app over a temporary folder, with a fake relay service that the stored
 * origin points at, so tests can exercise the real providers against scripted HTTP answers. SetUp
 * swaps the diagnostics sink first, opens the preference store, applies a "null" packaged config
 * and writes the service origin into the store before building the container, so providers start
 * with that origin. The container's overrides inject the fixture-owned keychain, hooks, timeouts,
 * sign-in factory and a cookie jar in the temporary folder. The hooks feed the banner counters and
 * failure reports. TearDown waits for any session manager to go idle before destroying the
 * container, then restores the previous sink and clears the remote BYOK URLs.
 */
#pragma once
// A signed-out app over a temporary folder (preference file, keychain in memory, cookie
// folder), a fake relay service on 127.0.0.1 that the stored origin points at, and captured
// banner calls, network-failure reports and diagnostics.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_info/app_info.h"
#include "core/diagnostics/diagnostics.h"
#include "core/platform/keychain/in_memory_keychain.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/config/vex_mora_config_loader.h"
#include "features/vex_mora/data/auth_session_manager.h"
#include "features/vex_mora/data/new_api_auth_repository.h"
#include "features/vex_mora/data/new_api_cookie_jar.h"
#include "features/vex_mora/data/new_api_dio.h"
#include "features/vex_mora/data/social_sign_in.h"
#include "support/async_test.h"
#include "support/fake_http_server.h"

namespace vexmora::test {

// Turns a captured failure into text for assertion messages; exceptions not derived from
// std::exception give "<unknown>".
inline std::string textOf(const std::exception_ptr& error) {
  if (!error) return "<no failure>";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<unknown>";
  }
}

// Sets the packaged configuration from `json` (written to a file under `dir`).
inline void applyPackagedConfig(const QTemporaryDir& dir, std::shared_ptr<PreferenceStore> store,
                                const std::string& json) {
  const QString path = dir.filePath("packaged.json");
  QFile file(path);
  // "<missing>" removes the file so the loader sees no packaged config; any other text, even
  // invalid JSON, is written verbatim.
  if (json == "<missing>") {
    file.remove();
  } else {
    // Truncate stops a shorter config from leaving the tail of an earlier one in the file.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(json.data(), static_cast<qint64>(json.size()));
    file.close();
  }
  sync(VexMoraConfigLoader::ApplyPackagedDefaultsIfNeeded(std::move(store), path));
}

// Processes events until `done` holds; false when it did not within the bound.
inline bool waitUntil(const std::function<bool()>& done, int boundMs = 5000) {
  QDeadlineTimer deadline(boundMs);
  // done is checked before the deadline, so a condition that already holds returns true. Each pass
  // runs queued events for at most 10 ms so signals and continuations can make progress.
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Fixed identity and OS values keep anything built from the app info the same on every machine.
class FixedAppInfoPlatform : public AppInfoPlatform {
 public:
  PackageInfo packageInfo() override { return {"VexMora", "1.2.3", "45"}; }
  DeviceDetails deviceDetails() override { return {"TestBox", {}}; }
  std::string runtimeOsVersion() override { return "Debian GNU/Linux 12 (bookworm)"; }
};

// The relay service: answers by "METHOD /path", 404 otherwise, and records every request.
class FakeService {
 public:
  using Route = std::function<FakeResponse(const FakeRequest&)>;
  FakeService()
      : server_([this](const FakeRequest& request) {
          // The route is copied out under the lock and called after it is released, so a route may
          // call on() without deadlocking.
          Route route;
          {
            std::lock_guard lock(mutex_);
            auto it = routes_.find(request.method + " " + request.path);
            if (it != routes_.end()) route = it->second;
          }
          // Unrouted requests get a 404 with success false, which is what a fetch sees for an
          // endpoint a test did not script.
          if (!route) return FakeResponse::json(404, R"({"success":false,"message":"not found"})");
          return route(request);
        }) {}

  // Registering the same "METHOD /path" again replaces the route, which lets a test change an
  // answer between cases.
  void on(const std::string& methodAndPath, Route route) {
    std::lock_guard lock(mutex_);
    routes_[methodAndPath] = std::move(route);
  }
  void answer(const std::string& methodAndPath, int status, const std::string& body,
              std::vector<std::pair<std::string, std::string>> extraHeaders = {}) {
    // Status, body and headers are captured by value, so the route stays valid after answer
    // returns.
    on(methodAndPath, [status, body, extraHeaders](const FakeRequest&) {
      FakeResponse response = FakeResponse::json(status, body);
      for (const auto& header : extraHeaders) response.headers.push_back(header);
      return response;
    });
  }
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // Filters on path rather than target, so requests with different targets on one path are all
  // counted.
  std::vector<FakeRequest> requestsTo(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& request : server_.requests())
      if (request.path == path) out.push_back(request);
    return out;
  }
  std::string origin() const { return server_.baseUrl(); }

 private:
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  // Declared last, so it is built after the mutex and routes its handler uses and destroyed before
  // them.
  FakeHttpServer server_;
};

class ServiceFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    previousSink = setDiagnosticsSink([this](const std::string& line) {
      std::lock_guard lock(diagMutex);
      diagLines.push_back(line);
    });
    // The store lives in the temporary folder, so preferences never leak between tests.
    store = sync(PreferenceStore::open(dir.filePath("config/preferences.json")));
    applyPackagedConfig(dir, store, "null");
    sync(store->setString("new_api_base_url", QString::fromStdString(service.origin())));
    hooks->clearOnSuccessfulRequest = [this] { ++bannerClears; };
    hooks->reportReachabilityFailure = [this] { ++bannerRaises; };
    hooks->reportNetworkFailure = [this](const NewApiNetworkFailureReport& report) { reports.push_back(report); };
    container = makeContainer();
  }
  void TearDown() override {
    // Operations started by answers (the login cleanup) must end before their container does.
    if (container && container->exists(AuthSessionManagerProvider)) {
      auto m = container->read(AuthSessionManagerProvider);
      EXPECT_TRUE(waitUntil([&] { return !m->busy(); }));
    }
    // The container goes before the sink is restored, so diagnostics written during its
    // destruction are still captured.
    container.reset();
    setDiagnosticsSink(previousSink);
    // Remote BYOK base URLs are cleared here so one test's values do not reach the next.
    VexMoraConfigLoader::ClearRemoteByokProviderBaseUrls();
  }

  std::unique_ptr<StateContainer> makeContainer() {
    return std::make_unique<StateContainer>(std::vector<ProviderOverride>{
        overrideWithValue(sharedPreferencesProvider, store),
        overrideWithValue<Keychain>(keychainProvider, keychain),
        overrideWithValue(environmentProvider, std::make_shared<Environment>(Environment::prod)),
        overrideWithValue<AppInfoPlatform>(appInfoPlatformProvider, std::make_shared<FixedAppInfoPlatform>()),
        overrideProvider<NewApiCookieJar>(
            NewApiCookieJarProvider,
            [this](StateContainer&) { return std::make_shared<NewApiCookieJar>(cookieFolder()); }),
        overrideWithValue(NewApiDioHooksProvider, hooks),
        overrideWithValue(NewApiDioTimeoutsProvider, timeouts),
        overrideWithValue<GoogleSignInFactory>(googleSignInFactoryProvider, google),
    });
  }

  QString cookieFolder() const { return dir.filePath("support/new_api_cookies"); }
  // Reads the provider on every call, so it follows any replacement of the shared client.
  std::shared_ptr<NewApiDio> dio() { return container->read(NewApiDioProvider)->client(); }
  std::shared_ptr<AuthSessionManager> manager() {
    auto m = container->read(AuthSessionManagerProvider);
    m->setSavedPasswordPolling(std::chrono::milliseconds(1), 25);
    return m;
  }
  std::shared_ptr<NewApiAuthRepository> repository() { return container->read(NewApiAuthRepositoryProvider); }
  QString pref(const ProviderKey<Preferences::Text>& key) { return container->read(key)->state(); }
  void setPref(const ProviderKey<Preferences::Text>& key, const QString& value) {
    ASSERT_TRUE(sync(container->read(key)->update(value)));
  }
  // Signing in here only sets the user-id preference; no request is made.
  void signIn(const QString& userId) { setPref(Preferences::newApiAuthUserId, userId); }
  qint64 tick() { return *container->read(AuthSessionEventTickProvider); }
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(diagMutex);
    return diagLines;
  }

  // Members are destroyed in reverse order, so the container goes before the service and the
  // folder it uses.
  QTemporaryDir dir;
  FakeService service;
  std::shared_ptr<PreferenceStore> store;
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<NewApiDioHooks> hooks = std::make_shared<NewApiDioHooks>();
  std::shared_ptr<NewApiDioTimeouts> timeouts = std::make_shared<NewApiDioTimeouts>();
  std::shared_ptr<ScriptedGoogleSignInFactory> google = std::make_shared<ScriptedGoogleSignInFactory>();
  std::unique_ptr<StateContainer> container;
  // Counted by the hooks: successful requests clear the banner, reachability failures raise it.
  int bannerClears = 0;
  int bannerRaises = 0;
  std::vector<NewApiNetworkFailureReport> reports;
  std::mutex diagMutex;
  std::vector<std::string> diagLines;
  DiagnosticsSink previousSink;
};

}  // namespace vexmora::test
