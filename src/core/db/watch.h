#pragma once
// Watch<Row>: a query that runs at once and again after every change through a table handle to
// a table it reads, delivering each result on the main loop. A failed run is delivered as an
// error; the watch stays open. It lives as long as someone holds its shared_ptr.
//
//   auto watch = db.localProxyLogEntries().watch({.orderBy = {{"timestamp", true}}});
//   watch->listen(this, [](const std::vector<LocalProxyLogEntryRow>& rows) { ... });
//   auto rows = co_await watch->first();   // current result (waits for the first run)
//   auto next = co_await watch->next();    // the result after the next change
#include <QObject>
#include <QString>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/db/db_core.h"

namespace vexmora::db {

class WatchSignals : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  // A fresh result is in rows().
  void rowsChanged();
  // A run failed; error() holds the failure.
  void failed(const QString& message);
  // After either of the two above.
  void delivered();
};

class WatchBase : public std::enable_shared_from_this<WatchBase> {
 public:
  WatchBase(std::weak_ptr<detail::DbCore> core, std::set<QString> tables)
      : core_(std::move(core)), tables_(std::move(tables)) {}
  virtual ~WatchBase() = default;
  WatchBase(const WatchBase&) = delete;
  WatchBase& operator=(const WatchBase&) = delete;

  const std::set<QString>& tables() const { return tables_; }
  WatchSignals* signals() { return &signals_; }
  // Results and failures delivered so far.
  quint64 deliveries() const { return deliveries_; }
  std::exception_ptr error() const { return error_; }

  // Runs the query again; a change during a run makes one more run after it.
  void invalidate() {
    if (running_) {
      dirty_ = true;
      return;
    }
    loop(shared_from_this());
  }

 protected:
  virtual QCoro::Task<void> runOnce(std::shared_ptr<detail::DbCore> core) = 0;

  void deliverFailure(std::exception_ptr failure) {
    error_ = failure;
    ++deliveries_;
    QString message;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = QString::fromUtf8(e.what());
    } catch (...) {
      message = QStringLiteral("unknown failure");
    }
    Q_EMIT signals_.failed(message);
    Q_EMIT signals_.delivered();
  }
  void deliverRows() {
    error_ = nullptr;
    ++deliveries_;
    Q_EMIT signals_.rowsChanged();
    Q_EMIT signals_.delivered();
  }

 private:
  static QCoro::Task<void> loop(std::shared_ptr<WatchBase> self) {
    self->running_ = true;
    do {
      self->dirty_ = false;
      auto core = self->core_.lock();
      if (!core) break;
      co_await self->runOnce(std::move(core));
    } while (self->dirty_);
    self->running_ = false;
  }

  std::weak_ptr<detail::DbCore> core_;
  std::set<QString> tables_;
  WatchSignals signals_;
  bool running_ = false;
  bool dirty_ = false;
  quint64 deliveries_ = 0;
  std::exception_ptr error_;
};

template <typename Row>
class Watch : public WatchBase {
 public:
  using Query = std::function<std::vector<Row>(Connection&)>;
  Watch(std::weak_ptr<detail::DbCore> core, std::set<QString> tables, Query query)
      : WatchBase(std::move(core), std::move(tables)), query_(std::move(query)) {}

  bool hasRows() const { return rows_.has_value(); }
  // The latest result (empty before the first run has delivered).
  const std::vector<Row>& rows() const {
    static const std::vector<Row> none;
    return rows_ ? *rows_ : none;
  }

  // Calls onRows with the current result when there is one, then after every delivery, until
  // `context` goes away or the returned connection is disconnected.
  QMetaObject::Connection listen(QObject* context, std::function<void(const std::vector<Row>&)> onRows,
                                 std::function<void(const QString&)> onError = {}) {
    if (rows_) onRows(*rows_);
    if (onError) QObject::connect(signals(), &WatchSignals::failed, context, onError);
    return QObject::connect(signals(), &WatchSignals::rowsChanged, context,
                            [this, onRows = std::move(onRows)] { onRows(*rows_); });
  }

  // The result delivered after this call; throws the failure of a failed run.
  QCoro::Task<std::vector<Row>> next() {
    auto self = std::static_pointer_cast<Watch>(shared_from_this());
    const quint64 seen = deliveries();
    while (deliveries() == seen) co_await qCoro(signals(), &WatchSignals::delivered);
    if (error()) std::rethrow_exception(error());
    std::vector<Row> copy = *rows_;  // QCoro 0.8 moves from an lvalue given to co_return
    co_return copy;
  }

  // The current result, or the first one to come.
  QCoro::Task<std::vector<Row>> first() {
    auto self = std::static_pointer_cast<Watch>(shared_from_this());
    if (deliveries() == 0) co_await qCoro(signals(), &WatchSignals::delivered);
    if (error()) std::rethrow_exception(error());
    std::vector<Row> copy = *rows_;
    co_return copy;
  }

 protected:
  QCoro::Task<void> runOnce(std::shared_ptr<detail::DbCore> core) override {
    try {
      auto rows = co_await detail::runJob<std::vector<Row>>(std::move(core), false, query_);
      rows_ = std::move(rows);
    } catch (...) {
      deliverFailure(std::current_exception());
      co_return;
    }
    deliverRows();
  }

 private:
  Query query_;
  std::optional<std::vector<Row>> rows_;
};

}  // namespace vexmora::db
