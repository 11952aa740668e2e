#pragma once
// Db: the app's one SQLite database (db.sqlite in the Library folder), reached only through
// `dbProvider`. One worker thread owns the connection and runs every statement strictly in
// order; callers stay on the main loop and co_await results. The file opens, and is created
// or upgraded to schemaVersion, on the worker when the first statement arrives.
//
//   auto db = container.read(db::dbProvider);               // main thread; opens nothing yet
//   qint64 id = co_await db->localProxyLogEntries().insert(LocalProxyLogEntriesCompanion::insert(ts, m, p, pr, r));
//   const Filter inConversation{"conversation_id = ?", {convId}};
//   const Query q{.where = inConversation, .orderBy = {{"sequence"}}};
//   std::vector<AiChatMessageRow> rows = co_await db->aiChatMessages().select(q);
//   const Filter byId{"id = ?", {convId}};
//   co_await db->aiChatConversations().update(AiChatConversationsCompanion{.updatedAt = now}, byId);
//   co_await db->aiChatMessages().deleteWhere(inConversation);     // returns the rows deleted
//   std::optional<qint64> last = co_await db->aiChatMessages().max("sequence", inConversation);
//   co_await db->transaction([&](DbScope& tx) -> QCoro::Task<void> {
//     co_await tx.aiChatMessages().insert(message);   // use `tx` inside, never `db`: db waits for the transaction
//   });
//   auto watch = db->aiChatMessages().watch(q);  // Watch<Row>: rows(), listen(), first(), next(); see watch.h
//
// Inserts, updates and deletes through table handles tell the watch queries of their table
// (a delete only when it removed rows; inside a transaction at commit). customStatement and
// customSelect take raw SQL with bound arguments and notify nobody. Filter::sql and column
// names are code constants; every outside value goes into the bound arguments.
// GCC 12 pitfalls inside coroutines: a lambda turned into a std::function argument within a
// co_await expression is destroyed twice, and a braced list in a co_await expression may not
// compile ("array used as initializer"). Put such arguments in named locals first.
#include <QCoro/QCoroTask>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/db/busy_retry.h"
#include "core/db/db_core.h"
#include "core/db/schema.h"
#include "core/db/tables.h"
#include "core/db/watch.h"
#include "core/state/state_container.h"

namespace vexmora::db {

class DbScope;

// A condition in SQL with `?` placeholders, e.g. {"user_id = ? AND archived = 0", {userId}}.
struct Filter {
  QString sql{};
  SqlArgs args{};
};

struct OrderTerm {
  QString column{};
  bool descending = false;
};

struct Query {
  std::optional<Filter> where{};
  std::vector<OrderTerm> orderBy{};  // terms in order
  std::optional<qint64> limit{};
};

// A typed handle on one table, bound to a scope (the Db, or a transaction).
template <typename Def>
class Table {
 public:
  using Row = typename Def::Row;
  using Companion = typename Def::Companion;

  explicit Table(DbScope& scope) : scope_(scope) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  static const QString& name() { return Def::info().name; }

  QCoro::Task<std::vector<Row>> select(Query query = {});
  // The one matching row, or none; more than one is a failure.
  QCoro::Task<std::optional<Row>> selectSingle(Query query = {});
  std::shared_ptr<Watch<Row>> watch(Query query = {});
  QCoro::Task<qint64> count(std::optional<Filter> where = std::nullopt);
  // MAX of an integer column; none when no row matches.
  QCoro::Task<std::optional<qint64>> max(QString column, std::optional<Filter> where = std::nullopt);

  // Checks (validateIntegrity), writes the present slots and returns the new row id.
  QCoro::Task<qint64> insert(Companion values);
  // Writes the present slots into the matching rows; returns how many rows matched.
  QCoro::Task<qint64> update(Companion values, Filter where);
  // Return how many rows were deleted.
  QCoro::Task<qint64> deleteWhere(Filter where);
  QCoro::Task<qint64> deleteAll();

 private:
  static QString selectSql(const Query& query, SqlArgs& args);
  static QString column(const QString& name);
  DbScope& scope_;
};

// What statements go through: the Db itself, or the scope a transaction hands its action.
class DbScope {
 public:
  DbScope(const DbScope&) = delete;
  DbScope& operator=(const DbScope&) = delete;
  virtual ~DbScope() = default;

  Table<ProfileEntries>& profileEntries() { return profileEntries_; }
  Table<AppProxyEntries>& appProxyEntries() { return appProxyEntries_; }
  Table<LocalProxyLogEntries>& localProxyLogEntries() { return localProxyLogEntries_; }
  Table<AiChatConversations>& aiChatConversations() { return aiChatConversations_; }
  Table<AiChatMessages>& aiChatMessages() { return aiChatMessages_; }

  // One statement with bound arguments; returns the rows changed.
  QCoro::Task<qint64> customStatement(QString sql, SqlArgs args = {});
  QCoro::Task<std::vector<SqlRow>> customSelect(QString sql, SqlArgs args = {});

  // Runs `action(tx)` inside one transaction: committed when it returns, rolled back and the
  // failure rethrown when it throws. Transactions run one at a time; statements from outside
  // wait until it ends. Inside a transaction, transaction() runs the action in the same one.
  template <typename Action>
  auto transaction(Action action) -> decltype(action(std::declval<DbScope&>()));

  bool inTransaction() const { return transaction_; }

  // Runs `work` on the worker (behind any transaction this scope is not part of).
  template <typename T>
  QCoro::Task<T> run(std::function<T(Connection&)> work) {
    return detail::runJob<T>(core_, transaction_, std::move(work));
  }
  // A change through a table handle: watch queries hear of it now, or at commit.
  void changed(const QString& table) {
    if (transaction_) pending_.insert(table);
    else core_->notify({table});
  }
  const std::shared_ptr<detail::DbCore>& core() const { return core_; }

 protected:
  DbScope(std::shared_ptr<detail::DbCore> core, bool transaction) : core_(std::move(core)), transaction_(transaction) {}

 private:
  std::shared_ptr<detail::DbCore> core_;
  bool transaction_;
  std::set<QString> pending_;
  Table<ProfileEntries> profileEntries_{*this};
  Table<AppProxyEntries> appProxyEntries_{*this};
  Table<LocalProxyLogEntries> localProxyLogEntries_{*this};
  Table<AiChatConversations> aiChatConversations_{*this};
  Table<AiChatMessages> aiChatMessages_{*this};
};

class Db : public DbScope {
 public:
  static constexpr int schemaVersion = schema::kVersion;

  // Opens nothing: the worker opens the file with the first statement.
  explicit Db(DbOptions options = {});
  ~Db() override;

  const MigrationStrategy& migration() const { return core()->migration(); }
};

// The process's one Db, created on first read and never disposed.
inline const ProviderKey<Db> dbProvider{"dbProvider", [](StateContainer&) { return std::make_shared<Db>(); }};

// ---- templates ----

template <typename Def>
QString Table<Def>::column(const QString& name) {
  if (!Def::info().hasColumn(name))
    throw std::invalid_argument("no column " + name.toStdString() + " in " + Def::info().name.toStdString());
  return QLatin1Char('"') + name + QLatin1Char('"');
}

template <typename Def>
QString Table<Def>::selectSql(const Query& query, SqlArgs& args) {
  QString sql = QStringLiteral("SELECT * FROM \"") + name() + QLatin1Char('"');
  if (query.where) {
    sql += QStringLiteral(" WHERE ") + query.where->sql;
    args.insert(args.end(), query.where->args.begin(), query.where->args.end());
  }
  if (!query.orderBy.empty()) {
    sql += QStringLiteral(" ORDER BY ");
    for (size_t i = 0; i < query.orderBy.size(); ++i) {
      if (i) sql += QStringLiteral(", ");
      sql += column(query.orderBy[i].column) + (query.orderBy[i].descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC"));
    }
  }
  if (query.limit) {
    sql += QStringLiteral(" LIMIT ?");
    args.push_back(*query.limit);
  }
  return sql;
}

template <typename Def>
QCoro::Task<std::vector<typename Def::Row>> Table<Def>::select(Query query) {
  SqlArgs args;
  QString sql = selectSql(query, args);
  std::function<std::vector<Row>(Connection&)> work = [sql, args](Connection& c) {
    std::vector<Row> rows;
    for (const auto& r : c.select(sql, args)) rows.push_back(Def::readRow(r));
    return rows;
  };
  co_return co_await scope_.template run<std::vector<Row>>(std::move(work));
}

template <typename Def>
QCoro::Task<std::optional<typename Def::Row>> Table<Def>::selectSingle(Query query) {
  auto rows = co_await select(std::move(query));
  if (rows.size() > 1) throw std::runtime_error("Expected at most one row from " + name().toStdString() + ", got more");
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

template <typename Def>
std::shared_ptr<Watch<typename Def::Row>> Table<Def>::watch(Query query) {
  SqlArgs args;
  QString sql = selectSql(query, args);
  auto watch = std::make_shared<Watch<Row>>(scope_.core(), std::set<QString>{name()}, [sql, args](Connection& c) {
    std::vector<Row> rows;
    for (const auto& r : c.select(sql, args)) rows.push_back(Def::readRow(r));
    return rows;
  });
  scope_.core()->addWatch(watch);
  watch->invalidate();
  return watch;
}

template <typename Def>
QCoro::Task<qint64> Table<Def>::count(std::optional<Filter> where) {
  QString sql = QStringLiteral("SELECT COUNT(*) AS c FROM \"") + name() + QLatin1Char('"');
  SqlArgs args;
  if (where) {
    sql += QStringLiteral(" WHERE ") + where->sql;
    args = where->args;
  }
  std::function<qint64(Connection&)> work = [sql, args](Connection& c) {
    return c.select(sql, args).front().integer(QStringLiteral("c")).value_or(0);
  };
  co_return co_await scope_.template run<qint64>(std::move(work));
}

template <typename Def>
QCoro::Task<std::optional<qint64>> Table<Def>::max(QString columnName, std::optional<Filter> where) {
  QString sql = QStringLiteral("SELECT MAX(") + column(columnName) + QStringLiteral(") AS m FROM \"") + name() +
                QLatin1Char('"');
  SqlArgs args;
  if (where) {
    sql += QStringLiteral(" WHERE ") + where->sql;
    args = where->args;
  }
  std::function<std::optional<qint64>(Connection&)> work = [sql, args](Connection& c) {
    return c.select(sql, args).front().integer(QStringLiteral("m"));
  };
  co_return co_await scope_.template run<std::optional<qint64>>(std::move(work));
}

template <typename Def>
QCoro::Task<qint64> Table<Def>::insert(Companion values) {
  static_assert(!std::is_same_v<Companion, NoCompanion>, "this table is not written");
  validateIntegrity(values, true);
  const ColumnValues columns = Def::toColumns(values);
  QString sql = QStringLiteral("INSERT INTO \"") + name() + QLatin1Char('"');
  SqlArgs args;
  if (columns.empty()) {
    sql += QStringLiteral(" DEFAULT VALUES");
  } else {
    QStringList names, marks;
    for (const auto& [col, value] : columns) {
      names << QLatin1Char('"') + col + QLatin1Char('"');
      marks << QStringLiteral("?");
      args.push_back(value);
    }
    sql += QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
           marks.join(QStringLiteral(", ")) + QLatin1Char(')');
  }
  std::function<qint64(Connection&)> work = [sql, args](Connection& c) {
    c.execute(sql, args);
    return c.lastInsertRowId();
  };
  const qint64 id = co_await scope_.template run<qint64>(std::move(work));
  scope_.changed(name());
  co_return id;
}

template <typename Def>
QCoro::Task<qint64> Table<Def>::update(Companion values, Filter where) {
  static_assert(!std::is_same_v<Companion, NoCompanion>, "this table is not written");
  validateIntegrity(values, false);
  const ColumnValues columns = Def::toColumns(values);
  if (columns.empty()) co_return 0;
  QStringList sets;
  SqlArgs args;
  for (const auto& [col, value] : columns) {
    sets << QLatin1Char('"') + col + QStringLiteral("\" = ?");
    args.push_back(value);
  }
  args.insert(args.end(), where.args.begin(), where.args.end());
  const QString sql = QStringLiteral("UPDATE \"") + name() + QStringLiteral("\" SET ") +
                      sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ") + where.sql;
  std::function<qint64(Connection&)> work = [sql, args](Connection& c) { return c.execute(sql, args); };
  const qint64 changed = co_await scope_.template run<qint64>(std::move(work));
  scope_.changed(name());
  co_return changed;
}

template <typename Def>
QCoro::Task<qint64> Table<Def>::deleteWhere(Filter where) {
  static_assert(!std::is_same_v<Companion, NoCompanion>, "this table is not written");
  const QString sql = QStringLiteral("DELETE FROM \"") + name() + QStringLiteral("\" WHERE ") + where.sql;
  const SqlArgs args = where.args;
  std::function<qint64(Connection&)> work = [sql, args](Connection& c) { return c.execute(sql, args); };
  const qint64 deleted = co_await scope_.template run<qint64>(std::move(work));
  if (deleted > 0) scope_.changed(name());
  co_return deleted;
}

template <typename Def>
QCoro::Task<qint64> Table<Def>::deleteAll() {
  return deleteWhere(Filter{QStringLiteral("1"), {}});
}

template <typename Action>
auto DbScope::transaction(Action action) -> decltype(action(std::declval<DbScope&>())) {
  using TaskType = decltype(action(std::declval<DbScope&>()));
  using T = typename TaskType::value_type;
  if (transaction_) {
    if constexpr (std::is_void_v<T>) {
      co_await action(*this);
      co_return;
    } else {
      co_return co_await action(*this);
    }
  }
  auto gate = co_await core_->transactionGate().lock();
  DbScope tx(core_, true);
  std::optional<detail::Stored<T>> result;
  std::exception_ptr failure;
  try {
    co_await tx.customStatement(QStringLiteral("BEGIN"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await action(tx);
        result.emplace();
      } else {
        result.emplace(co_await action(tx));
      }
      co_await tx.customStatement(QStringLiteral("COMMIT"));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        co_await tx.customStatement(QStringLiteral("ROLLBACK"));
      } catch (...) {
      }
    }
  }
  gate.release();
  if (failure) std::rethrow_exception(failure);
  core_->notify(tx.pending_);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace vexmora::db
