#pragma once
// A database in a fresh temporary folder, and a second, plain SQLite connection to the same
// file for building fixtures and looking at what the app wrote.
#include <QDir>
#include <QTemporaryDir>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db/db.h"

#include <QCoro/QCoroTask>

namespace vexmora::db::test {

class TempDatabase {
 public:
  DbOptions options() const {
    const QString dir = dir_.path();
    return DbOptions{[dir] { return dir; }, [dir] { return dir; }, std::nullopt};
  }
  std::unique_ptr<Db> open() const { return std::make_unique<Db>(options()); }
  std::string file() const { return QDir(dir_.path()).filePath("db.sqlite").toStdString(); }
  bool exists() const { return QFile::exists(QString::fromStdString(file())); }
  SQLite::Database raw() const { return SQLite::Database(file(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }

 private:
  QTemporaryDir dir_;
};

inline std::vector<std::string> columnsOf(SQLite::Database& raw, const std::string& table) {
  std::vector<std::string> names;
  SQLite::Statement q(raw, "PRAGMA table_info(\"" + table + "\")");
  while (q.executeStep()) names.push_back(q.getColumn("name").getString());
  return names;
}

inline int userVersion(SQLite::Database& raw) { return raw.execAndGet("PRAGMA user_version").getInt(); }

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<detail::Stored<T>>& result, std::exception_ptr& failure) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      result.emplace();
    } else {
      result.emplace(co_await task);
    }
  } catch (...) {
    failure = std::current_exception();
  }
}

// Like test::run, but a failing task rethrows here (QCoro's waitFor never returns for one).
template <typename T>
T await(QCoro::Task<T>&& task) {
  std::optional<detail::Stored<T>> result;
  std::exception_ptr failure;
  QCoro::waitFor(capture<T>(std::move(task), result, failure));
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline QDateTime utc(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toUTC(); }

}  // namespace vexmora::db::test
