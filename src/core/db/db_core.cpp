/*
 * Runs the database's SQL on one worker thread. Connection turns SQL text and bound SqlArgs into
 * SQLite statements and rows. DbCore queues jobs under a mutex, starts the worker with the first
 * job, and hands each completion back to the creating thread through context_. The worker opens
 * db.sqlite and brings it to schema::kVersion before running a job: a failure to open fails every
 * later job, while a failed upgrade fails only the current one.
 */
#include "core/db/db_core.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>

#include "core/db/watch.h"
#include "core/directories/app_directories.h"

namespace vexmora::db {

// ---- Connection ----

SQLite::Database& Connection::database() {
  // A connection built from a failure has no database pointer, so every statement ends here by
  // rethrowing the stored failure.
  if (failure_) std::rethrow_exception(failure_);
  return *database_;
}

namespace {

std::string utf8(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void bindAll(SQLite::Statement& statement, const SqlArgs& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so argument 0 fills the first `?`.
    const int index = static_cast<int>(i) + 1;
    const SqlValue& v = args[i];
    if (isSqlNull(v)) statement.bind(index);
    else if (auto n = std::get_if<qint64>(&v)) statement.bind(index, static_cast<int64_t>(*n));
    else if (auto d = std::get_if<double>(&v)) statement.bind(index, *d);
    else if (auto s = std::get_if<QString>(&v)) statement.bind(index, utf8(*s));
    else {
      // Whatever is not null, integer, real or text is read as a blob; std::get throws if the
      // value holds any other alternative.
      const auto& blob = std::get<QByteArray>(v);
      statement.bind(index, blob.constData(), static_cast<int>(blob.size()));
    }
  }
}

}  // namespace

std::vector<SqlRow> Connection::select(const QString& sql, const SqlArgs& args) {
  SQLite::Statement statement(database(), utf8(sql));
  bindAll(statement, args);
  // Column names are read once and shared by every row of the result, not copied into each row.
  auto names = std::make_shared<std::vector<QString>>();
  const int count = statement.getColumnCount();
  for (int i = 0; i < count; ++i) names->push_back(QString::fromUtf8(statement.getColumnName(i)));
  std::shared_ptr<const std::vector<QString>> columns = names;
  std::vector<SqlRow> rows;
  while (statement.executeStep()) {
    std::vector<SqlValue> values;
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const SQLite::Column column = statement.getColumn(i);
      switch (column.getType()) {
        case SQLITE_INTEGER: values.emplace_back(static_cast<qint64>(column.getInt64())); break;
        case SQLITE_FLOAT: values.emplace_back(column.getDouble()); break;
        case SQLITE_TEXT: values.emplace_back(QString::fromUtf8(column.getText(), column.getBytes())); break;
        case SQLITE_BLOB:
          values.emplace_back(QByteArray(static_cast<const char*>(column.getBlob()), column.getBytes()));
          break;
        default: values.emplace_back(std::monostate{}); break;
      }
    }
    rows.emplace_back(columns, std::move(values));
  }
  return rows;
}

qint64 Connection::execute(const QString& sql, const SqlArgs& args) {
  SQLite::Statement statement(database(), utf8(sql));
  bindAll(statement, args);
  // Steps through any rows the statement yields and discards them, so the statement runs to
  // completion before the change count is read.
  while (statement.executeStep()) {
  }
  // sqlite3_changes counts the most recent completed INSERT, UPDATE or DELETE on the connection,
  // so a statement such as BEGIN still reports the earlier statement's count.
  return sqlite3_changes(database().getHandle());
}

qint64 Connection::lastInsertRowId() { return database().getLastInsertRowid(); }

int Connection::userVersion() {
  auto rows = select(QStringLiteral("PRAGMA user_version;"));
  // An empty result or a NULL value reads as version 0, which bringToCurrentVersion treats as a
  // new file.
  return rows.empty() ? 0 : static_cast<int>(rows.front().integer(rows.front().columns().front()).value_or(0));
}

void Connection::setUserVersion(int version) {
  // PRAGMA takes no bound arguments; the number is ours.
  execute(QStringLiteral("PRAGMA user_version = %1;").arg(version));
}

bool Connection::tableExists(const QString& table) {
  return !select(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?"), {table}).empty();
}

bool Connection::columnExists(const QString& table, const QString& column) {
  // Each row of table_info describes one column, and the match is an exact comparison on its
  // "name" field.
  for (const auto& row : select(QStringLiteral("PRAGMA table_info(") + table + QStringLiteral(");")))
    if (row.text(QStringLiteral("name")) == column) return true;
  return false;
}

// ---- DbCore ----

namespace detail {

DbCore::DbCore(DbOptions options) : options_(std::move(options)), migration_(options_.migration.value_or(appMigration())) {
  if (!options_.databaseDirectory) options_.databaseDirectory = [] { return AppDirectories::getDatabaseDirectory(); };
  if (!options_.temporaryDirectory)
    options_.temporaryDirectory = [] { return QStandardPaths::writableLocation(QStandardPaths::TempLocation); };
}

DbCore::~DbCore() { shutdown(); }

void DbCore::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // stopping_ lets the worker leave once the queue is empty, and stopped_ makes later post calls
    // fail at once.
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DbCore::post(std::function<void(Connection&)> work, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      queue_.push_back(Job{std::move(work), std::move(done)});
      // The worker thread starts with the first job, so building a DbCore opens nothing.
      if (!worker_.joinable()) worker_ = std::thread([this] { workerLoop(); });
      wake_.notify_one();
      return;
    }
  }
  // After shutdown, the job runs on the calling thread against a connection that throws, and done
  // runs immediately rather than through the event loop.
  Connection closed(std::make_exception_ptr(std::runtime_error("The database is closed")));
  work(closed);
  done();
}

namespace {

// Brings the file to the current version inside one transaction with the version write, so a
// failed step leaves the file, and its version, as they were.
void bringToCurrentVersion(Connection& c, const MigrationStrategy& migration) {
  const int version = c.userVersion();
  if (version == schema::kVersion) return;
  c.execute(QStringLiteral("BEGIN"));
  try {
    // Version 0 means a new file, so onCreate builds it. Any other version that differs from
    // kVersion goes to onUpgrade with the old and current numbers.
    if (version == 0) migration.onCreate(c);
    else migration.onUpgrade(c, version, schema::kVersion);
    c.setUserVersion(schema::kVersion);
    c.execute(QStringLiteral("COMMIT"));
  } catch (...) {
    try {
      c.execute(QStringLiteral("ROLLBACK"));
    } catch (...) {
    }
    // Rethrown so the current job fails with this error; current stays false, so the next job
    // tries again.
    throw;
  }
}

}  // namespace

void DbCore::workerLoop() {
  std::unique_ptr<SQLite::Database> database;
  std::exception_ptr openFailure;  // of the folders or the file: final for the process
  bool current = false;            // the file is at the current version
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping, and everything queued has run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!database && !openFailure) {
      try {
        const QString tempDir = options_.temporaryDirectory();
        if (tempDir.isEmpty()) throw std::runtime_error("Unable to get temporary directory");
        static std::once_flag tempDirSet;
        // sqlite3_temp_directory is process-wide, so it is set only once; a later core's temporary
        // folder is ignored.
        std::call_once(tempDirSet, [&] { sqlite3_temp_directory = sqlite3_mprintf("%s", utf8(tempDir).c_str()); });
        const QString dir = options_.databaseDirectory();
        if (dir.isEmpty()) throw std::runtime_error("Unable to get library directory");
        // The Library folder always exists where this app came from; the Linux data folder may not yet.
        QDir().mkpath(dir);
        database = std::make_unique<SQLite::Database>(utf8(QDir(dir).filePath(QStringLiteral("db.sqlite"))),
                                                      SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      } catch (...) {
        openFailure = std::current_exception();
      }
    }
    std::exception_ptr failure = openFailure;
    if (!failure && !current) {
      // A failed creation or upgrade fails this statement; the next one tries again.
      try {
        Connection c(*database);
        bringToCurrentVersion(c, migration_);
        current = true;
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      Connection failed(failure);
      // The job still runs against a connection that throws this failure on every statement, so
      // the caller receives it as the job's error.
      job.work(failed);
    } else {
      Connection c(*database);
      job.work(c);
    }
    // done is queued to context_, so it runs on the thread that created the core, in job order,
    // while the worker moves on.
    QMetaObject::invokeMethod(&context_, std::move(job.done), Qt::QueuedConnection);
  }
}

void DbCore::addWatch(const std::shared_ptr<WatchBase>& watch) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [](const auto& w) { return w.expired(); }),
                 watches_.end());
  watches_.push_back(watch);
}

void DbCore::notify(const std::set<QString>& tables) {
  // An empty set, as after a transaction that wrote nothing through table handles, notifies
  // nobody.
  if (tables.empty()) return;
  std::vector<std::shared_ptr<WatchBase>> affected;
  for (const auto& weak : watches_) {
    auto watch = weak.lock();
    if (!watch) continue;
    for (const auto& t : watch->tables())
      if (tables.count(t)) {
        affected.push_back(watch);
        break;
      }
  }
  // Watches are collected first and invalidated afterwards, through strong references, so watches_
  // is not being iterated while invalidate runs.
  for (const auto& watch : affected) watch->invalidate();
}

}  // namespace detail
}  // namespace vexmora::db
