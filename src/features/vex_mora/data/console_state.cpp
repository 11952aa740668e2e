/*
 * Builds and caches the console repository and the user's primary service key in the state
 * container, and also holds the logs view settings and the list-load error card. The repository
 * source keeps the repository it built and reuses it only while the service client and the
 * translation table are the same objects; a change signal from either input drops it and emits
 * changed(). The snapshot source shares one fetch among all callers and drops it when the
 * signed-in user id, either refresh counter or the repository source changes. A fetched key is
 * handed to the gateway and the relay-key cache without waiting for either.
 */
#include "features/vex_mora/data/console_state.h"

#include <QPointer>

#include <boost/json.hpp>

#include "core/http_client/dio_exception.h"
#include "core/json/json_writer.h"
#include "core/localization/locale_preferences.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/byok/byok_gateway_port.h"
#include "features/vex_mora/data/auth_session_manager.h"
#include "features/vex_mora/data/new_api_dio.h"

namespace vexmora {
namespace {

// Hand-offs of the snapshot run on their own; their failures never touch the snapshot.
QCoro::Task<void> detached(QCoro::Task<void> task) {
  // Every exception is swallowed here, so a failed gateway registration or relay-key write can
  // never reach the snapshot that started it.
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

// The port and the key are taken by value, so both live in this coroutine's frame after build()
// has moved on.
QCoro::Task<void> registerWithGateway(std::shared_ptr<ByokGatewayPort> port, std::string key) {
  co_await port->registerServiceKey(std::move(key));
}

// The cache and the key are taken by value for the same reason: build() does not wait for this
// write.
QCoro::Task<void> persistRelayKey(std::shared_ptr<VexMoraRelayKeyCache> cache, std::string key) {
  co_await cache->persist(std::move(key));
}

// A new shared value is stored instead of changing the old one in place, so 4 becomes a fresh 5
// and the write goes through the container.
void bump(StateContainer& container, const ProviderKey<qint64>& key) {
  const qint64 next = *container.read(key) + 1;
  container.set(key, std::make_shared<qint64>(next));
}

}  // namespace

const ProviderKey<VexMoraConsoleRepositoryOptions> vexMoraConsoleRepositoryOptionsProvider{
    "vexMoraConsoleRepositoryOptionsProvider",
    [](StateContainer&) { return std::make_shared<VexMoraConsoleRepositoryOptions>(); }};

VexMoraConsoleRepositorySource::VexMoraConsoleRepositorySource(StateContainer& container) : container_(&container) {}

// The connections are made on the first repository() call and only once, so repeated calls do not
// stack duplicate handlers.
void VexMoraConsoleRepositorySource::connectInputs() {
  if (connected_) return;
  connected_ = true;
  // Dropping the cached repository makes the next repository() build a new one, even if the inputs
  // compare equal again afterwards.
  auto drop = [this] {
    current_.reset();
    Q_EMIT changed();
  };
  connect(container_->read(NewApiDioProvider).get(), &NewApiDioSource::changed, this, drop);
  connect(container_->read(translationsProvider).get(), &TranslationsNotifier::translationsChanged, this, drop);
}

QCoro::Task<std::shared_ptr<VexMoraConsoleRepository>> VexMoraConsoleRepositorySource::repository() {
  // The guard is checked only after the await, because the source can be destroyed while the
  // translations load; container_ is copied to a local for the same reason.
  QPointer<VexMoraConsoleRepositorySource> self(this);
  StateContainer* c = container_;
  connectInputs();
  // The client is read before the await, so the comparison and the new repository both use the
  // client that was current when the call began.
  std::shared_ptr<NewApiDio> client = c->read(NewApiDioProvider)->client();
  auto notifier = c->read(translationsProvider);
  std::shared_ptr<const Translations> translations = co_await notifier->ready();
  // Reuse needs the same client object and the same translation object. Because builtWith_ is
  // weak, a translation table that has since been released never matches.
  if (self && self->current_ && self->current_->dio() == client && self->builtWith_.lock() == translations) {
    std::shared_ptr<VexMoraConsoleRepository> same = self->current_;
    co_return same;
  }
  const auto options = c->read(vexMoraConsoleRepositoryOptionsProvider);
  auto built = std::make_shared<VexMoraConsoleRepository>(
      client, VexMoraConsoleApiMessages::fromTranslations(*translations), options->wait, options->reportBug);
  // If the source died during the await, the new repository is still returned to this caller but
  // is not cached.
  if (self) {
    self->current_ = built;
    self->builtWith_ = translations;
  }
  co_return built;
}

const ProviderKey<VexMoraConsoleRepositorySource> vexMoraConsoleRepositoryProvider{
    "vexMoraConsoleRepositoryProvider",
    [](StateContainer& c) { return std::make_shared<VexMoraConsoleRepositorySource>(c); }};

const ProviderKey<VexMoraRelayKeyCache> vexMoraRelayKeyCacheProvider{"vexMoraRelayKeyCacheProvider", nullptr};

VexMoraPrimaryApiKeySnapshotSource::VexMoraPrimaryApiKeySnapshotSource(StateContainer& container)
    : container_(&container) {
  connect(container.read(Preferences::newApiAuthUserId).get(), &PreferencesNotifierBase::stateChanged, this,
          &VexMoraPrimaryApiKeySnapshotSource::invalidate);
  connect(container.notifier(), &StateContainerSignals::providerUpdated, this, [this](const QString& name) {
    if (name.toStdString() == vexMoraAccountRefreshTickProvider.name ||
        name.toStdString() == vexMoraMyKeysToolingRefreshTickProvider.name)
      invalidate();
  });
  connect(container.read(vexMoraConsoleRepositoryProvider).get(), &VexMoraConsoleRepositorySource::changed, this,
          &VexMoraPrimaryApiKeySnapshotSource::invalidate);
}

void VexMoraPrimaryApiKeySnapshotSource::invalidate() {
  task_ = {};
  Q_EMIT changed();
}

QCoro::Task<std::optional<VexMoraPrimaryApiKeySnapshot>> VexMoraPrimaryApiKeySnapshotSource::value() {
  // A fetch starts only when none is held. invalidate() clears it, so the first value() after an
  // invalidation starts the next fetch and every later caller shares it.
  if (!task_.valid()) task_ = SharedTask<std::optional<VexMoraPrimaryApiKeySnapshot>>::start(build(container_));
  // Copying the handle keeps this caller's fetch alive even if invalidate() replaces task_ while
  // it waits.
  const auto task = task_;
  co_return co_await task.wait();
}

QCoro::Task<std::optional<VexMoraPrimaryApiKeySnapshot>> VexMoraPrimaryApiKeySnapshotSource::build(
    StateContainer* c) {
  std::optional<VexMoraPrimaryApiKeySnapshot> none;
  // When nobody is signed in (the id is empty after trimming), the result is no snapshot at all,
  // which is different from the empty snapshot below.
  if (c->read(Preferences::newApiAuthUserId)->state().trimmed().isEmpty()) co_return none;
  auto source = c->read(vexMoraConsoleRepositoryProvider);
  const std::shared_ptr<VexMoraConsoleRepository> repository = co_await source->repository();
  const VexMoraPagedResult<VexMoraTokenRow> page = co_await repository->ListTokens();
  // A user with no tokens gets a snapshot with neither key nor id, so hasKey() is false.
  if (page.items.empty()) co_return VexMoraPrimaryApiKeySnapshot{};
  // Only the first row of the page that ListTokens returns is treated as the primary key.
  const VexMoraTokenRow row = page.items.front();
  const std::string fetched = co_await repository->FetchTokenKey(row.id);
  const auto cache = c->read(vexMoraRelayKeyCacheProvider);
  const std::string key = cache->normalize(fetched);

  // A key that normalises to empty skips both hand-offs, but it is still returned together with
  // the token id, and then hasKey() reads false.
  if (!key.empty()) {
    try {
      detached(registerWithGateway(c->read(byokGatewayPortProvider), key));
    } catch (const std::exception&) {
      // No gateway in this process: nothing to register with.
    }
    // The relay-key cache receives the key even when no gateway could be read above.
    detached(persistRelayKey(cache, key));
  }
  co_return VexMoraPrimaryApiKeySnapshot{key, row.id};
}

const ProviderKey<VexMoraPrimaryApiKeySnapshotSource> vexMoraPrimaryApiKeySnapshotProvider{
    "vexMoraPrimaryApiKeySnapshotProvider",
    [](StateContainer& c) { return std::make_shared<VexMoraPrimaryApiKeySnapshotSource>(c); }, true};

const ProviderKey<qint64> vexMoraAccountRefreshTickProvider{
    "vexMoraAccountRefreshTickProvider", [](StateContainer&) { return std::make_shared<qint64>(0); }, false,
    [](const qint64& v) { return std::to_string(v); }};
const ProviderKey<qint64> vexMoraMyKeysToolingRefreshTickProvider{
    "vexMoraMyKeysToolingRefreshTickProvider", [](StateContainer&) { return std::make_shared<qint64>(0); }, false,
    [](const qint64& v) { return std::to_string(v); }};
const ProviderKey<bool> vexMoraApiKeyRowBusyProvider{
    "vexMoraApiKeyRowBusyProvider", [](StateContainer&) { return std::make_shared<bool>(false); }, false,
    [](const bool& v) { return std::string(v ? "true" : "false"); }};

void bumpVexMoraAccountRefreshTick(StateContainer& container) { bump(container, vexMoraAccountRefreshTickProvider); }
void bumpVexMoraMyKeysToolingRefreshTick(StateContainer& container) {
  bump(container, vexMoraMyKeysToolingRefreshTickProvider);
}

int VexMoraConsolePrefs::getLogsPageSize() const {
  // An absent value reads as 10. A stored 30 matches none of the allowed sizes, so it also reads
  // as 10.
  const qint64 stored = store_->getInt(QString::fromLatin1(kLogsPageSizeKey)).value_or(10);
  for (qint64 allowed : {10, 20, 50, 100})
    if (stored == allowed) return static_cast<int>(stored);
  return 10;
}

QCoro::Task<void> VexMoraConsolePrefs::setLogsPageSize(int size) const {
  // The store pointer is copied into the coroutine frame, so the write does not depend on this
  // prefs object surviving until it resumes.
  auto store = store_;
  co_await store->setInt(QString::fromLatin1(kLogsPageSizeKey), size);
}

bool VexMoraConsolePrefs::getLogsCompact() const {
  return store_->getBool(QString::fromLatin1(kLogsCompactKey)).value_or(false);
}

QCoro::Task<void> VexMoraConsolePrefs::setLogsCompact(bool compact) const {
  auto store = store_;
  co_await store->setBool(QString::fromLatin1(kLogsCompactKey), compact);
}

std::optional<std::map<std::string, bool>> VexMoraConsolePrefs::readJsonBoolMap() const {
  const std::optional<QString> text = store_->getString(QString::fromLatin1(kLogsColumnsKey));
  if (!text || text->isEmpty()) return std::nullopt;
  const std::string utf8 = text->toStdString();
  bool ok = false;
  // A parse failure or a non-object value, such as a JSON array, reads as no map, the same as an
  // absent or empty string.
  const boost::json::value decoded = json::parse(utf8, &ok);
  if (!ok || !decoded.is_object()) return std::nullopt;
  std::map<std::string, bool> map;
  for (const auto& member : decoded.get_object())
    map[std::string(member.key())] = member.value().is_bool() && member.value().get_bool();
  return map;
}

QCoro::Task<void> VexMoraConsolePrefs::writeJsonBoolMap(std::map<std::string, bool> map) const {
  auto store = store_;
  boost::json::object object;
  // std::map iterates in key order, so the columns are written sorted by key whatever order they
  // were set in.
  for (const auto& [key, value] : map) object[key] = value;
  co_await store->setString(QString::fromLatin1(kLogsColumnsKey), QString::fromStdString(json::write(object)));
}

const ProviderKey<VexMoraConsolePrefs> vexMoraConsolePrefsProvider{
    "vexMoraConsolePrefsProvider",
    [](StateContainer& c) { return std::make_shared<VexMoraConsolePrefs>(c.read(sharedPreferencesProvider)); }};

VexMoraListLoadErrorPresentation VexMoraListLoadErrorPresentation::fromFailure(const Translations& translations,
                                                                               const std::exception_ptr& error) {
  const auto table = VexMoraServiceTexts(translations);
  const TranslationGroup& g = table->pages().group("vexMoraAccount").group("byok");
  auto with = [&g](std::string_view hint) { return VexMoraListLoadErrorPresentation{g.text("listLoadTitle"), g.text(hint)}; };
  // Unauthorized errors are checked first, so a lost login gets the auth hint whatever its
  // transport type.
  if (error && NewApiIsUnauthorizedError(error)) return with("listLoadHintAuth");
  // A null error cannot be rethrown, so it goes straight to the unknown hint.
  if (!error) return with("listLoadHintUnknown");
  try {
    std::rethrow_exception(error);
  } catch (const http::DioException& failure) {
    using Type = http::DioExceptionType;
    switch (failure.type()) {
      case Type::connectionTimeout:
      case Type::sendTimeout:
      case Type::receiveTimeout: return with("listLoadHintTimeout");
      case Type::badCertificate: return with("listLoadHintBadCertificate");
      case Type::badResponse: {
        // A bad response without a response object counts as status 0 and falls through to the
        // server hint.
        const int status = failure.response() ? failure.response()->statusCode : 0;
        // For example, 401 and 403 give the auth hint, 429 gives the rate-limit hint, and 500 or
        // any other status gives the server hint.
        if (status == 401 || status == 403) return with("listLoadHintAuth");
        if (status == 429) return with("listLoadHintRateLimit");
        return with("listLoadHintServer");
      }
      case Type::connectionError: return with("listLoadHintConnection");
      case Type::cancel:
      case Type::unknown: return with("listLoadHintUnknown");
    }
  } catch (...) {
  }
  // Reached by errors that are not DioException and by any type the switch does not return for.
  return with("listLoadHintUnknown");
}

}  // namespace vexmora
