#pragma once
// The relay bearer: the user's own service key that every chat, image and video request sends as
// "Authorization: Bearer sk-...". Written, tested and masked here; cached in the keychain entry
// "secure_new_api_bearer_token" together with the id of the user it belongs to, so that a key is
// never handed to another account (a cached key whose owner is not the signed-in user counts as
// absent); fetched through the primary-key snapshot when no usable copy is cached.
//
//   QString key = co_await resolveRelayBearer(container);   // throws RelayBearerMissingException
//   co_await persistRelayBearerCache(container, key);        // only complete keys are stored
//   installRelayBearerCache(container);  // at start-up: the account client stores fetched keys here
#include <QString>
#include <QtGlobal>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/preferences/preferences.h"
#include "core/state/state_container.h"

namespace vexmora::ai_chat {

inline constexpr char kRelayBearerPrefix[] = "sk-";

// Trimmed; the prefix put in front unless the text starts with it in any case; "" stays "".
QString normalizeRelayBearerSk(const QString& key);
// The normalised key starts with the lower-case prefix and at least 16 characters follow it.
bool isCompleteRelayBearerSk(const QString& key);
// "(empty)"; up to 12 characters "sk-a…(12)"; longer "sk-abcd…wxyz".
QString maskRelaySkForLog(const QString& key);

class RelayBearerMissingException : public std::runtime_error {
 public:
  RelayBearerMissingException();
  static const char* text() { return "No API token cached. Open My Keys to refresh your key, then try again."; }
};

// The account client's answer for the signed-in user's first API key.
struct RelayKeySnapshot {
  std::optional<QString> key;
  std::optional<qint64> tokenId;
  bool hasKey() const { return tokenId.has_value() && key && !key->isEmpty(); }
  bool operator==(const RelayKeySnapshot&) const = default;
};

// Where resolution looks when nothing usable is cached: by default the account client's
// primary-key snapshot (vexMoraPrimaryApiKeySnapshotProvider); tests replace the fetch.
class RelayKeySnapshotSource {
 public:
  using Fetch = std::function<QCoro::Task<std::optional<RelayKeySnapshot>>()>;
  explicit RelayKeySnapshotSource(StateContainer& container) : container_(&container) {}
  void setFetch(Fetch fetch) { fetch_ = std::move(fetch); }
  QCoro::Task<std::optional<RelayKeySnapshot>> fetch();

 private:
  StateContainer* container_;
  Fetch fetch_;
};
extern const ProviderKey<RelayKeySnapshotSource> relayKeySnapshotSourceProvider;

// Plain preference "new_api_bearer_token_user_id": the user id the cached key was stored for.
extern const ProviderKey<PreferencesNotifier<QString>> relayBearerCacheOwnerProvider;

// Stores `key` in the notifier when it is complete and differs from `current`; never throws
// (keychain failures are logged by the notifier).
QCoro::Task<void> persistRelayBearerCacheValue(std::shared_ptr<SecureStringPreferenceNotifier> notifier,
                                               QString current, QString key);
// The same for the signed-in user, recording that user as the key's owner. Needs a signed-in user.
QCoro::Task<void> persistRelayBearerCache(StateContainer& container, QString key);
// For callers inside providers (the primary-key snapshot); identical to persistRelayBearerCache.
QCoro::Task<void> persistRelayBearerCacheFromRef(StateContainer& container, QString key);

// The cached key of the signed-in user, else the snapshot's key (then cached).
QCoro::Task<QString> resolveRelayBearer(StateContainer& container);

// Puts this cache behind the account client's vexMoraRelayKeyCacheProvider (its primary-key
// snapshot normalises and stores the key through it).
void installRelayBearerCache(StateContainer& container);

}  // namespace vexmora::ai_chat
