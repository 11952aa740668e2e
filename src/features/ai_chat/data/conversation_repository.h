#pragma once
// ConversationRepository: the only reader and writer of the two chat tables. It caches nothing:
// every read goes to the database, and the watches run again after every change of their table.
//
//   ConversationRepository repo(container.read(db::dbProvider));
//   auto conv = co_await repo.createConversation(userId, title, modelId, channelLabel);
//   AppendMessageOptions options{.images = images};
//   auto msg = co_await repo.appendMessage(conv.id, text, "user", 0, options);
//   auto watch = repo.watchMessages(conv.id);
//   watch->listen(this, [](const std::vector<AiChatMessage>& messages) { ... });
#include <QObject>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/db/db.h"
#include "features/ai_chat/data/conversation_records.h"

namespace vexmora::ai_chat {

// A database watch whose rows are handed out as records.
template <typename Row, typename Record>
class RecordWatch {
 public:
  using Records = std::vector<Record>;
  using Mapper = Record (*)(const Row&);

  RecordWatch(std::shared_ptr<db::Watch<Row>> watch, Mapper map) : watch_(std::move(watch)), map_(map) {}

  db::WatchSignals* signals() const { return watch_->signals(); }
  bool hasValue() const { return watch_->hasRows(); }
  // The latest result (empty before the first run).
  Records value() const { return mapRows(watch_->rows(), map_); }

  // Calls onValue with the current result when there is one, then with every new one.
  QMetaObject::Connection listen(QObject* context, std::function<void(const Records&)> onValue,
                                 std::function<void(const QString&)> onError = {}) {
    Mapper map = map_;
    return watch_->listen(
        context, [map, onValue = std::move(onValue)](const std::vector<Row>& rows) { onValue(mapRows(rows, map)); },
        std::move(onError));
  }

  // The current result, or the first to come; throws the failure of a failed run.
  QCoro::Task<Records> first() const {
    auto watch = watch_;
    const Mapper map = map_;
    if (watch->deliveries() == 0) co_await qCoro(watch->signals(), &db::WatchSignals::delivered);
    if (watch->error()) std::rethrow_exception(watch->error());
    Records records = mapRows(watch->rows(), map);
    co_return records;
  }

  // The result delivered after this call.
  QCoro::Task<Records> next() const {
    auto watch = watch_;
    const Mapper map = map_;
    const quint64 seen = watch->deliveries();
    while (watch->deliveries() == seen) co_await qCoro(watch->signals(), &db::WatchSignals::delivered);
    if (watch->error()) std::rethrow_exception(watch->error());
    Records records = mapRows(watch->rows(), map);
    co_return records;
  }

 private:
  static Records mapRows(const std::vector<Row>& rows, Mapper map) {
    Records out;
    out.reserve(rows.size());
    for (const Row& row : rows) out.push_back(map(row));
    return out;
  }

  std::shared_ptr<db::Watch<Row>> watch_;
  Mapper map_;
};

using MessagesWatch = RecordWatch<db::AiChatMessageRow, AiChatMessage>;
using ConversationsWatch = RecordWatch<db::AiChatConversationRow, AiChatConversation>;

struct AppendMessageOptions {
  std::optional<QString> reasoning = std::nullopt;
  std::optional<QString> modelId = std::nullopt;
  QStringList images = {};
  std::vector<AiChatMessageTextFile> textFiles = {};
  QStringList outputImages = {};
  bool isError = false;
  std::optional<QString> errorKind = std::nullopt;
};

// Each present value is written; an absent one leaves its column alone.
struct UpdateMessageOptions {
  std::optional<qint64> reasoningDurationMs = std::nullopt;
  std::optional<QString> modelId = std::nullopt;
  std::optional<qint64> responseDurationMs = std::nullopt;
  std::optional<QDateTime> completedAt = std::nullopt;
  std::optional<QStringList> outputImages = std::nullopt;
  std::optional<bool> isError = std::nullopt;
  std::optional<QString> errorKind = std::nullopt;
};

inline constexpr qint64 kConversationListLimit = 200;

class ConversationRepository {
 public:
  explicit ConversationRepository(std::shared_ptr<db::Db> db) : db_(std::move(db)) {}

  // The highest sequence of the conversation's messages, -1 when it has none.
  QCoro::Task<qint64> maxSequence(QString conversationId) const;
  // Inserts the message and touches its conversation in one transaction, again while SQLite
  // reports the file busy. `wait` replaces the pause between those runs (tests).
  QCoro::Task<AiChatMessage> appendMessage(QString conversationId, QString content, QString role, qint64 sequence,
                                           AppendMessageOptions options = {}, db::BusyRetryWait wait = {}) const;
  // Content always; reasoning only when a reasoning or a kind is given; the conversation is not touched.
  QCoro::Task<void> updateMessage(QString messageId, QString content, std::optional<QString> reasoning = std::nullopt,
                                  UpdateMessageOptions options = {}, db::BusyRetryWait wait = {}) const;
  // Deletes the messages after `sequence` and touches the conversation, in one transaction.
  QCoro::Task<void> truncateAfter(QString conversationId, qint64 sequence) const;

  QCoro::Task<AiChatConversation> createConversation(QString userId, QString title,
                                                     std::optional<QString> modelId = std::nullopt,
                                                     std::optional<QString> channelLabel = std::nullopt) const;
  QCoro::Task<void> updateConversationModel(QString conversationId, std::optional<QString> channelLabel,
                                            std::optional<QString> modelId) const;
  QCoro::Task<void> updateConversationTitle(QString conversationId, QString title) const;
  QCoro::Task<std::optional<AiChatConversation>> findConversation(QString conversationId) const;
  QCoro::Task<void> touch(QString conversationId) const;
  QCoro::Task<void> setPinned(QString conversationId, bool pinned) const;
  // The messages first, then the row: the table's cascade is not enforced.
  QCoro::Task<void> deleteConversation(QString conversationId) const;
  // Every user's conversations and messages, archived ones included.
  QCoro::Task<void> deleteAllConversations() const;

  // Ordered by sequence.
  std::shared_ptr<MessagesWatch> watchMessages(const QString& conversationId) const;
  // Not archived; pinned first, then the most recently updated; at most 200.
  std::shared_ptr<ConversationsWatch> watchConversations(const QString& userId) const;

  const std::shared_ptr<db::Db>& database() const { return db_; }

 private:
  std::shared_ptr<db::Db> db_;
};

// A new random version-4 UUID in the 36-character form.
QString newChatId();

}  // namespace vexmora::ai_chat
