#pragma once
// Connection: the one SQLite connection as the database worker sees it. Only code that runs
// on the worker (jobs, the creation and upgrade callbacks) touches it. Every statement takes
// its arguments bound; nothing is spliced into SQL text.
#include <QString>

#include <exception>
#include <vector>

#include "core/db/sql_value.h"

namespace SQLite {
class Database;
}

namespace vexmora::db {

class Connection {
 public:
  // A connection whose opening failed: every statement throws `failure`.
  explicit Connection(std::exception_ptr failure) : failure_(std::move(failure)) {}
  explicit Connection(SQLite::Database& database) : database_(&database) {}

  std::vector<SqlRow> select(const QString& sql, const SqlArgs& args = {});
  // Runs one statement; returns the rows changed (meaningful for INSERT, UPDATE, DELETE).
  qint64 execute(const QString& sql, const SqlArgs& args = {});
  qint64 lastInsertRowId();

  int userVersion();
  void setUserVersion(int version);
  bool tableExists(const QString& table);
  // PRAGMA table_info with the table name as given.
  bool columnExists(const QString& table, const QString& column);

 private:
  SQLite::Database& database();
  SQLite::Database* database_ = nullptr;
  std::exception_ptr failure_;
};

}  // namespace vexmora::db
