#pragma once
// LocalProxyStorage: the gateway's secrets on this device, in the OS keychain.
//  - device secrets: the upstream key of each provider credential, entry
//    "byok_local_secret_<provider>_<id>" (lower-cased). Read from the keychain once per process,
//    then answered from memory; store and delete change the memory copy before any await.
//  - registered service keys: entry "vexmora_proxy_registered_sk_list", a JSON array of texts,
//    read afresh every time; register and unregister run one at a time.
// Entries that older builds left in the plain preference store are moved into the keychain on
// first access. Diagnostics ("[LocalProxyStorage] ...") name entries, never secrets.
//
//   auto storage = container.read(localProxyStorageProvider);
//   co_await storage->storeLocalKey(secret, 12, "openai");
//   std::optional<std::string> s = co_await storage->getLocalKey(12, "OpenAI");  // same entry
//   co_await storage->registerVexMoraKey(" sk-abc ");   // stored trimmed
//
// Keep it in a shared_ptr: running operations hold it alive.
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "core/vex_mora/local_proxy/local_proxy_services.h"

namespace vexmora {
class Keychain;
class PreferenceStore;
}  // namespace vexmora

namespace vexmora::local_proxy {

inline constexpr char kLocalSecretPrefix[] = "byok_local_secret_";
inline constexpr char kRegisteredKeyListEntry[] = "vexmora_proxy_registered_sk_list";

class LocalProxyStorage : public LocalProxyKeyStore, public std::enable_shared_from_this<LocalProxyStorage> {
 public:
  // The plain store of older builds, asked for when first needed; none (or a throwing getter)
  // means there is nothing to move.
  using PlainStoreGetter = std::function<std::shared_ptr<PreferenceStore>()>;

  explicit LocalProxyStorage(std::shared_ptr<Keychain> keychain, PlainStoreGetter plainStore = {},
                             BugReporter reportBug = {});
  ~LocalProxyStorage() override;

  // Failures are reported here with domain "localProxy" or "byok" and the operation's label.
  void setBugReporter(BugReporter reportBug) { reportBug_ = std::move(reportBug); }

  // "byok_local_secret_" + provider + "_" + id, lower-cased as a whole.
  static std::string storageKey(std::int64_t credentialId, const std::string& provider);

  QCoro::Task<std::optional<std::string>> getLocalKey(std::int64_t credentialId, std::string provider) override;
  // Never fails: a secret that could not be persisted still serves this process.
  QCoro::Task<void> storeLocalKey(std::string secret, std::int64_t credentialId, std::string provider);
  // Never fails.
  QCoro::Task<void> deleteLocalKey(std::int64_t credentialId, std::string provider);

  // Never fails: an unreadable or corrupt entry reads as the empty list.
  QCoro::Task<std::vector<std::string>> readRegisteredVexMoraKeys();
  QCoro::Task<int> registeredVexMoraKeyCount() override;
  QCoro::Task<bool> isVexMoraKeyRegistered(std::string key) override;
  // Both pass a failure to write the entry on to the caller.
  QCoro::Task<void> registerVexMoraKey(std::string key);
  QCoro::Task<void> unregisterVexMoraKey(std::string key);

 private:
  QCoro::Task<void> ensureCacheLoaded();
  QCoro::Task<std::vector<std::string>> readRegisteredSkList();
  QCoro::Task<void> writeRegisteredSkList(std::vector<std::string> keys);
  QCoro::Task<std::optional<std::string>> readRegisteredEntry();
  std::shared_ptr<PreferenceStore> plainStore() const;
  void report(const char* domain, const char* operation, const std::string& error) const;
  void noteChange(const std::string& storageKey);

  std::shared_ptr<Keychain> keychain_;
  PlainStoreGetter plainStore_;
  BugReporter reportBug_;
  std::map<std::string, std::string> cache_;
  bool loaded_ = false;
  bool registeredListMoved_ = false;
  // Store and delete during a cache fill win over what the fill read from the keychain.
  std::uint64_t changeCount_ = 0;
  std::map<std::string, std::uint64_t> lastChange_;
  AsyncMutex listLock_;
};

// The process's storage, on keychainProvider; the plain store is sharedPreferencesProvider's.
extern const ProviderKey<LocalProxyStorage> localProxyStorageProvider;

}  // namespace vexmora::local_proxy
