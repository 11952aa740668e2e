#pragma once
// Shared state around the console client, all of it in the state container:
//
//   auto repo = co_await container.read(vexMoraConsoleRepositoryProvider)->repository();
//   auto snapshot = co_await container.read(vexMoraPrimaryApiKeySnapshotProvider)->value();
//   bumpVexMoraAccountRefreshTick(container);          // account data reloads
//   container.read(vexMoraConsolePrefsProvider)->getLogsPageSize();
//   VexMoraListLoadErrorPresentation::fromFailure(translations, error);
//
// "Watching" an entry is connecting to its changed() signal (or the container's providerUpdated
// for the counters and the busy flag) and reading it again.
// The primary key goes to the gateway through ByokGatewayPort::registerServiceKey and to the
// chat's relay-key cache through VexMoraRelayKeyCache; both are installed by the libraries that
// own them (tests install fakes).
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "features/vex_mora/data/vex_mora_console_repository.h"

namespace vexmora {

class PreferenceStore;
class Translations;

// Test seams of the repository the provider builds.
struct VexMoraConsoleRepositoryOptions {
  VexMoraConsoleRepository::Wait wait;  // empty: the real pause
  VexMoraBugReporter reportBug;         // empty: crash reporting
};
extern const ProviderKey<VexMoraConsoleRepositoryOptions> vexMoraConsoleRepositoryOptionsProvider;

// The value of vexMoraConsoleRepositoryProvider: a repository over the current service client
// and text table; a new client or a new display language gives a new repository.
class VexMoraConsoleRepositorySource : public QObject {
  Q_OBJECT
 public:
  explicit VexMoraConsoleRepositorySource(StateContainer& container);
  // Throws what building the client or the text table throws.
  QCoro::Task<std::shared_ptr<VexMoraConsoleRepository>> repository();

 Q_SIGNALS:
  // The next repository() will be a new repository.
  void changed();

 private:
  void connectInputs();
  StateContainer* container_;
  std::shared_ptr<VexMoraConsoleRepository> current_;
  std::weak_ptr<const Translations> builtWith_;
  bool connected_ = false;
};
extern const ProviderKey<VexMoraConsoleRepositorySource> vexMoraConsoleRepositoryProvider;

// The chat's relay-key cache (its normalisation and its write of the relay key).
class VexMoraRelayKeyCache {
 public:
  virtual ~VexMoraRelayKeyCache() = default;
  // normalizeRelayBearerSk: trimmed; the service-key prefix in front unless present in any case.
  virtual std::string normalize(const std::string& key) const = 0;
  // persistRelayBearerCacheFromRef.
  virtual QCoro::Task<void> persist(std::string key) = 0;
};
// No default: the chat library installs it.
extern const ProviderKey<VexMoraRelayKeyCache> vexMoraRelayKeyCacheProvider;

struct VexMoraPrimaryApiKeySnapshot {
  std::optional<std::string> key;  // normalised service key
  std::optional<std::int64_t> tokenId;
  bool hasKey() const { return tokenId.has_value() && key.has_value() && !key->empty(); }
  bool operator==(const VexMoraPrimaryApiKeySnapshot&) const = default;
};

// The user's primary key: none while nobody is signed in, the empty snapshot without keys.
// Rebuilt (fetched again) after a change of the signed-in user, either refresh counter or the
// repository; one fetch is shared by every caller.
class VexMoraPrimaryApiKeySnapshotSource : public QObject {
  Q_OBJECT
 public:
  explicit VexMoraPrimaryApiKeySnapshotSource(StateContainer& container);
  // Throws the errors of the console client (the keys page shows them).
  QCoro::Task<std::optional<VexMoraPrimaryApiKeySnapshot>> value();
  void invalidate();

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<std::optional<VexMoraPrimaryApiKeySnapshot>> build(StateContainer* container);
  StateContainer* container_;
  SharedTask<std::optional<VexMoraPrimaryApiKeySnapshot>> task_;
};
extern const ProviderKey<VexMoraPrimaryApiKeySnapshotSource> vexMoraPrimaryApiKeySnapshotProvider;

// Counters that only grow; bumping one asks its watchers to reload.
extern const ProviderKey<qint64> vexMoraAccountRefreshTickProvider;
extern const ProviderKey<qint64> vexMoraMyKeysToolingRefreshTickProvider;
void bumpVexMoraAccountRefreshTick(StateContainer& container);
void bumpVexMoraMyKeysToolingRefreshTick(StateContainer& container);
// The keys page is creating or regenerating a key.
extern const ProviderKey<bool> vexMoraApiKeyRowBusyProvider;

// The usage logs console's view settings.
class VexMoraConsolePrefs {
 public:
  explicit VexMoraConsolePrefs(std::shared_ptr<PreferenceStore> store) : store_(std::move(store)) {}

  static constexpr const char* kLogsPageSizeKey = "vex_mora_logs_page_size";
  static constexpr const char* kLogsCompactKey = "vex_mora_logs_compact";
  static constexpr const char* kLogsColumnsKey = "logs-table-columns-user";

  // 10, 20, 50 or 100; anything else stored reads as 10.
  int getLogsPageSize() const;
  QCoro::Task<void> setLogsPageSize(int size) const;
  bool getLogsCompact() const;
  QCoro::Task<void> setLogsCompact(bool compact) const;
  // Column key -> whether its value is the JSON value true; none when absent or unreadable.
  std::optional<std::map<std::string, bool>> readJsonBoolMap() const;
  QCoro::Task<void> writeJsonBoolMap(std::map<std::string, bool> map) const;

 private:
  std::shared_ptr<PreferenceStore> store_;
};
extern const ProviderKey<VexMoraConsolePrefs> vexMoraConsolePrefsProvider;

// The card a list shows when it failed to load.
struct VexMoraListLoadErrorPresentation {
  QString title;
  QString hint;
  static VexMoraListLoadErrorPresentation fromFailure(const Translations& translations, const std::exception_ptr& error);
  bool operator==(const VexMoraListLoadErrorPresentation&) const = default;
};

}  // namespace vexmora
