/*
 * Gives the gateway log its four operations on local_proxy_log_entries: adding rows, trimming the
 * table to the retention limit, watching recent rows and deleting all rows. Inserts and clears go
 * through the table handle; trimming runs a raw statement.
 */
#include "core/db/local_proxy_log_queries.h"

namespace vexmora::db {

QCoro::Task<qint64> insertLocalProxyLog(Db& db, LocalProxyLogEntriesCompanion entry) {
  co_return co_await db.localProxyLogEntries().insert(std::move(entry));
}

QCoro::Task<void> trimLocalProxyLogs(Db& db) {
  // Built outside the co_await: GCC 12 cannot hold an initializer list across a suspension.
  SqlArgs args{kLocalProxyLogRetention};
  // The subquery keeps the kLocalProxyLogRetention newest ids, with equal timestamps ordered by
  // the higher id, and deletes everything else. For example, 3001 rows lose only the oldest one,
  // and 2999 rows lose nothing.
  co_await db.customStatement(
      QString::fromLatin1("DELETE FROM local_proxy_log_entries WHERE id NOT IN ( SELECT id FROM local_proxy_log_entries "
                          "ORDER BY timestamp DESC, id DESC LIMIT ? )"),
      std::move(args));
}

std::shared_ptr<Watch<LocalProxyLogEntryRow>> watchLocalProxyLogs(Db& db) {
  return db.localProxyLogEntries().watch(
      Query{.where = std::nullopt, .orderBy = {{QStringLiteral("timestamp"), true}}, .limit = kLocalProxyLogRetention});
}

QCoro::Task<void> clearLocalProxyLogs(Db& db) { co_await db.localProxyLogEntries().deleteAll(); }

}  // namespace vexmora::db
