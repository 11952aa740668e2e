/*
 * Keeps provider secrets and registered service keys in the OS keychain. Provider secrets are
 * served from a memory map filled by one keychain listing, which also moves prefixed leftovers
 * from the plain preference store. Store and delete edit the map and stamp a change counter before
 * awaiting the keychain, so a fill in progress cannot undo them. The registered list is a JSON
 * array read on each call and rewritten sorted and deduplicated under listLock_.
 */
#include "core/vex_mora/local_proxy/local_proxy_storage.h"

#include <QString>

#include <boost/json.hpp>

#include <algorithm>
#include <exception>
#include <set>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/platform/keychain/keychain.h"
#include "core/preferences/preference_store.h"

namespace vexmora::local_proxy {
namespace {

constexpr char kTag[] = "LocalProxyStorage";

// Gives what() for a std::exception and "unknown error" for anything else.
std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Trims through QString, so Unicode whitespace is removed too; " sk-abc " becomes "sk-abc".
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

QString q(const std::string& text) { return QString::fromStdString(text); }

// Non-string elements become their JSON text, so a number in the list still yields a key.
std::string elementText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return json::write(v);
}

}  // namespace

LocalProxyStorage::LocalProxyStorage(std::shared_ptr<Keychain> keychain, PlainStoreGetter plainStore,
                                     BugReporter reportBug)
    : keychain_(std::move(keychain)), plainStore_(std::move(plainStore)), reportBug_(std::move(reportBug)) {}

LocalProxyStorage::~LocalProxyStorage() = default;

// The whole name is lower-cased after joining, so credential 7 of "Anthropic" and of "anthropic"
// both map to "byok_local_secret_anthropic_7".
std::string LocalProxyStorage::storageKey(std::int64_t credentialId, const std::string& provider) {
  return q(kLocalSecretPrefix + provider + "_" + std::to_string(credentialId)).toLower().toStdString();
}

// A missing or throwing getter gives null, read as nothing to migrate; the getter is asked again
// on the next call.
std::shared_ptr<PreferenceStore> LocalProxyStorage::plainStore() const {
  if (!plainStore_) return nullptr;
  try {
    return plainStore_();
  } catch (...) {
    return nullptr;  // not loaded yet: nothing to move in this call
  }
}

void LocalProxyStorage::report(const char* domain, const char* operation, const std::string& error) const {
  if (reportBug_) reportBug_(domain, operation, error);
}

// If a fill began at count 3 and a store makes it 4, the fill sees 4 > 3 and leaves that key
// alone.
void LocalProxyStorage::noteChange(const std::string& key) { lastChange_[key] = ++changeCount_; }

QCoro::Task<std::optional<std::string>> LocalProxyStorage::getLocalKey(std::int64_t credentialId,
                                                                       std::string provider) {
  auto keep = weak_from_this().lock();
  const std::string key = storageKey(credentialId, provider);
  // A hit answers without touching the keychain; after a failed fill loaded_ stays false, so the
  // next miss tries the fill again.
  if (auto it = cache_.find(key); it != cache_.end()) co_return std::optional<std::string>(it->second);
  if (!loaded_) co_await ensureCacheLoaded();
  if (auto it = cache_.find(key); it != cache_.end()) co_return std::optional<std::string>(it->second);
  co_return std::nullopt;
}

QCoro::Task<void> LocalProxyStorage::ensureCacheLoaded() {
  const std::uint64_t startedAt = changeCount_;
  try {
    std::map<QString, QString> found = co_await keychain_->list(QString::fromLatin1(kLocalSecretPrefix));
    if (auto plain = plainStore()) {
      for (const QString& name : plain->keys()) {
        if (!name.startsWith(QLatin1String(kLocalSecretPrefix))) continue;
        const std::optional<QString> value = plain->getString(name);
        if (!value) continue;
        // A keychain value wins over a plain one; the plain entry is removed after any copy
        // succeeds, and a throw here ends the whole fill.
        if (!found.count(name)) {
          co_await keychain_->write(name, *value);
          found.emplace(name, *value);
        }
        co_await plain->remove(name);
      }
    }
    for (const auto& [name, value] : found) {
      if (value.isEmpty()) continue;
      const std::string key = name.toStdString();
      auto changed = lastChange_.find(key);
      // Keys stored or deleted after the fill began keep their newer in-memory state: a deleted
      // key stays absent, a stored one keeps its new secret.
      if (changed != lastChange_.end() && changed->second > startedAt) continue;
      cache_[key] = value.toStdString();
    }
    // Set only on full success; failures are logged, reported under "localProxy" and swallowed.
    loaded_ = true;
    diag(kTag, "Cache loaded: " + std::to_string(cache_.size()) + " key(s)");
  } catch (...) {
    const std::string error = errorText(std::current_exception());
    diag(kTag, "Failed to load cache: " + error);
    report("localProxy", "_ensureCacheLoaded", error);
  }
}

QCoro::Task<void> LocalProxyStorage::storeLocalKey(std::string secret, std::int64_t credentialId,
                                                   std::string provider) {
  auto keep = weak_from_this().lock();
  const std::string key = storageKey(credentialId, provider);
  // Changed before the await, so lookups during the write already see the new secret; a failed
  // write is reported and the secret lives in memory only.
  cache_[key] = secret;
  noteChange(key);
  diag(kTag, "Stored key for " + provider + " credential " + std::to_string(credentialId) + " (key=" + key + ")");
  try {
    co_await keychain_->write(q(key), q(secret));
  } catch (...) {
    const std::string error = errorText(std::current_exception());
    diag(kTag, "Failed to persist key: " + error);
    report("byok", "storeLocalKey", error);
  }
}

QCoro::Task<void> LocalProxyStorage::deleteLocalKey(std::int64_t credentialId, std::string provider) {
  auto keep = weak_from_this().lock();
  const std::string key = storageKey(credentialId, provider);
  // Erased before the await too; the plain store is also cleared in case the entry was never
  // migrated.
  cache_.erase(key);
  noteChange(key);
  try {
    co_await keychain_->remove(q(key));
    if (auto plain = plainStore()) co_await plain->remove(q(key));
    diag(kTag, "Deleted key for " + provider + " credential " + std::to_string(credentialId));
  } catch (...) {
    const std::string error = errorText(std::current_exception());
    diag(kTag, "Failed to delete key: " + error);
    report("byok", "deleteLocalKey", error);
  }
}

// The one-time move from the plain store is marked done only when a plain store was available;
// exceptions reach the caller.
QCoro::Task<std::optional<std::string>> LocalProxyStorage::readRegisteredEntry() {
  const QString name = QString::fromLatin1(kRegisteredKeyListEntry);
  std::optional<QString> value = co_await keychain_->read(name);
  if (!registeredListMoved_) {
    if (auto plain = plainStore()) {
      if (const std::optional<QString> old = plain->getString(name)) {
        if (!value) {
          co_await keychain_->write(name, *old);
          value = *old;
        }
        co_await plain->remove(name);
      }
      registeredListMoved_ = true;
    }
  }
  if (!value) co_return std::nullopt;
  co_return std::optional<std::string>(value->toStdString());
}

QCoro::Task<std::vector<std::string>> LocalProxyStorage::readRegisteredSkList() {
  std::vector<std::string> keys;
  try {
    const std::optional<std::string> text = co_await readRegisteredEntry();
    // Absent, empty or non-array entries read as the empty list without a report; a parse error is
    // thrown so the handler below reports it.
    if (!text || text->empty()) co_return keys;
    boost::system::error_code ec;
    const boost::json::value decoded = boost::json::parse(*text, ec);
    if (ec) throw std::runtime_error(ec.message());
    if (!decoded.is_array()) co_return keys;
    for (const auto& element : decoded.as_array()) {
      std::string key = elementText(element);
      if (!key.empty()) keys.push_back(std::move(key));
    }
  } catch (...) {
    const std::string error = errorText(std::current_exception());
    diag(kTag, "Failed to read registered VexMora keys: " + error);
    report("localProxy", "_readRegisteredSkList", error);
    // Partial results are discarded, so a failure yields the empty list.
    keys.clear();
  }
  co_return keys;
}

QCoro::Task<void> LocalProxyStorage::writeRegisteredSkList(std::vector<std::string> keys) {
  // Deduplicates and sorts before writing, so ["sk-b", "sk-a", "sk-b"] is stored as ["sk-a",
  // "sk-b"]; a keychain write failure reaches the caller.
  std::vector<QString> unique;
  std::set<QString> seen;
  for (const auto& key : keys) {
    QString k = q(key);
    if (seen.insert(k).second) unique.push_back(std::move(k));
  }
  std::sort(unique.begin(), unique.end());  // QString orders by UTF-16 code units
  boost::json::array list;
  for (const auto& k : unique) list.emplace_back(k.toStdString());
  co_await keychain_->write(QString::fromLatin1(kRegisteredKeyListEntry), q(json::write(list)));
}

QCoro::Task<std::vector<std::string>> LocalProxyStorage::readRegisteredVexMoraKeys() {
  auto keep = weak_from_this().lock();
  co_return co_await readRegisteredSkList();
}

QCoro::Task<int> LocalProxyStorage::registeredVexMoraKeyCount() {
  auto keep = weak_from_this().lock();
  const std::vector<std::string> keys = co_await readRegisteredSkList();
  co_return static_cast<int>(keys.size());
}

QCoro::Task<bool> LocalProxyStorage::isVexMoraKeyRegistered(std::string key) {
  auto keep = weak_from_this().lock();
  // Trimmed like the stored keys, so " sk-abc " matches an entry registered as "sk-abc"; a blank
  // key is never registered.
  const std::string k = trimmed(key);
  if (k.empty()) co_return false;
  const std::vector<std::string> keys = co_await readRegisteredSkList();
  co_return std::find(keys.begin(), keys.end(), k) != keys.end();
}

QCoro::Task<void> LocalProxyStorage::registerVexMoraKey(std::string key) {
  auto keep = weak_from_this().lock();
  const std::string k = trimmed(key);
  if (k.empty()) co_return;
  // The lock makes read, change and write one step, so two concurrent registrations cannot both
  // read the old list and drop each other's key.
  auto guard = co_await listLock_.lock();
  std::vector<std::string> keys = co_await readRegisteredSkList();
  if (std::find(keys.begin(), keys.end(), k) != keys.end()) co_return;
  keys.push_back(k);
  co_await writeRegisteredSkList(std::move(keys));
  diag(kTag, "Registered VexMora key for local proxy (suffix " + maskGatewaySecret(k) + ")");
}

QCoro::Task<void> LocalProxyStorage::unregisterVexMoraKey(std::string key) {
  auto keep = weak_from_this().lock();
  const std::string k = trimmed(key);
  if (k.empty()) co_return;
  auto guard = co_await listLock_.lock();
  std::vector<std::string> keys = co_await readRegisteredSkList();
  // Every copy is removed; the entry is rewritten even when nothing changed.
  keys.erase(std::remove(keys.begin(), keys.end(), k), keys.end());
  co_await writeRegisteredSkList(std::move(keys));
}

// The plain store is read from the container only when first needed; no bug reporter is passed
// here.
const ProviderKey<LocalProxyStorage> localProxyStorageProvider{
    "localProxyStorageProvider", [](StateContainer& c) {
      return std::make_shared<LocalProxyStorage>(c.read(keychainProvider),
                                                 [&c] { return c.read(sharedPreferencesProvider); });
    }};

}  // namespace vexmora::local_proxy
