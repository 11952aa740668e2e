// The relay key: its written form, masking, the keychain cache tied to its user, and resolution
// through the primary-key snapshot.
#include "relay_fixture.h"

#include "features/ai_chat/data/relay_bearer.h"
#include "features/vex_mora/data/console_state.h"

namespace vexmora::ai_chat::test {
namespace {

// Keychain entry that holds the cached relay key; cachedEntry() reads it.
const QString kEntry = QStringLiteral("secure_new_api_bearer_token");
// Two complete keys, with 16 or more characters after "sk-", whose masked forms differ. Logs and
// cache contents then show whose key is in use.
const QString kKeyA = QStringLiteral("sk-aaaaaaaaaaaaaaaa1111");
const QString kKeyB = QStringLiteral("sk-bbbbbbbbbbbbbbbb2222");

// Normalising trims and adds "sk-" when the lower-case prefix is missing; "SK-" is kept but never
// counts as complete. A key is complete when the lower-case prefix is present and the trimmed rest
// holds at least 16 characters.
TEST(RelayBearerText, NormaliseCompleteAndMask) {
  struct Case {
    QString key;
    QString normalised;
    bool complete;
    QString masked;
  };
  // Masking works on the normalised key. At 13 characters or more it shows the first 7 and the
  // last 4: "sk-1234567890" gives "sk-1234…7890". Shorter keys show at most the first 4 characters
  // plus the length: "sk-123456789" gives "sk-1…(12)". A blank key gives "(empty)".
  const Case cases[] = {
      {"", "", false, "(empty)"},
      {"   ", "", false, "(empty)"},
      {"  abcdefghijklmnop  ", "sk-abcdefghijklmnop", true, "sk-abcd…mnop"},
      {"SK-abcdefghijklmnopqr", "SK-abcdefghijklmnopqr", false, "SK-abcd…opqr"},  // capitals kept, never complete
      {"sk-", "sk-", false, "sk-…(3)"},
      {"sk-123456789012345", "sk-123456789012345", false, "sk-1234…2345"},    // 15 after the prefix
      {"sk-1234567890123456", "sk-1234567890123456", true, "sk-1234…3456"},  // 16
      {"sk-   123456789012345 ", "sk-   123456789012345", false, "sk-   1…2345"},  // trimmed rest counts
      {"sk-123456789", "sk-123456789", false, "sk-1…(12)"},
      {"sk-1234567890", "sk-1234567890", false, "sk-1234…7890"},
      {"ab", "sk-ab", false, "sk-a…(5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.toStdString());
    EXPECT_EQ(normalizeRelayBearerSk(c.key), c.normalised);
    EXPECT_EQ(isCompleteRelayBearerSk(c.key), c.complete);
    EXPECT_EQ(maskRelaySkForLog(c.key), c.masked);
  }
  // Pins the user-facing text of the missing-key exception, which resolution throws whenever no
  // key can be found.
  EXPECT_STREQ(RelayBearerMissingException().what(),
               "No API token cached. Open My Keys to refresh your key, then try again.");
}

class RelayBearerCache : public RelayFixture {
 public:
  // Each fetch answers with the next scripted snapshot (or throws when the script says so).
  void scriptSnapshots(std::vector<std::optional<RelayKeySnapshot>> answers, bool fail = false) {
    // The script is shared with the coroutine, so each fetch consumes its front. Once it is empty,
    // every fetch returns no snapshot.
    auto script = std::make_shared<std::vector<std::optional<RelayKeySnapshot>>>(std::move(answers));
    // A copy of the shared counter, so the test reads *fetches after the lambda has run.
    auto calls = fetches;
    container->read(relayKeySnapshotSourceProvider)
        ->setFetch([script, calls, fail]() -> QCoro::Task<std::optional<RelayKeySnapshot>> {
          ++*calls;
          // With `fail`, every fetch throws before touching the script.
          if (fail) throw std::runtime_error("HTTP 500 listing tokens");
          auto next = script->empty() ? std::optional<RelayKeySnapshot>() : script->front();
          if (!script->empty()) script->erase(script->begin());
          co_return next;
        });
  }
  // Returns "" when the entry is absent, so an empty result means nothing is cached.
  QString cachedEntry() const {
    auto it = keychain->entries().find(kEntry);
    return it == keychain->entries().end() ? QString() : it->second;
  }
  // The user id recorded as the cached key's owner.
  QString owner() { return container->read(relayBearerCacheOwnerProvider)->state(); }

  std::shared_ptr<int> fetches = std::make_shared<int>(0);
};

TEST_F(RelayBearerCache, PersistWritesOnlyCompleteChangedKeysAndRecordsTheOwner) {
  signIn("42");
  // "sk-short" is incomplete, so nothing is written; only the masked form "sk-s…(8)" is logged.
  run(persistRelayBearerCache(*container, "sk-short"));
  EXPECT_EQ(cachedEntry(), "");
  EXPECT_TRUE(log->has("Warning RelayBearerLogger: persist cache skip (incomplete token sk-s…(8))")) << log->joined();

  // A bare, padded key is normalised to kKeyA before storing, and the signed-in user becomes the
  // owner.
  run(persistRelayBearerCache(*container, " " + kKeyA.mid(3) + " "));  // no prefix, spaces
  EXPECT_EQ(cachedEntry(), kKeyA);
  EXPECT_EQ(owner(), "42");
  EXPECT_TRUE(log->has("Info RelayBearerLogger: persist cache sk=sk-aaaa…1111 (was (empty))")) << log->joined();

  run(persistRelayBearerCache(*container, kKeyA));
  EXPECT_TRUE(log->has("Debug RelayBearerLogger: persist cache skip (unchanged sk-aaaa…1111)"));
  // Searches the whole log for the raw key, so any unmasked logging fails the test.
  EXPECT_EQ(log->joined().find(kKeyA.toStdString()), std::string::npos) << "keys are logged masked only";
}

// When the keychain write fails for user 2, persist swallows the error and changes neither the
// entry nor the owner. The cache still belongs to user 1.
TEST_F(RelayBearerCache, AFailedKeychainWriteKeepsTheOldOwner) {
  signIn("1");
  run(persistRelayBearerCache(*container, kKeyA));
  signIn("2");
  keychain->fail(InMemoryKeychain::Operation::Write);
  run(persistRelayBearerCache(*container, kKeyB));  // does not throw
  EXPECT_EQ(cachedEntry(), kKeyA);
  EXPECT_EQ(owner(), "1");
  // User 2 is not handed user 1's key: resolution goes to the snapshot.
  scriptSnapshots({std::nullopt});
  // The single scripted null snapshot means one fetch and then the missing-key exception.
  EXPECT_THROW(run(resolveRelayBearer(*container)), RelayBearerMissingException);
  EXPECT_EQ(*fetches, 1);
}

// When the owner matches the signed-in user, resolution returns the keychain entry. An empty
// script plus zero fetches prove the snapshot source is never asked.
TEST_F(RelayBearerCache, ResolveReturnsTheOwnersCachedKeyWithoutFetching) {
  signIn("42");
  run(persistRelayBearerCache(*container, kKeyA));
  scriptSnapshots({});
  EXPECT_EQ(run(resolveRelayBearer(*container)), kKeyA);
  EXPECT_EQ(*fetches, 0);
  EXPECT_TRUE(log->has("Debug RelayBearerLogger: resolve: cache hit sk-aaaa…1111"));
}

// A cache owned by user 1 is ignored for user 2. The snapshot's key is returned and persisted,
// replacing both the entry and the owner.
TEST_F(RelayBearerCache, AnotherUsersKeyCountsAsAbsent) {
  signIn("1");
  run(persistRelayBearerCache(*container, kKeyA));
  signIn("2");
  scriptSnapshots({RelayKeySnapshot{kKeyB, 9}});
  EXPECT_EQ(run(resolveRelayBearer(*container)), kKeyB);
  EXPECT_EQ(cachedEntry(), kKeyB);
  EXPECT_EQ(owner(), "2");
  EXPECT_TRUE(log->has("Info RelayBearerLogger: resolve: snapshot ok tokenId=9 sk=sk-bbbb…2222, persisting"));

  // Signed out, nobody's key is used, not even the last one.
  signIn("");
  EXPECT_THROW(run(resolveRelayBearer(*container)), RelayBearerMissingException);
  EXPECT_TRUE(log->has("Warning RelayBearerLogger: resolve: not logged in (empty newApiAuthUserId)"));
  // Signed out, resolution fails before fetching, so the count stays at the single fetch from
  // above.
  EXPECT_EQ(*fetches, 1);
}

// Every snapshot failure (none, no token id, empty key or a throwing fetch) ends in the
// missing-key exception with the standard text and a specific warning. None of them writes the
// cache. A key without a token id is reported like a missing key.
TEST_F(RelayBearerCache, ResolveFailuresLeaveTheCacheAlone) {
  struct Case {
    const char* name;
    std::optional<RelayKeySnapshot> snapshot;
    bool fail;
    std::string warning;
  };
  const Case cases[] = {
      {"no snapshot", std::nullopt, false, "resolve: snapshot has no key (snap=null)"},
      {"no token", RelayKeySnapshot{kKeyB, std::nullopt}, false, "resolve: snapshot has no key (snap=hasKey=false)"},
      {"empty key", RelayKeySnapshot{QString(), 3}, false, "resolve: snapshot has no key (snap=hasKey=false)"},
      {"fetch fails", std::nullopt, true, "resolve: snapshot fetch failed (cache unchanged)"},
  };
  signIn("7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so each row's lines are checked on their own.
    log->lines.clear();
    scriptSnapshots({c.snapshot}, c.fail);
    try {
      run(resolveRelayBearer(*container));
      ADD_FAILURE() << "resolved";
    } catch (const RelayBearerMissingException& e) {
      EXPECT_STREQ(e.what(), RelayBearerMissingException::text());
    }
    EXPECT_TRUE(log->has("Info RelayBearerLogger: resolve: cache miss, fetching primary api key snapshot"));
    EXPECT_TRUE(log->has("Warning RelayBearerLogger: " + c.warning)) << log->joined();
    EXPECT_EQ(cachedEntry(), "");
  }
}

// installRelayBearerCache makes the cache reachable through vexMoraRelayKeyCacheProvider. Its
// normalize matches normalizeRelayBearerSk, and persist writes the same keychain entry and owner
// as persistRelayBearerCache.
TEST_F(RelayBearerCache, TheAccountClientStoresItsKeyThroughTheInstalledCache) {
  installRelayBearerCache(*container);
  auto cache = container->read(vexMoraRelayKeyCacheProvider);
  EXPECT_EQ(cache->normalize("  abc "), "sk-abc");
  signIn("42");
  run(cache->persist(kKeyA.toStdString()));
  EXPECT_EQ(cachedEntry(), kKeyA);
  EXPECT_EQ(owner(), "42");
}

}  // namespace
}  // namespace vexmora::ai_chat::test
