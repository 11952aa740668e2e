#pragma once
// The file format of db.sqlite: the tables at the current version, frozen descriptions of every
// earlier version, and the creation and step-by-step upgrade that bring a file to the current one.
#include <QString>

#include <functional>
#include <vector>

namespace vexmora::db {

class Connection;

struct ColumnDef {
  QString name;
  QString type;         // TEXT or INTEGER
  QString constraints;  // NOT NULL / NULL, DEFAULT, CHECK, key or the column's own constraint text
  QString definition() const;  // "name" TYPE constraints
};

struct TableDef {
  QString name;
  std::vector<ColumnDef> columns;
  QString tableConstraints;  // e.g. PRIMARY KEY ("id"); empty for none
  QString createSql() const;  // CREATE TABLE IF NOT EXISTS ...;
  const ColumnDef& column(const QString& name) const;
};

namespace schema {

inline constexpr int kVersion = 9;

// The tables of the current version, in creation order.
const std::vector<TableDef>& allSchemaEntities();
// The two index statements run after the tables.
const std::vector<QString>& indexStatements();
// The tables of an earlier version (2 ... 9), in table order.
const std::vector<TableDef>& snapshot(int version);

// Runs the one step from `from` (1 ... 8) and returns the new version; any other version
// throws std::invalid_argument "Unknown migration from <n>".
int migrationSteps(int from, Connection& connection);

}  // namespace schema

// What the opening runs, on the worker, inside one transaction with the user-version write.
struct MigrationStrategy {
  std::function<void(Connection&)> onCreate;
  std::function<void(Connection&, int from, int to)> onUpgrade;
};

// Creation of the current tables and indexes; upgrade step by step (runs no step from a newer version).
const MigrationStrategy& appMigration();

}  // namespace vexmora::db
