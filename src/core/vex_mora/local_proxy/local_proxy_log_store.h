#pragma once
// LocalProxyLogStore: the gateway's exchange log on the app's database. Bound once per process
// to the database (start-up step "local proxy log store"); it writes through the gateway log
// queries and mirrors the newest 3000 rows, newest first, into `entries()`, telling listeners
// through entriesChanged() after each complete replacement.
//
//   co_await initLocalProxyLogStore(container);               // start-up
//   auto logs = container.read(localProxyLogStoreProvider);   // binds too (not awaited)
//   server.setLogStore(logs);                                 // add() never raises to the server
//   co_await logs->addEntry(entry);  co_await logs->clear();  // raise LocalProxyLogStoreStateError when unbound
#include <QObject>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "core/vex_mora/local_proxy/local_proxy_services.h"

namespace vexmora::db {
class Db;
struct LocalProxyLogEntryRow;
template <typename Row>
class Watch;
}  // namespace vexmora::db

namespace vexmora::local_proxy {

class LocalProxyLogStoreStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The thirteen columns of a row, one to one; the row id is not kept.
LocalProxyLogEntry localProxyLogEntryFromDb(const db::LocalProxyLogEntryRow& row);

class LocalProxyLogStore : public QObject, public LocalProxyLogSink {
  Q_OBJECT
 public:
  LocalProxyLogStore();
  ~LocalProxyLogStore() override;

  // Binds once; another database afterwards is ignored with a diagnostic. Concurrent calls
  // share one bind, whose failure reaches each of them; a failed bind can be tried again.
  QCoro::Task<void> init(std::shared_ptr<db::Db> db);
  bool isBound() const { return bound_; }

  // Inserts the entry, then trims the table to the newest rows. The row reaches entries()
  // through the watch.
  QCoro::Task<void> addEntry(LocalProxyLogEntry entry);
  // The server's hand-off: not awaited, failures end in a diagnostic.
  void add(LocalProxyLogEntry entry) override;
  QCoro::Task<void> clear();

  // A copy, newest first.
  std::vector<LocalProxyLogEntry> entries() const { return entries_; }

  static std::optional<std::string> clipBody(const std::string& text) { return clipLogBody(text); }

  // Ends the watch; the store stays bound to nothing new.
  void dispose();

 Q_SIGNALS:
  void entriesChanged();

 private:
  QCoro::Task<void> bind();
  void onRows(const std::vector<db::LocalProxyLogEntryRow>& rows);

  std::vector<LocalProxyLogEntry> entries_;
  std::shared_ptr<db::Db> db_;
  bool bound_ = false;
  bool initialising_ = false;
  SharedTask<void> pendingBind_;
  std::shared_ptr<db::Watch<db::LocalProxyLogEntryRow>> watch_;
  QMetaObject::Connection subscription_;
};

// The process's store; its creation starts the bind to dbProvider's database (not awaited).
extern const ProviderKey<LocalProxyLogStore> localProxyLogStoreProvider;

// The start-up step: binds the process's store to the app's database and waits for it.
QCoro::Task<void> initLocalProxyLogStore(StateContainer& container);

}  // namespace vexmora::local_proxy
