/*
 * Normalises, checks and masks relay keys, caches a key per signed-in user in a secure preference
 * alongside an owner-id preference, and resolves the key for requests. resolveRelayBearer returns
 * the cached key only when its owner equals the signed-in user id; otherwise it fetches a snapshot
 * through RelayKeySnapshotSource, persists its key and returns it. Each failure path there throws
 * RelayBearerMissingException. ChatRelayKeyCache lets the account client's snapshot code store
 * keys through the same persist path.
 */
#include "features/ai_chat/data/relay_bearer.h"

#include "core/logger/logger.h"
#include "features/vex_mora/data/console_state.h"

namespace vexmora::ai_chat {
namespace {

const logging::Logger& logger() { return logging::Logger::named("RelayBearerLogger"); }

// Log lines in this file show keys only in this masked form.
std::string masked(const QString& key) { return maskRelaySkForLog(key).toStdString(); }

// Trimmed user id; an empty result means no user is signed in.
QString signedInUserId(StateContainer& container) {
  return container.read(Preferences::newApiAuthUserId)->state().trimmed();
}

// Adapter for the account client: normalize and persist go through this file's functions. It keeps
// a raw pointer to the container, which must outlive it.
class ChatRelayKeyCache : public VexMoraRelayKeyCache {
 public:
  explicit ChatRelayKeyCache(StateContainer& container) : container_(&container) {}
  std::string normalize(const std::string& key) const override {
    return normalizeRelayBearerSk(QString::fromStdString(key)).toStdString();
  }
  QCoro::Task<void> persist(std::string key) override {
    co_await persistRelayBearerCacheFromRef(*container_, QString::fromStdString(key));
  }

 private:
  StateContainer* container_;
};

// Default fetch. An absent snapshot stays nullopt; otherwise key and tokenId are copied as they
// are, and whether they are usable is decided later by hasKey.
QCoro::Task<std::optional<RelayKeySnapshot>> serviceSnapshot(StateContainer* container) {
  auto source = container->read(vexMoraPrimaryApiKeySnapshotProvider);
  const std::optional<VexMoraPrimaryApiKeySnapshot> snapshot = co_await source->value();
  std::optional<RelayKeySnapshot> out;
  if (snapshot) {
    out = RelayKeySnapshot{};
    if (snapshot->key) out->key = QString::fromStdString(*snapshot->key);
    out->tokenId = snapshot->tokenId;
  }
  co_return out;
}

}  // namespace

// Examples: " abc " gives "sk-abc", "SK-abc" stays "SK-abc", and "" stays "".
QString normalizeRelayBearerSk(const QString& key) {
  const QString t = key.trimmed();
  if (t.isEmpty()) return t;
  if (t.startsWith(QLatin1String(kRelayBearerPrefix), Qt::CaseInsensitive)) return t;
  return QLatin1String(kRelayBearerPrefix) + t;
}

// The prefix test after normalising is case-sensitive, so "SK-…" fails. mid(3) drops the
// three-character prefix: "sk-" followed by 16 characters passes, while 15 fails.
bool isCompleteRelayBearerSk(const QString& key) {
  const QString n = normalizeRelayBearerSk(key);
  if (!n.startsWith(QLatin1String(kRelayBearerPrefix))) return false;
  return n.mid(3).trimmed().size() >= 16;
}

// Example: "abc" normalises to "sk-abc" (6 characters) and prints "sk-a…(6)". Longer keys keep
// their first 7 and last 4 characters.
QString maskRelaySkForLog(const QString& key) {
  const QString n = normalizeRelayBearerSk(key);
  const qsizetype size = n.size();
  if (size == 0) return QStringLiteral("(empty)");
  if (size <= 12) return n.left(4) + QStringLiteral("…(") + QString::number(size) + QLatin1Char(')');
  return n.left(7) + QStringLiteral("…") + n.right(4);
}

RelayBearerMissingException::RelayBearerMissingException() : std::runtime_error(text()) {}

// A test fetch set with setFetch replaces the default snapshot read.
QCoro::Task<std::optional<RelayKeySnapshot>> RelayKeySnapshotSource::fetch() {
  if (!fetch_) co_return co_await serviceSnapshot(container_);
  auto task = fetch_();
  co_return co_await std::move(task);
}

const ProviderKey<RelayKeySnapshotSource> relayKeySnapshotSourceProvider{
    "relayKeySnapshotSourceProvider", [](StateContainer& c) { return std::make_shared<RelayKeySnapshotSource>(c); }};

// Replaces the container's relay key cache with the adapter above, bound to this container.
void installRelayBearerCache(StateContainer& container) {
  container.set<VexMoraRelayKeyCache>(vexMoraRelayKeyCacheProvider, std::make_shared<ChatRelayKeyCache>(container));
}

const ProviderKey<PreferencesNotifier<QString>> relayBearerCacheOwnerProvider =
    PreferencesNotifier<QString>::create(QStringLiteral("new_api_bearer_token_user_id"), QString());

// Order matters: incomplete keys are skipped first, then a key equal to current after normalising;
// only then is the normalised key written.
QCoro::Task<void> persistRelayBearerCacheValue(std::shared_ptr<SecureStringPreferenceNotifier> notifier,
                                               QString current, QString key) {
  const QString k = normalizeRelayBearerSk(key);
  if (!isCompleteRelayBearerSk(k)) {
    logger().warning("persist cache skip (incomplete token " + masked(k) + ")");
    co_return;
  }
  const QString c = normalizeRelayBearerSk(current);
  if (c == k) {
    logger().debug("persist cache skip (unchanged " + masked(c) + ")");
    co_return;
  }
  logger().info("persist cache sk=" + masked(k) + " (was " + masked(c) + ")");
  co_await notifier->update(k);
}

// Without a signed-in user nothing is stored.
QCoro::Task<void> persistRelayBearerCache(StateContainer& container, QString key) {
  const QString userId = signedInUserId(container);
  if (userId.isEmpty()) {
    logger().warning("persist cache skip (not logged in, " + masked(key) + ")");
    co_return;
  }
  auto notifier = container.read(Preferences::newApiBearerToken);
  auto owner = container.read(relayBearerCacheOwnerProvider);
  // The stored value is read only after loading, so the comparison is never against an unloaded
  // state.
  co_await notifier->waitUntilLoaded();
  // Another user's key is no current value: the same text is stored again under the new owner.
  const QString current = owner->state() == userId ? notifier->state() : QString();
  co_await persistRelayBearerCacheValue(notifier, current, key);
  // The owner is written only once the key is in place: a failed key write leaves the old owner,
  // so the old key stays unusable for this user.
  const QString k = normalizeRelayBearerSk(key);
  // The owner is updated only when the stored key now equals k and the owner differs. A skipped or
  // failed write therefore leaves the owner unchanged.
  if (isCompleteRelayBearerSk(k) && normalizeRelayBearerSk(notifier->state()) == k && owner->state() != userId)
    co_await owner->update(userId);
}

QCoro::Task<void> persistRelayBearerCacheFromRef(StateContainer& container, QString key) {
  co_await persistRelayBearerCache(container, std::move(key));
}

// Resolution order: a cached key owned by the signed-in user, then a snapshot fetch, then the
// exception.
QCoro::Task<QString> resolveRelayBearer(StateContainer& container) {
  auto notifier = container.read(Preferences::newApiBearerToken);
  co_await notifier->waitUntilLoaded();
  const QString userId = signedInUserId(container);
  const QString cached = normalizeRelayBearerSk(notifier->state());
  if (!cached.isEmpty()) {
    // A cached key whose owner differs, or with nobody signed in, counts as absent and falls
    // through to the fetch.
    if (!userId.isEmpty() && container.read(relayBearerCacheOwnerProvider)->state() == userId) {
      logger().debug("resolve: cache hit " + masked(cached));
      co_return cached;
    }
    logger().debug("resolve: cached key is not the signed-in user's, ignored");
  }
  logger().info("resolve: cache miss, fetching primary api key snapshot");
  if (userId.isEmpty()) {
    logger().warning("resolve: not logged in (empty newApiAuthUserId)");
    throw RelayBearerMissingException();
  }
  std::optional<RelayKeySnapshot> snapshot;
  std::optional<std::string> fetchError;
  // Any exception from the fetch is caught and turned into RelayBearerMissingException without
  // touching the cache.
  try {
    auto source = container.read(relayKeySnapshotSourceProvider);
    snapshot = co_await source->fetch();
  } catch (const std::exception& e) {
    fetchError = e.what();
  } catch (...) {
    fetchError = "unknown error";
  }
  if (fetchError) {
    logger().warning("resolve: snapshot fetch failed (cache unchanged)", fetchError);
    throw RelayBearerMissingException();
  }
  // hasKey requires a tokenId, so reading *tokenId in the log line is defined. The key is returned
  // as fetched even if persisting skips it as incomplete.
  if (snapshot && snapshot->hasKey()) {
    const QString key = *snapshot->key;
    logger().info("resolve: snapshot ok tokenId=" + std::to_string(*snapshot->tokenId) + " sk=" + masked(key) +
                  ", persisting");
    co_await persistRelayBearerCache(container, key);
    co_return key;
  }
  // Logs "null" for no snapshot, else e.g. "hasKey=false".
  const std::string snap = !snapshot ? "null" : std::string("hasKey=") + (snapshot->hasKey() ? "true" : "false");
  logger().warning("resolve: snapshot has no key (snap=" + snap + ")");
  throw RelayBearerMissingException();
}

}  // namespace vexmora::ai_chat
