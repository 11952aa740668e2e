/*
 * Keeps the gateway's exchange log in the database and mirrors it in memory. init binds the store
 * once: it saves the Db and runs bind() as one shared task, so concurrent init calls wait on the
 * same result. bind() opens a watch on the log query; each delivery replaces entries_ with the
 * converted rows and emits entriesChanged. Writes go to the database through addEntry (insert,
 * then trim) and clear, and reach entries_ only through the watch. add wraps addEntry for callers
 * that cannot await, turning failures into diagnostics.
 */
#include "core/vex_mora/local_proxy/local_proxy_log_store.h"

#include <QString>

#include <exception>

#include "core/db/db.h"
#include "core/db/local_proxy_log_queries.h"
#include "core/diagnostics/diagnostics.h"

namespace vexmora::local_proxy {
namespace {

constexpr char kTag[] = "LocalProxyLogStore";

// Rethrows the captured exception to read its message; an exception not derived from
// std::exception gives a fixed text.
std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Converts the database's QString optionals to the entry's std::string ones, keeping absence as
// absence.
std::optional<std::string> text(const std::optional<QString>& v) {
  if (!v) return std::nullopt;
  return v->toStdString();
}

std::optional<QString> text(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return QString::fromStdString(*v);
}

// Widens an optional integer to the qint64 the database columns take; an absent value stays
// absent.
template <typename T>
std::optional<qint64> wide(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<qint64>(*v);
}

// The five required columns go through insert(); the optional ones are set afterwards, each absent
// value left absent.
db::LocalProxyLogEntriesCompanion toInsert(const LocalProxyLogEntry& e) {
  auto c = db::LocalProxyLogEntriesCompanion::insert(e.timestamp, QString::fromStdString(e.method),
                                                     QString::fromStdString(e.path), QString::fromStdString(e.provider),
                                                     QString::fromStdString(e.routeId));
  c.model = text(e.model);
  c.statusCode = wide(e.statusCode);
  c.latencyMs = wide(e.latencyMs);
  c.error = text(e.error);
  c.promptTokens = wide(e.promptTokens);
  c.completionTokens = wide(e.completionTokens);
  c.requestBody = text(e.requestBody);
  c.responseBody = text(e.responseBody);
  return c;
}

}  // namespace

LocalProxyLogEntry localProxyLogEntryFromDb(const db::LocalProxyLogEntryRow& row) {
  LocalProxyLogEntry e;
  e.timestamp = row.timestamp;
  e.method = row.method.toStdString();
  e.path = row.path.toStdString();
  e.provider = row.provider.toStdString();
  e.routeId = row.routeId.toStdString();
  e.model = text(row.model);
  // The status code is narrowed to int only when present; latency and token counts are copied as
  // they are.
  if (row.statusCode) e.statusCode = static_cast<int>(*row.statusCode);
  e.latencyMs = row.latencyMs;
  e.error = text(row.error);
  e.promptTokens = row.promptTokens;
  e.completionTokens = row.completionTokens;
  e.requestBody = text(row.requestBody);
  e.responseBody = text(row.responseBody);
  return e;
}

LocalProxyLogStore::LocalProxyLogStore() = default;

// Disconnecting on destruction keeps the watch from calling onRows on a destroyed store.
LocalProxyLogStore::~LocalProxyLogStore() { dispose(); }

QCoro::Task<void> LocalProxyLogStore::init(std::shared_ptr<db::Db> db) {
  // Once bound, every later init returns at once; a different Db is only reported and never
  // replaces db_.
  if (bound_) {
    if (db.get() != db_.get()) diag(kTag, "init ignored: already bound to an existing Db instance");
    co_return;
  }
  // Only the first caller starts the bind; callers arriving while it runs skip this and await the
  // same pendingBind_.
  if (!initialising_) {
    initialising_ = true;
    db_ = std::move(db);
    auto task = bind();
    pendingBind_ = SharedTask<void>::start(std::move(task));
  }
  // A local copy is awaited, so a later init that replaces pendingBind_ after a failure does not
  // affect this wait.
  const SharedTask<void> pending = pendingBind_;
  co_await pending.wait();
}

QCoro::Task<void> LocalProxyLogStore::bind() {
  try {
    // Throwing here still reaches the catch below, which clears initialising_ so a later init can
    // try again.
    if (!db_) throw LocalProxyLogStoreStateError("LocalProxyLogStore.init(db) must be called before use");
    // Any earlier subscription and watch are dropped before the new watch is made, so rows arrive
    // from one watch only.
    QObject::disconnect(subscription_);
    watch_.reset();
    watch_ = db::watchLocalProxyLogs(*db_);
    auto onError = [](const QString& message) { diag(kTag, "watch failed: " + message.toStdString()); };
    subscription_ = watch_->listen(
        this, [this](const std::vector<db::LocalProxyLogEntryRow>& rows) { onRows(rows); }, onError);
    bound_ = true;
  } catch (...) {
    // Clearing the flag before rethrowing lets the next init start a fresh bind instead of waiting
    // on the failed one.
    initialising_ = false;
    throw;
  }
  initialising_ = false;
  co_return;
}

// Each delivery is a full snapshot: entries_ is rebuilt from all rows and replaced in one
// assignment, so listeners never see a partial list.
void LocalProxyLogStore::onRows(const std::vector<db::LocalProxyLogEntryRow>& rows) {
  std::vector<LocalProxyLogEntry> next;
  next.reserve(rows.size());
  for (const auto& row : rows) next.push_back(localProxyLogEntryFromDb(row));
  entries_ = std::move(next);
  Q_EMIT entriesChanged();
}

QCoro::Task<void> LocalProxyLogStore::addEntry(LocalProxyLogEntry entry) {
  // Throws when unbound. The Db pointer is copied so the database stays alive across both awaits.
  if (!bound_) throw LocalProxyLogStoreStateError("LocalProxyLogStore.init(db) must be called before add()");
  std::shared_ptr<db::Db> db = db_;
  // Inserting before trimming lets the new row count among the rows the trim keeps.
  co_await db::insertLocalProxyLog(*db, toInsert(entry));
  co_await db::trimLocalProxyLogs(*db);
}

void LocalProxyLogStore::add(LocalProxyLogEntry entry) {
  // The wrapper awaits addEntry and catches everything, so an unbound store or a database failure
  // becomes a diagnostic and never reaches the server.
  [](QCoro::Task<void> task) -> QCoro::Task<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      diag(kTag, "add failed: " + errorText(std::current_exception()));
    }
  }(addEntry(std::move(entry)));
}

QCoro::Task<void> LocalProxyLogStore::clear() {
  if (!bound_) throw LocalProxyLogStoreStateError("LocalProxyLogStore.init(db) must be called before clear()");
  std::shared_ptr<db::Db> db = db_;
  co_await db::clearLocalProxyLogs(*db);
}

// bound_ stays true, so a later init returns without opening a new watch.
void LocalProxyLogStore::dispose() {
  QObject::disconnect(subscription_);
  watch_.reset();
}

// Creating the store starts init with the container's Db and turns any failure into a diagnostic;
// the store is returned before the bind finishes.
const ProviderKey<LocalProxyLogStore> localProxyLogStoreProvider{
    "localProxyLogStoreProvider", [](StateContainer& c) {
      auto store = std::make_shared<LocalProxyLogStore>();
      [](QCoro::Task<void> task) -> QCoro::Task<void> {
        try {
          co_await std::move(task);
        } catch (...) {
          diag(kTag, "init failed: " + errorText(std::current_exception()));
        }
      }(store->init(c.read(db::dbProvider)));
      return store;
    }};

// Reading the provider may already have started a bind; this init either joins it or returns at
// once if bound, then waits for completion.
QCoro::Task<void> initLocalProxyLogStore(StateContainer& container) {
  auto store = container.read(localProxyLogStoreProvider);
  auto db = container.read(db::dbProvider);
  co_await store->init(std::move(db));
}

}  // namespace vexmora::local_proxy
