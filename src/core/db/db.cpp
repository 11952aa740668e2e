/*
 * Builds the Db on a fresh DbCore as a scope outside any transaction, and shuts the worker down
 * when the Db is destroyed. Raw SQL goes straight through run, so it notifies no watch queries.
 */
#include "core/db/db.h"

namespace vexmora::db {

Db::Db(DbOptions options) : DbScope(std::make_shared<detail::DbCore>(std::move(options)), false) {}

// The worker finishes what is queued before the connection closes.
Db::~Db() { core()->shutdown(); }

QCoro::Task<qint64> DbScope::customStatement(QString sql, SqlArgs args) {
  return run<qint64>([sql = std::move(sql), args = std::move(args)](Connection& c) { return c.execute(sql, args); });
}

QCoro::Task<std::vector<SqlRow>> DbScope::customSelect(QString sql, SqlArgs args) {
  return run<std::vector<SqlRow>>(
      [sql = std::move(sql), args = std::move(args)](Connection& c) { return c.select(sql, args); });
}

}  // namespace vexmora::db
