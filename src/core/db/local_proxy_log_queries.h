#pragma once
// The gateway log's four operations on local_proxy_log_entries. The log store calls
// insertLocalProxyLog, then trimLocalProxyLogs, for each exchange; the table keeps the newest
// kLocalProxyLogRetention rows, and the watch shows at most that many, newest first.
#include <QCoro/QCoroTask>

#include <memory>

#include "core/db/db.h"

namespace vexmora::db {

inline constexpr qint64 kLocalProxyLogRetention = 3000;

// Checks and inserts one row through the table handle (notifies the watch); returns its id.
QCoro::Task<qint64> insertLocalProxyLog(Db& db, LocalProxyLogEntriesCompanion entry);
// Keeps the newest rows by timestamp text, then id; a raw statement, so it notifies nobody.
QCoro::Task<void> trimLocalProxyLogs(Db& db);
// Every column, newest timestamp first, at most kLocalProxyLogRetention rows.
std::shared_ptr<Watch<LocalProxyLogEntryRow>> watchLocalProxyLogs(Db& db);
// Deletes every row through the table handle (notifies when rows were removed).
QCoro::Task<void> clearLocalProxyLogs(Db& db);

}  // namespace vexmora::db
