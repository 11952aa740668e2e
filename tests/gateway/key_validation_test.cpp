/*
 * Tests LocalProxyVexMoraAuth against a fake model-list service on loopback, with a clock the test
 * controls and an in-memory keychain. A key of the right form is checked by GET /v1/models with a
 * bearer header. Acceptance registers the key in LocalProxyStorage and is cached; a refusal is
 * cached for a shorter time, and concurrent checks of one key share one request. The tests count
 * requests at the fake to tell cache hits from real checks.
 */
#include <boost/json.hpp>

#include <mutex>

#include "core/json/json_writer.h"

#include "core/vex_mora/local_proxy/local_proxy_storage.h"
#include "core/vex_mora/local_proxy/local_proxy_vex_mora_auth.h"
#include "support/fake_http_server.h"
#include "local_state_fixture.h"

namespace vexmora::test {
namespace {

using local_proxy::LocalProxyStorage;
using local_proxy::LocalProxyVexMoraAuth;
using namespace std::chrono_literals;

// The service's model list: answers with the status chosen for each key.
class FakeService {
 public:
  FakeService()
      : server_([this](const FakeRequest& r) {
          // The handler reads the status map and delay under mutex_, which setStatus and setDelay
          // also take.
          std::lock_guard lock(mutex_);
          const auto it = statusByAuthorization_.find(r.header("authorization"));
          // Unknown authorization values get 401; the body is always an empty model list.
          FakeResponse answer = FakeResponse::json(it == statusByAuthorization_.end() ? 401 : it->second,
                                                   R"({"object":"list","data":[]})");
          answer.delayMs = delayMs_;
          return answer;
        }) {}

  void accept(const std::string& key) { setStatus(key, 200); }
  void setStatus(const std::string& key, int status) {
    std::lock_guard lock(mutex_);
    // Keyed by the full header value, so a key matches only when it is sent as Bearer followed by
    // the key exactly.
    statusByAuthorization_["Bearer " + key] = status;
  }
  void setDelay(int ms) {
    std::lock_guard lock(mutex_);
    delayMs_ = ms;
  }
  std::string origin() const { return server_.baseUrl(); }
  size_t requests() const { return server_.requestCount(); }
  std::vector<FakeRequest> received() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  std::map<std::string, int> statusByAuthorization_;
  int delayMs_ = 0;
  FakeHttpServer server_;
};

class KeyValidationTest : public LocalStateFixture {
 protected:
  std::shared_ptr<LocalProxyVexMoraAuth> auth(std::string origin) {
    LocalProxyVexMoraAuth::Options options;
    // The auth reads time through now, so tests move the clock by adding to it instead of
    // sleeping.
    options.now = [this] { return now; };
    options.connectTimeout = 2s;
    options.headTimeout = 2s;
    options.bodyTimeout = 2s;
    return std::make_shared<LocalProxyVexMoraAuth>(std::move(origin), storage, options);
  }
  bool validate(LocalProxyVexMoraAuth& a, const std::string& key) { return run(a.validateVexMoraKey(key)); }
  bool isRegistered(const std::string& key) { return run(storage->isVexMoraKeyRegistered(key)); }

  // Starts at steady_clock's zero point; only differences matter.
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<LocalProxyStorage> storage = std::make_shared<LocalProxyStorage>(keychain);
  FakeService service;
};

// Empty, blank and non-sk keys are refused before any request, even ones the service would accept.
TEST_F(KeyValidationTest, KeysOfTheWrongFormAreRefusedWithoutAsking) {
  auto a = auth(service.origin());
  service.accept("nokey");
  for (const char* key : {"", "   ", "nokey", "ks-abc", "s-k-abc", "bearer sk-abc"})
    EXPECT_FALSE(validate(*a, key)) << key;
  EXPECT_EQ(service.requests(), 0u);
}

TEST_F(KeyValidationTest, TheServiceIsAskedWithTheTrimmedKeyInItsOwnCase) {
  service.accept("SK-Upper-Case-Key");
  // An origin with spaces and trailing slashes still yields the path /v1/models, so both are
  // trimmed away.
  auto a = auth("  " + service.origin() + "///  ");
  EXPECT_TRUE(validate(*a, "  SK-Upper-Case-Key \t"));
  ASSERT_EQ(service.requests(), 1u);
  const FakeRequest r = service.received().front();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/models");
  EXPECT_EQ(r.header("authorization"), "Bearer SK-Upper-Case-Key");
  EXPECT_TRUE(isRegistered("SK-Upper-Case-Key")) << "an accepted key is registered";
  EXPECT_TRUE(diags.has("[LocalProxyStorage] Registered VexMora key for local proxy (suffix ****-Key)"));
  // Only the last four characters of the key may appear in the log.
  EXPECT_EQ(diags.joined().find("Upper-Case"), std::string::npos) << diags.joined();
}

// Acceptance is cached for 120 s inclusive: at exactly 120 s no request is made, and at 120 s plus
// 1 ms the service is asked again.
TEST_F(KeyValidationTest, AcceptedKeysLiveTwoMinutesThenComeFromTheRegisteredList) {
  service.accept("sk-accepted-key");
  auto a = auth(service.origin());
  EXPECT_TRUE(validate(*a, "sk-accepted-key"));
  now += 120s;
  EXPECT_TRUE(validate(*a, "sk-accepted-key"));
  EXPECT_EQ(service.requests(), 1u) << "still cached at exactly 120 s";

  run(storage->unregisterVexMoraKey("sk-accepted-key"));
  // Unregistering does not clear a cached acceptance within its lifetime.
  EXPECT_TRUE(validate(*a, "sk-accepted-key")) << "the cache answers without the list";
  now += 1ms;
  service.setStatus("sk-accepted-key", 401);
  EXPECT_FALSE(validate(*a, "sk-accepted-key")) << "expired: asked again";
  EXPECT_EQ(service.requests(), 2u);

  // A key already in the registered list passes without a request and is then cached, so
  // unregistering it 119 s later changes nothing.
  run(storage->registerVexMoraKey("sk-registered-key"));
  EXPECT_TRUE(validate(*a, "sk-registered-key"));
  run(storage->unregisterVexMoraKey("sk-registered-key"));
  now += 119s;
  EXPECT_TRUE(validate(*a, "sk-registered-key")) << "a registered key is cached as accepted";
  EXPECT_EQ(service.requests(), 2u);
}

// A refusal is cached for 5 s inclusive; 1 ms later the service is asked again and can now accept.
TEST_F(KeyValidationTest, RefusalsLiveFiveSeconds) {
  auto a = auth(service.origin());
  EXPECT_FALSE(validate(*a, "sk-refused-key"));
  EXPECT_TRUE(diags.has("[LocalProxyVexMoraAuth] Remote validate HTTP 401"));
  now += 5s;
  EXPECT_FALSE(validate(*a, "sk-refused-key"));
  EXPECT_EQ(service.requests(), 1u);
  now += 1ms;
  service.accept("sk-refused-key");
  EXPECT_TRUE(validate(*a, "sk-refused-key"));
  EXPECT_EQ(service.requests(), 2u);
  EXPECT_FALSE(isRegistered("sk-other-key"));
}

TEST_F(KeyValidationTest, ConcurrentChecksOfOneKeyShareOneRequest) {
  service.accept("sk-shared-key");
  service.setDelay(100);
  auto a = auth(service.origin());
  std::vector<QCoro::Task<bool>> checks;
  // Padded and unpadded forms alternate yet share one request, since the key is trimmed before the
  // shared check is looked up.
  for (int i = 0; i < 10; ++i) checks.push_back(a->validateVexMoraKey(i % 2 ? "sk-shared-key" : " sk-shared-key "));
  for (auto& check : checks) EXPECT_TRUE(run(std::move(check)));
  EXPECT_EQ(service.requests(), 1u);
  EXPECT_EQ(run(storage->readRegisteredVexMoraKeys()), std::vector<std::string>{"sk-shared-key"});

  // Two refused checks started together share a single request, the second one overall.
  auto refused = a->validateVexMoraKey("sk-refused-together");
  auto alsoRefused = a->validateVexMoraKey("sk-refused-together");
  EXPECT_FALSE(run(std::move(refused)));
  EXPECT_FALSE(run(std::move(alsoRefused)));
  EXPECT_EQ(service.requests(), 2u);
}

// A blank origin skips the request, while a closed port or an unparseable origin ends in an error
// log; none of them registers the key.
TEST_F(KeyValidationTest, AnUnreachableOrMissingServiceRefuses) {
  struct Case {
    const char* name;
    std::string origin;
    std::string diagnostic;
  } cases[] = {
      {"empty origin", "  ", "[LocalProxyVexMoraAuth] Remote validate skipped: empty newApiOrigin"},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(freeLoopbackPort()),
       "[LocalProxyVexMoraAuth] Remote validate error: "},
      {"malformed origin", "not a url", "[LocalProxyVexMoraAuth] Remote validate error: "},
  };
  for (const auto& c : cases) {
    diags.clear();
    auto a = auth(c.origin);
    EXPECT_FALSE(validate(*a, "sk-some-key")) << c.name;
    EXPECT_TRUE(diags.contains(c.diagnostic)) << c.name << "\n" << diags.joined();
  }
  EXPECT_FALSE(isRegistered("sk-some-key"));
}

// A 600 ms delay against a 100 ms head timeout makes the check end as an error, without
// registering the key.
TEST_F(KeyValidationTest, ASlowAnswerHeadTimesOut) {
  service.accept("sk-slow-key");
  service.setDelay(600);
  LocalProxyVexMoraAuth::Options options;
  options.now = [this] { return now; };
  options.headTimeout = 100ms;
  LocalProxyVexMoraAuth a(service.origin(), storage, options);
  EXPECT_FALSE(run(a.validateVexMoraKey("sk-slow-key")));
  EXPECT_TRUE(diags.contains("[LocalProxyVexMoraAuth] Remote validate error: ")) << diags.joined();
  EXPECT_FALSE(isRegistered("sk-slow-key"));
}

// A keychain write failure after remote acceptance is logged but does not turn the answer into a
// refusal.
TEST_F(KeyValidationTest, AFailedRegistrationStillAccepts) {
  service.accept("sk-accepted-key");
  auto a = auth(service.origin());
  keychain->fail(InMemoryKeychain::Operation::Write, "locked");
  EXPECT_TRUE(validate(*a, "sk-accepted-key"));
  EXPECT_TRUE(diags.has("[LocalProxyVexMoraAuth] register after remote ok failed: locked"));
}

// 2049 registered keys overflow the 2048-entry cache by one, and the least recently used entry is
// dropped: key 0, or key 1 if key 0 was looked up again.
TEST_F(KeyValidationTest, TheCacheDropsTheLeastRecentlyUsedKeyBeyond2048) {
  struct Case {
    const char* name;
    bool lookFirstUpAgain;
    int droppedIndex;
  } cases[] = {{"untouched first key", false, 0}, {"first key looked up again", true, 1}};
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    boost::json::array list;
    for (int i = 0; i <= 2048; ++i) {
      keys.push_back("sk-cache-" + std::to_string(i));
      list.emplace_back(keys.back());
    }
    // Writing the list straight into the keychain registers every key, so they validate without
    // requests.
    run(keychain->write(local_proxy::kRegisteredKeyListEntry, QString::fromStdString(json::write(list))));
    auto a = auth(service.origin());
    for (int i = 0; i < 2048; ++i) ASSERT_TRUE(validate(*a, keys[i]));
    if (c.lookFirstUpAgain) {
      ASSERT_TRUE(validate(*a, keys[0]));
    }
    ASSERT_TRUE(validate(*a, keys[2048]));
    // Removing the list leaves the cache as the only source, so later answers without requests
    // prove what it still holds.
    run(keychain->remove(local_proxy::kRegisteredKeyListEntry));

    const size_t before = service.requests();
    for (int i = 0; i <= 2048; ++i) {
      if (i != c.droppedIndex) {
        EXPECT_TRUE(validate(*a, keys[i])) << c.name << " key " << i;
      }
    }
    EXPECT_EQ(service.requests(), before) << c.name;
    // The dropped key falls through to the service, which refuses it and adds exactly one request.
    EXPECT_FALSE(validate(*a, keys[c.droppedIndex])) << c.name << ": asked the service, which does not know it";
    EXPECT_EQ(service.requests(), before + 1) << c.name;
  }
}

}  // namespace
}  // namespace vexmora::test
