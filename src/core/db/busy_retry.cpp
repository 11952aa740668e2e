/*
 * Tells whether a failure came from SQLite finding the file busy by matching its text form;
 * runWithSqliteBusyRetry retries only failures that match and passes on all others.
 */
#include "core/db/busy_retry.h"

#include <SQLiteCpp/Exception.h>

#include <QString>

namespace vexmora::db {

namespace {

QString failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SQLite::Exception& e) {
    // Carries SQLite's result code as well as its message.
    return QStringLiteral("SqliteException(%1): %2").arg(e.getErrorCode()).arg(QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    // A thrown value that is not a std::exception gives empty text, which matches no marker, so it
    // is never retried.
    return {};
  }
}

}  // namespace

bool isSqliteBusyFailure(const std::exception_ptr& failure) {
  if (!failure) return false;
  const QString text = failureText(failure).toLower();
  return text.contains(QLatin1String("database is locked")) || text.contains(QLatin1String("sqlite_busy")) ||
         text.contains(QLatin1String("sqliteexception(5)"));
}

}  // namespace vexmora::db
