#pragma once
// Values as they cross the connection, result rows, and the stored forms of the program types
// (date-times as ISO-8601 text, booleans as 0/1, durations as whole seconds).
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace vexmora::db {

// NULL, INTEGER, REAL, TEXT, BLOB.
using SqlValue = std::variant<std::monostate, qint64, double, QString, QByteArray>;
using SqlArgs = std::vector<SqlValue>;

inline SqlValue sqlNull() { return SqlValue{}; }
inline bool isSqlNull(const SqlValue& v) { return std::holds_alternative<std::monostate>(v); }

// A write refused before it reached SQLite: a failed integrity check or a value without a
// stored form.
class InvalidDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stored value that does not fit the record it is read into.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of a result; columns are found by name.
class SqlRow {
 public:
  SqlRow(std::shared_ptr<const std::vector<QString>> columns, std::vector<SqlValue> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  const std::vector<QString>& columns() const { return *columns_; }
  const std::vector<SqlValue>& values() const { return values_; }
  // nullptr when the result has no such column.
  const SqlValue* find(const QString& column) const;
  // Throws ReadError when the result has no such column.
  const SqlValue& at(const QString& column) const;

  // Typed reads; NULL gives nullopt, a value of another kind throws ReadError.
  std::optional<qint64> integer(const QString& column) const;
  std::optional<double> real(const QString& column) const;
  std::optional<QString> text(const QString& column) const;

 private:
  std::shared_ptr<const std::vector<QString>> columns_;
  std::vector<SqlValue> values_;
};

// Text for diagnostics and record text forms ("null" for NULL).
QString sqlValueText(const SqlValue& value);

namespace stored {

// UTC values as 2026-03-01T08:15:30.250Z; any other time kind as local wall time with its
// offset, 2026-03-01T16:15:30.250 +08:00. Throws InvalidDataError for an offset that is not
// whole minutes, or an invalid date-time.
QString dateTimeToSql(const QDateTime& value);
// A text ending in an offset is turned into local time; anything else is read as UTC.
// Throws ReadError for a text that is no date-time.
QDateTime dateTimeFromSql(const QString& text);
// Whole milliseconds since 1970-01-01 UTC, rounded down.
qint64 epochMilliseconds(const QDateTime& value);

// Whole seconds, the fraction cut off towards zero.
qint64 durationToSql(std::chrono::microseconds value);
std::chrono::microseconds durationFromSql(qint64 seconds);
// H:MM:SS.micro, the text form of durations and offsets.
QString durationText(std::chrono::microseconds value);

}  // namespace stored
}  // namespace vexmora::db
