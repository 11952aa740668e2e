/*
 * Tests LocalProxyStorage against the in-memory keychain and plain store from LocalStateFixture.
 * It covers device secrets found whatever the provider's case, a secret cache filled from one
 * keychain list, keychain failures that are logged and reported instead of thrown, the move of
 * plain-store entries into the keychain, and the registered-key list kept as a sorted JSON array
 * with no duplicates. Each test drives the coroutines to completion with run and then checks
 * keychain entries, diagnostic lines and bug reports.
 */
#include <QCoro/QCoroSignal>

#include "core/vex_mora/local_proxy/local_proxy_storage.h"
#include "local_state_fixture.h"

namespace vexmora::test {
namespace {

using local_proxy::LocalProxyStorage;

// Lists answer only when opened, to stage a slow keychain during a cache fill.
class SlowListKeychain : public InMemoryKeychain {
 public:
  // Takes the listing first and, while holdLists is set, suspends until listGate emits opened.
  // Writes made during the hold are therefore missing from the result. The local copy of the
  // shared_ptr keeps the gate alive across the wait.
  QCoro::Task<std::map<QString, QString>> list(QString prefix) override {
    auto found = co_await InMemoryKeychain::list(prefix);
    if (holdLists) {
      auto gate = listGate;
      co_await qCoro(gate.get(), &KeychainGate::opened);
    }
    co_return found;
  }
  bool holdLists = false;
  std::shared_ptr<KeychainGate> listGate = std::make_shared<KeychainGate>();
};

class StorageTest : public LocalStateFixture {
 protected:
  std::shared_ptr<LocalProxyStorage> storage() {
    // Each call builds a fresh storage with an empty cache over the same keychain and store, the
    // way a new process would start.
    auto s = std::make_shared<LocalProxyStorage>(keychain, [this] { return store; }, bugReporter());
    return s;
  }
  std::vector<std::string> registered(LocalProxyStorage& s) { return run(s.readRegisteredVexMoraKeys()); }
  // Raw text of the registered-key list entry in the keychain, or nullopt when there is no entry.
  std::optional<QString> listEntry() const {
    auto it = keychain->entries().find(local_proxy::kRegisteredKeyListEntry);
    if (it == keychain->entries().end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(StorageTest, DeviceSecretsShareOneEntryWhateverTheProviderCase) {
  auto s = storage();
  run(s->storeLocalKey("sk-upstream-secret-9876", 12, "openai"));
  EXPECT_EQ(keychain->entries().at("byok_local_secret_openai_12"), "sk-upstream-secret-9876");
  EXPECT_EQ(run(s->getLocalKey(12, "OpenAI")), "sk-upstream-secret-9876");
  // A separate storage instance can only answer from the keychain, which shows the secret was
  // persisted under the lower-case name.
  EXPECT_EQ(run(storage()->getLocalKey(12, "OPENAI")), "sk-upstream-secret-9876") << "a new process reads the keychain";
  EXPECT_EQ(run(s->getLocalKey(13, "openai")), std::nullopt);

  run(s->deleteLocalKey(12, "OpenAI"));
  EXPECT_EQ(run(s->getLocalKey(12, "openai")), std::nullopt);
  EXPECT_FALSE(keychain->entries().count("byok_local_secret_openai_12"));

  EXPECT_TRUE(diags.has("[LocalProxyStorage] Stored key for openai credential 12 (key=byok_local_secret_openai_12)"));
  EXPECT_TRUE(diags.has("[LocalProxyStorage] Deleted key for OpenAI credential 12"));
  // The secret must never appear in any diagnostic line.
  EXPECT_EQ(diags.joined().find("upstream-secret"), std::string::npos) << diags.joined();
  EXPECT_TRUE(reports.empty());
}

// The empty anthropic secret and the unrelated entry are both left out, so the cache reports 1
// key.
TEST_F(StorageTest, TheCacheIsFilledOnceWithTheNonEmptySecrets) {
  run(keychain->write("byok_local_secret_openai_1", "one"));
  run(keychain->write("byok_local_secret_anthropic_2", ""));
  run(keychain->write("unrelated", "x"));
  auto s = storage();
  EXPECT_EQ(run(s->getLocalKey(1, "openai")), "one");
  EXPECT_EQ(run(s->getLocalKey(2, "anthropic")), std::nullopt) << "an empty secret is not a secret";
  EXPECT_TRUE(diags.has("[LocalProxyStorage] Cache loaded: 1 key(s)"));

  // Answered from memory from now on.
  run(keychain->remove("byok_local_secret_openai_1"));
  run(keychain->write("byok_local_secret_openai_3", "three"));
  EXPECT_EQ(run(s->getLocalKey(1, "openai")), "one");
  EXPECT_EQ(run(s->getLocalKey(3, "openai")), std::nullopt);
}

TEST_F(StorageTest, KeychainFailuresAreReportedAndSwallowed) {
  run(keychain->write("byok_local_secret_openai_1", "one"));
  auto s = storage();

  keychain->fail(InMemoryKeychain::Operation::List, "no secret service");
  // A failed list leaves the cache unfilled and the lookup empty, so the next miss lists again and
  // finds the secret.
  EXPECT_EQ(run(s->getLocalKey(1, "openai")), std::nullopt);
  EXPECT_TRUE(diags.has("[LocalProxyStorage] Failed to load cache: no secret service"));
  keychain->allow(InMemoryKeychain::Operation::List);
  EXPECT_EQ(run(s->getLocalKey(1, "openai")), "one") << "the next miss tries again";

  keychain->fail(InMemoryKeychain::Operation::Write, "locked");
  // The write fails, but the secret is still served from memory.
  run(s->storeLocalKey("kept-in-memory", 2, "openai"));
  EXPECT_EQ(run(s->getLocalKey(2, "openai")), "kept-in-memory");
  EXPECT_FALSE(keychain->entries().count("byok_local_secret_openai_2"));
  EXPECT_TRUE(diags.has("[LocalProxyStorage] Failed to persist key: locked"));

  keychain->fail(InMemoryKeychain::Operation::Remove, "locked");
  // The remove fails, yet the key is gone from memory, and the success line is not logged.
  run(s->deleteLocalKey(1, "openai"));
  EXPECT_EQ(run(s->getLocalKey(1, "openai")), std::nullopt) << "gone from this process";
  EXPECT_TRUE(diags.has("[LocalProxyStorage] Failed to delete key: locked"));
  EXPECT_FALSE(diags.contains("Deleted key"));

  // One report per failure, as domain, operation and error, in the order the failures happened.
  EXPECT_EQ(reports, (std::vector<BugReport>{{"localProxy", "_ensureCacheLoaded", "no secret service"},
                                             {"byok", "storeLocalKey", "locked"},
                                             {"byok", "deleteLocalKey", "locked"}}));
}

// The lookup for id 2 starts the cache fill, whose list has already read "old" and "two" before it
// is held. A store and a delete made during the hold must survive when the fill completes: id 1
// reads "new" and id 2 reads nothing.
TEST_F(StorageTest, AStoreDuringACacheFillWinsOverWhatTheFillRead) {
  auto slow = std::make_shared<SlowListKeychain>();
  run(slow->write("byok_local_secret_openai_1", "old"));
  run(slow->write("byok_local_secret_openai_2", "two"));
  auto s = std::make_shared<LocalProxyStorage>(slow);
  slow->holdLists = true;
  auto lookup = s->getLocalKey(2, "openai");  // fills, held in the list
  run(s->storeLocalKey("new", 1, "openai"));
  run(s->deleteLocalKey(2, "openai"));
  slow->holdLists = false;
  Q_EMIT slow->listGate->opened();
  EXPECT_EQ(run(std::move(lookup)), std::nullopt);
  EXPECT_EQ(run(s->getLocalKey(1, "openai")), "new");
  EXPECT_EQ(run(s->getLocalKey(2, "openai")), std::nullopt);
}

// An entry that exists only in the plain store is copied into the keychain. When both hold a
// value, the keychain's value wins. The plain copies are removed in both cases, and the registered
// list moves across in the same way.
TEST_F(StorageTest, EntriesOfThePlainStoreMoveIntoTheKeychain) {
  run(store->setString("byok_local_secret_openai_3", "from-plain"));
  run(store->setString("byok_local_secret_openai_4", "plain-loses"));
  run(keychain->write("byok_local_secret_openai_4", "keychain-wins"));
  run(store->setString(local_proxy::kRegisteredKeyListEntry, R"(["sk-old-key"])"));
  auto s = storage();

  EXPECT_EQ(run(s->getLocalKey(3, "openai")), "from-plain");
  EXPECT_EQ(run(s->getLocalKey(4, "openai")), "keychain-wins");
  EXPECT_EQ(keychain->entries().at("byok_local_secret_openai_3"), "from-plain");
  EXPECT_FALSE(store->contains("byok_local_secret_openai_3"));
  EXPECT_FALSE(store->contains("byok_local_secret_openai_4"));

  EXPECT_EQ(registered(*s), std::vector<std::string>{"sk-old-key"});
  EXPECT_EQ(listEntry(), R"(["sk-old-key"])");
  EXPECT_FALSE(store->contains(local_proxy::kRegisteredKeyListEntry));
}

// Keys are trimmed and stored only once; blank keys are ignored; lookup is case-sensitive; and
// logs show only the last four characters, for example ****5678.
TEST_F(StorageTest, RegisteredKeysAreTrimmedUniqueAndSorted) {
  auto s = storage();
  run(s->registerVexMoraKey("  sk-key-b-5678 "));
  run(s->registerVexMoraKey("sk-key-b-5678"));
  run(s->registerVexMoraKey("sk-key-a-1234"));
  run(s->registerVexMoraKey("   "));
  EXPECT_EQ(listEntry(), R"(["sk-key-a-1234","sk-key-b-5678"])");
  EXPECT_EQ(run(s->registeredVexMoraKeyCount()), 2);
  EXPECT_TRUE(run(s->isVexMoraKeyRegistered("sk-key-b-5678 ")));
  EXPECT_FALSE(run(s->isVexMoraKeyRegistered("SK-KEY-B-5678")));
  EXPECT_FALSE(run(s->isVexMoraKeyRegistered("  ")));

  run(s->unregisterVexMoraKey(" sk-key-b-5678"));
  run(s->unregisterVexMoraKey("  "));
  EXPECT_EQ(registered(*s), std::vector<std::string>{"sk-key-a-1234"});

  EXPECT_TRUE(diags.has("[LocalProxyStorage] Registered VexMora key for local proxy (suffix ****5678)"));
  EXPECT_TRUE(diags.has("[LocalProxyStorage] Registered VexMora key for local proxy (suffix ****1234)"));
  EXPECT_EQ(diags.joined().find("key-b"), std::string::npos) << diags.joined();
}

// An eight-character key is logged with no characters of its suffix at all.
TEST_F(StorageTest, ShortKeysAreMaskedWhole) {
  auto s = storage();
  run(s->registerVexMoraKey("sk-12345"));
  EXPECT_TRUE(diags.has("[LocalProxyStorage] Registered VexMora key for local proxy (suffix ****)")) << diags.joined();
}

// Rows: duplicates and order are read as stored; numbers and null read back as text, while empty
// strings are dropped; an object, broken JSON or empty text reads as no keys. Registering C
// rewrites every row sorted and without duplicates.
TEST_F(StorageTest, StoredListsAreReadAsWrittenAndRewrittenClean) {
  struct Case {
    const char* name;
    const char* stored;
    std::vector<std::string> read;
    const char* afterRegisteringC;
    bool reported;  // besides reading as empty
  } cases[] = {
      {"duplicates and disorder", R"(["B","A","B"])", {"B", "A", "B"}, R"(["A","B","C"])", false},
      {"non-texts and empties", R"(["A","",7,null])", {"A", "7", "null"}, R"(["7","A","C","null"])", false},
      {"an object", R"({"A":1})", {}, R"(["C"])", false},
      {"not JSON", "[A,", {}, R"(["C"])", true},
      {"empty text", "", {}, R"(["C"])", false},
  };
  for (const auto& c : cases) {
    reports.clear();
    run(keychain->write(local_proxy::kRegisteredKeyListEntry, c.stored));
    auto s = storage();
    EXPECT_EQ(registered(*s), c.read) << c.name;
    EXPECT_EQ(run(s->registeredVexMoraKeyCount()), static_cast<int>(c.read.size())) << c.name;
    run(s->registerVexMoraKey("C"));
    EXPECT_EQ(listEntry(), c.afterRegisteringC) << c.name;
    if (c.reported) {
      // Broken JSON is reported on each of the three reads: registered(), the count, and the read
      // inside registerVexMoraKey.
      ASSERT_EQ(reports.size(), 3u) << c.name << ": every read reports it";
      EXPECT_EQ(reports[0].domain, "localProxy");
      EXPECT_EQ(reports[0].operation, "_readRegisteredSkList");
      EXPECT_TRUE(diags.has("[LocalProxyStorage] Failed to read registered VexMora keys: " + reports[0].error));
    } else {
      EXPECT_TRUE(reports.empty()) << c.name;
    }
  }

  // Removing a key that is absent still rewrites the list, sorted and without duplicates.
  run(keychain->write(local_proxy::kRegisteredKeyListEntry, R"(["B","A","B"])"));
  run(storage()->unregisterVexMoraKey("Z"));
  EXPECT_EQ(listEntry(), R"(["A","B"])") << "written back even when nothing was removed";
}

TEST_F(StorageTest, RegistrationsStartedTogetherBothLand) {
  auto s = storage();
  // Keychain reads are held until all four operations have started. The final list is only right
  // if they ran one after another: first is added, then removed, while second and third both
  // remain.
  keychain->holdReads();
  auto first = s->registerVexMoraKey("sk-first-key");
  auto second = s->registerVexMoraKey("sk-second-key");
  auto removal = s->unregisterVexMoraKey("sk-first-key");
  auto third = s->registerVexMoraKey("sk-third-key");
  keychain->releaseReads();
  run(std::move(first));
  run(std::move(second));
  run(std::move(removal));
  run(std::move(third));
  EXPECT_EQ(registered(*s), (std::vector<std::string>{"sk-second-key", "sk-third-key"}));
}

// Unlike secret writes, a failed list write reaches the caller as KeychainError. The later
// registration succeeding shows that both failures gave their lock back.
TEST_F(StorageTest, AFailedListWriteReachesTheCaller) {
  auto s = storage();
  keychain->fail(InMemoryKeychain::Operation::Write, "locked");
  EXPECT_THROW(run(s->registerVexMoraKey("sk-some-key")), KeychainError);
  EXPECT_THROW(run(s->unregisterVexMoraKey("sk-some-key")), KeychainError);
  keychain->allow(InMemoryKeychain::Operation::Write);
  run(s->registerVexMoraKey("sk-other-key"));
  EXPECT_EQ(registered(*s), std::vector<std::string>{"sk-other-key"}) << "the lock was released";
}

TEST_F(StorageTest, TheProviderUsesTheProcessKeychain) {
  auto c = container();
  auto s = c->read(local_proxy::localProxyStorageProvider);
  // The provider hands out the same instance on every read from one container, and that instance
  // writes to the fixture's keychain.
  EXPECT_EQ(s, c->read(local_proxy::localProxyStorageProvider));
  run(s->registerVexMoraKey("sk-provided"));
  EXPECT_EQ(listEntry(), R"(["sk-provided"])");
}

}  // namespace
}  // namespace vexmora::test
