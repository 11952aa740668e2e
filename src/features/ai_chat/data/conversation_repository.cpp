/*
 * Reads and writes the chat conversation and message tables through the db layer and turns the
 * rows into records with fromRow. Writes that span several statements run inside
 * database->transaction, through free coroutine helpers that take their arguments by value.
 * Message inserts and updates are also retried while SQLite reports the file busy. Appending or
 * truncating messages sets the conversation's updatedAt, which orders the conversation watch, but
 * updateMessage does not. Each method copies db_ into a local before its first co_await, so the
 * suspended coroutine keeps the database alive even if the repository goes away.
 */
#include "features/ai_chat/data/conversation_repository.h"

#include <QUuid>

namespace vexmora::ai_chat {
namespace {

using db::AiChatConversationsCompanion;
using db::AiChatMessagesCompanion;
using db::DbScope;
using db::Filter;

Filter byId(const QString& id) { return Filter{QStringLiteral("id = ?"), {id}}; }
Filter byConversation(const QString& id) { return Filter{QStringLiteral("conversation_id = ?"), {id}}; }

// Takes a DbScope so it can run inside a transaction or straight on the database, as touch does
// with *database. Only updatedAt is set on the companion.
QCoro::Task<void> touchIn(DbScope& scope, QString conversationId, QDateTime at) {
  AiChatConversationsCompanion values;
  values.updatedAt = at;
  Filter where = byId(conversationId);
  co_await scope.aiChatConversations().update(std::move(values), std::move(where));
}

// Plain coroutine functions with by-value parameters: the transaction keeps them alive, and
// no capturing coroutine lambda has to outlive its caller.
QCoro::Task<void> insertAndTouch(DbScope& tx, AiChatMessagesCompanion row, QString conversationId, QDateTime at) {
  // The insert and the timestamp share one transaction, so a failure in either leaves neither
  // applied.
  co_await tx.aiChatMessages().insert(std::move(row));
  co_await touchIn(tx, std::move(conversationId), std::move(at));
}

QCoro::Task<void> deleteAfterAndTouch(DbScope& tx, QString conversationId, qint64 sequence, QDateTime at) {
  // Strictly greater: the message at `sequence` is kept. For example, sequence 3 keeps 0 to 3 and
  // deletes 4 and up.
  Filter where{QStringLiteral("conversation_id = ? AND sequence > ?"), {conversationId, sequence}};
  co_await tx.aiChatMessages().deleteWhere(std::move(where));
  co_await touchIn(tx, std::move(conversationId), std::move(at));
}

QCoro::Task<void> deleteOne(DbScope& tx, QString conversationId) {
  Filter messages = byConversation(conversationId);
  co_await tx.aiChatMessages().deleteWhere(std::move(messages));
  Filter conversation = byId(conversationId);
  co_await tx.aiChatConversations().deleteWhere(std::move(conversation));
}

QCoro::Task<void> deleteEverything(DbScope& tx) {
  co_await tx.aiChatMessages().deleteAll();
  co_await tx.aiChatConversations().deleteAll();
}

// Takes the shared pointer by value so the coroutine frame owns it while suspended. It is a single
// statement with no transaction or busy retry.
QCoro::Task<void> updateConversation(std::shared_ptr<db::Db> database, QString conversationId,
                                     AiChatConversationsCompanion values) {
  Filter where = byId(conversationId);
  co_await database->aiChatConversations().update(std::move(values), std::move(where));
}

}  // namespace

QString newChatId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QCoro::Task<qint64> ConversationRepository::maxSequence(QString conversationId) const {
  auto database = db_;
  std::optional<Filter> where = byConversation(conversationId);
  // MAX over no rows yields an empty optional, mapped to -1, so max + 1 is 0 for an empty
  // conversation.
  const std::optional<qint64> max = co_await database->aiChatMessages().max(QStringLiteral("sequence"), where);
  co_return max.value_or(-1);
}

QCoro::Task<AiChatMessage> ConversationRepository::appendMessage(QString conversationId, QString content,
                                                                 QString role, qint64 sequence,
                                                                 AppendMessageOptions options,
                                                                 db::BusyRetryWait wait) const {
  auto database = db_;
  const QDateTime createdAt = QDateTime::currentDateTime();
  const QString id = newChatId();
  // The merged value is what gets stored, and stripErrorKind recovers the record's reasoning from
  // it below. So " x " becomes "x", and empty reasoning with no kind becomes none, just as fromRow
  // would read the row back.
  const std::optional<QString> reasoning = mergeErrorKind(options.reasoning, options.errorKind);

  AiChatMessagesCompanion row = AiChatMessagesCompanion::insert(id, conversationId, role, createdAt, sequence);
  row.content = content;
  row.reasoning = reasoning;
  row.modelId = options.modelId;
  // Empty attachment lists are written as NULL columns.
  row.imagesJson = encodeStringList(options.images);
  row.textFilesJson = encodeTextFiles(options.textFiles);
  row.outputImagesJson = encodeStringList(options.outputImages);
  row.isError = options.isError;

  // A retry runs the whole transaction again, with the same id and time.
  std::function<QCoro::Task<void>(DbScope&)> action = [row, conversationId, createdAt](DbScope& tx) {
    return insertAndTouch(tx, row, conversationId, createdAt);
  };
  // Wraps the entire transaction, so a busy retry repeats everything from begin to commit rather
  // than a single statement.
  std::function<QCoro::Task<void>()> work = [database, action] { return database->transaction(action); };
  auto task = db::runWithSqliteBusyRetry(work, std::move(wait));
  co_await std::move(task);

  // Built from the inputs rather than read back, so the durations and completedAt stay unset in
  // the returned record.
  AiChatMessage message;
  message.id = id;
  message.role = role;
  message.content = content;
  message.reasoning = stripErrorKind(reasoning);
  message.modelId = options.modelId;
  message.images = options.images;
  message.textFiles = options.textFiles;
  message.outputImages = options.outputImages;
  message.isError = options.isError;
  message.errorKind = options.errorKind;
  message.sequence = sequence;
  message.createdAt = createdAt;
  co_return message;
}

QCoro::Task<void> ConversationRepository::updateMessage(QString messageId, QString content,
                                                        std::optional<QString> reasoning,
                                                        UpdateMessageOptions options, db::BusyRetryWait wait) const {
  auto database = db_;
  AiChatMessagesCompanion values;
  values.content = content;
  // With neither given, the reasoning column is untouched. A kind alone writes only the marker
  // line, dropping any stored reasoning. A reasoning alone clears a stored kind.
  if (reasoning || options.errorKind) values.reasoning = mergeErrorKind(reasoning, options.errorKind);
  if (options.reasoningDurationMs) values.reasoningDurationMs = *options.reasoningDurationMs;
  if (options.modelId) values.modelId = *options.modelId;
  if (options.responseDurationMs) values.responseDurationMs = *options.responseDurationMs;
  if (options.completedAt) values.completedAt = *options.completedAt;
  // An empty list that is given still counts as present and writes NULL.
  if (options.outputImages) values.outputImagesJson = encodeStringList(*options.outputImages);
  if (options.isError) values.isError = *options.isError;

  const Filter where = byId(messageId);
  // One update statement, retried on busy without a transaction; the returned row count is
  // discarded.
  std::function<QCoro::Task<qint64>()> work = [database, values, where] {
    return database->aiChatMessages().update(values, where);
  };
  auto task = db::runWithSqliteBusyRetry(work, std::move(wait));
  co_await std::move(task);
}

// Unlike appendMessage, this runs once without the busy retry.
QCoro::Task<void> ConversationRepository::truncateAfter(QString conversationId, qint64 sequence) const {
  auto database = db_;
  const QDateTime now = QDateTime::currentDateTime();
  std::function<QCoro::Task<void>(DbScope&)> action = [conversationId, sequence, now](DbScope& tx) {
    return deleteAfterAndTouch(tx, conversationId, sequence, now);
  };
  auto task = database->transaction(action);
  co_await std::move(task);
}

QCoro::Task<AiChatConversation> ConversationRepository::createConversation(QString userId, QString title,
                                                                           std::optional<QString> modelId,
                                                                           std::optional<QString> channelLabel) const {
  auto database = db_;
  const QDateTime now = QDateTime::currentDateTime();
  const QString id = newChatId();
  // Creation and update times get the same instant. The returned record is built from the inputs,
  // with pinned and archived false, not read back.
  AiChatConversationsCompanion row = AiChatConversationsCompanion::insert(id, userId, now, now);
  row.title = title;
  row.modelId = modelId;
  row.channelLabel = channelLabel;
  co_await database->aiChatConversations().insert(std::move(row));
  AiChatConversation conversation{id, title, modelId, channelLabel, now, false, false};
  co_return conversation;
}

QCoro::Task<void> ConversationRepository::updateConversationModel(QString conversationId,
                                                                  std::optional<QString> channelLabel,
                                                                  std::optional<QString> modelId) const {
  AiChatConversationsCompanion values;
  values.modelId = modelId;
  values.channelLabel = channelLabel;
  // Changing model or title bumps updatedAt, which moves the conversation up the watched list.
  values.updatedAt = QDateTime::currentDateTime();
  co_await updateConversation(db_, std::move(conversationId), std::move(values));
}

QCoro::Task<void> ConversationRepository::updateConversationTitle(QString conversationId, QString title) const {
  AiChatConversationsCompanion values;
  values.title = title;
  values.updatedAt = QDateTime::currentDateTime();
  co_await updateConversation(db_, std::move(conversationId), std::move(values));
}

QCoro::Task<std::optional<AiChatConversation>> ConversationRepository::findConversation(
    QString conversationId) const {
  auto database = db_;
  db::Query query{.where = byId(conversationId)};
  // No matching row gives none rather than an error.
  const auto row = co_await database->aiChatConversations().selectSingle(std::move(query));
  if (!row) co_return std::nullopt;
  std::optional<AiChatConversation> found = AiChatConversation::fromRow(*row);
  co_return found;
}

QCoro::Task<void> ConversationRepository::touch(QString conversationId) const {
  auto database = db_;
  // Runs directly on the database rather than inside a transaction.
  co_await touchIn(*database, std::move(conversationId), QDateTime::currentDateTime());
}

QCoro::Task<void> ConversationRepository::setPinned(QString conversationId, bool pinned) const {
  AiChatConversationsCompanion values;
  values.pinned = pinned;
  // Pinning or unpinning also bumps updatedAt.
  values.updatedAt = QDateTime::currentDateTime();
  co_await updateConversation(db_, std::move(conversationId), std::move(values));
}

QCoro::Task<void> ConversationRepository::deleteConversation(QString conversationId) const {
  auto database = db_;
  std::function<QCoro::Task<void>(DbScope&)> action = [conversationId](DbScope& tx) {
    // Message rows are deleted before the conversation row, both within one transaction.
    return deleteOne(tx, conversationId);
  };
  auto task = database->transaction(action);
  co_await std::move(task);
}

QCoro::Task<void> ConversationRepository::deleteAllConversations() const {
  auto database = db_;
  std::function<QCoro::Task<void>(DbScope&)> action = [](DbScope& tx) { return deleteEverything(tx); };
  auto task = database->transaction(action);
  co_await std::move(task);
}

std::shared_ptr<MessagesWatch> ConversationRepository::watchMessages(const QString& conversationId) const {
  db::Query query{.where = byConversation(conversationId), .orderBy = {{QStringLiteral("sequence")}}};
  // Every row a run delivers is mapped with AiChatMessage::fromRow, so records arrive with the
  // error kind already split off.
  return std::make_shared<MessagesWatch>(db_->aiChatMessages().watch(std::move(query)), &AiChatMessage::fromRow);
}

std::shared_ptr<ConversationsWatch> ConversationRepository::watchConversations(const QString& userId) const {
  // archived = 0 hides archived conversations. The true flags make both orders descending, so
  // pinned (1) sorts before unpinned and newer before older.
  db::Query query{.where = Filter{QStringLiteral("user_id = ? AND archived = 0"), {userId}},
                  .orderBy = {{QStringLiteral("pinned"), true}, {QStringLiteral("updated_at"), true}},
                  .limit = kConversationListLimit};
  return std::make_shared<ConversationsWatch>(db_->aiChatConversations().watch(std::move(query)),
                                              &AiChatConversation::fromRow);
}

}  // namespace vexmora::ai_chat
