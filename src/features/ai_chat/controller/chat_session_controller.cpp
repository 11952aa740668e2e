/*
 * Keeps the chat's turn lists per conversation and the active conversation id, and connects them
 * to the conversation repository and to preferences read through the StateContainer. Every change
 * copies the current state, edits the copy and hands it to publish, which replaces state_ and
 * emits stateChanged, so readers never see a half-changed state. The coroutines take
 * shared_from_this first and return early when the stored auth user id is blank.
 * ensureActiveConversation copies the unsaved "__local__" turns onto a newly created conversation.
 * hydrateFromDb applies stored messages and raises the hydrating flag until finishHydration lowers
 * it.
 */
#include "features/ai_chat/controller/chat_session_controller.h"

#include <QRegularExpression>

#include <algorithm>

#include "core/preferences/preferences.h"
#include "features/ai_chat/data/conversation_providers.h"
#include "features/ai_chat/data/conversation_repository.h"
#include "features/ai_chat/data/streaming_state_providers.h"
#include "features/ai_chat/util/ai_chat_routing.h"

namespace vexmora::ai_chat {

ChatSessionController::ChatSessionController(StateContainer& container) : container_(container), state_(build()) {}

ChatTurnList ChatSessionController::turnsForConv(const QString& conversationId) const {
  auto it = state_.turnsByConv.find(conversationId);
  // An unknown id yields an empty list and does not insert an entry.
  return it == state_.turnsByConv.end() ? ChatTurnList{} : it->second;
}

void ChatSessionController::setTurnsForConv(const QString& conversationId, ChatTurnList turns) {
  ChatSessionState next = state_;
  next.turnsByConv[conversationId] = std::move(turns);
  publish(std::move(next));
}

void ChatSessionController::setActiveConversationId(std::optional<QString> conversationId) {
  ChatSessionState next = state_;
  next.activeConversationId = conversationId;
  publish(std::move(next));
  // The provider is written after publish, so stateChanged listeners run before the provider
  // changes.
  container_.set(activeConversationIdProvider, std::make_shared<OptionalConversationId>(std::move(conversationId)));
}

QCoro::Task<std::optional<QString>> ChatSessionController::ensureActiveConversation(
    std::optional<QString> channelLabel, bool skipActivation, QString userText, std::optional<QString> modelId,
    QString conversationId) {
  // Holding self keeps the controller alive across the awaits below; this needs the controller to
  // be owned by a shared_ptr.
  auto self = shared_from_this();
  if (!self->loggedIn()) co_return std::nullopt;
  // Any id other than the local placeholder is returned unchanged, with no repository call.
  if (conversationId != QLatin1String(kLocalConversationId)) {
    std::optional<QString> same = conversationId;
    co_return same;
  }
  auto repository = self->repo();
  auto task = repository->createConversation(self->authUserId(), inferTitleFromUserText(userText), modelId,
                                             channelLabel);
  const AiChatConversation created = co_await std::move(task);
  // Other calls may have changed the state meanwhile: everything below reads it afresh.
  self->markHydrated(created.id);
  // Activation is skipped when the caller asks for it, or when some conversation became active
  // during the await.
  if (!skipActivation && !self->state_.activeConversationId) self->setActiveConversationId(created.id);
  ChatSessionState next = self->state_;
  // The unsaved local turns are copied under the new id; the local entry itself is left in place.
  next.turnsByConv[created.id] = self->turnsForConv(QLatin1String(kLocalConversationId));
  self->publish(std::move(next));
  std::optional<QString> id = created.id;
  co_return id;
}

QString ChatSessionController::inferTitleFromUserText(const QString& text) {
  static const QRegularExpression whitespace(QStringLiteral("\\s+"));
  QString collapsed = text.trimmed();
  // Every whitespace run becomes one space after trimming; e.g. "  hi\n\tthere " becomes "hi
  // there".
  collapsed.replace(whitespace, QStringLiteral(" "));
  if (collapsed.size() <= kTitleLength) return collapsed;
  // Longer text keeps its first 48 UTF-16 units plus an ellipsis, so a 60-unit text gives a
  // 49-unit title.
  return collapsed.left(kTitleLength) + QChar(0x2026);
}

QCoro::Task<qint64> ChatSessionController::persistUserMessage(QString conversationId,
                                                              std::vector<AttachedImage> images,
                                                              std::vector<AttachedTextFile> textFiles, QString text) {
  auto self = shared_from_this();
  if (!self->loggedIn()) co_return 0;
  auto repository = self->repo();
  // The user message takes the sequence after the current maximum; e.g. with max 6 it is stored as
  // 7, and 8 is returned for the reply.
  const qint64 max = co_await repository->maxSequence(conversationId);
  AppendMessageOptions options;
  for (const AttachedImage& image : images) options.images << image.dataUrl;
  for (const AttachedTextFile& file : textFiles) options.textFiles.push_back(AiChatMessageTextFile{file.name, file.content});
  auto task = repository->appendMessage(conversationId, text, QStringLiteral("user"), max + 1, std::move(options));
  co_await std::move(task);
  co_return max + 2;
}

QCoro::Task<void> ChatSessionController::persistTruncateBeforeRetry(QString conversationId, qint64 sequence) {
  auto self = shared_from_this();
  if (!self->loggedIn()) co_return;
  auto repository = self->repo();
  // Truncating after sequence - 1 removes the message at `sequence` and everything after it.
  co_await repository->truncateAfter(conversationId, sequence - 1);
}

bool ChatSessionController::hydrateFromDb(const QString& conversationId, const std::vector<AiChatMessage>& messages) {
  ChatTurnList stored = chatTurnsFromAiChatMessages(messages);
  // While an edit is pending, the in-memory turns are kept and stored messages are not applied.
  if (pendingEditIndex) return false;
  const ChatTurnList memory = turnsForConv(conversationId);
  // For the conversation hydrated last, a stored snapshot is ignored when it is shorter than
  // memory (memory is ahead of the store) or equal to it.
  if (lastHydratedConvId_ == conversationId &&
      (stored.size() < memory.size() || chatTurnListEquals(stored, memory)))
    return false;
  const bool known = std::find(hydratedConvIds_.begin(), hydratedConvIds_.end(), conversationId) !=
                     hydratedConvIds_.end();
  // A first display is a conversation never hydrated before or one with no turns in memory; only
  // then is the list-hiding event sent.
  const bool firstDisplay = !known || memory.empty();
  markHydrated(conversationId);
  setTurnsForConv(conversationId, std::move(stored));
  if (firstDisplay) emitEvent();
  ChatSessionState next = state_;
  next.hydrating = true;
  // The hydrating flag is raised after every applied snapshot and stays up until finishHydration.
  publish(std::move(next));
  return firstDisplay;
}

void ChatSessionController::finishHydration() {
  ChatSessionState next = state_;
  next.hydrating = false;
  publish(std::move(next));
}

void ChatSessionController::emitEvent() { Q_EMIT event(ChatSessionEvent::hideListForHydration); }

void ChatSessionController::publish(ChatSessionState next) {
  state_ = std::move(next);
  Q_EMIT stateChanged();
}

void ChatSessionController::markHydrated(const QString& conversationId) {
  lastHydratedConvId_ = conversationId;
  if (std::find(hydratedConvIds_.begin(), hydratedConvIds_.end(), conversationId) == hydratedConvIds_.end())
    hydratedConvIds_.push_back(conversationId);
}

QString ChatSessionController::authUserId() const {
  return container_.read(Preferences::newApiAuthUserId)->state().trimmed();
}

std::shared_ptr<ConversationRepository> ChatSessionController::repo() const {
  return container_.read(conversationRepositoryProvider);
}

// The last lambda gives the container the state's text form.
const ProviderKey<ChatSessionController> chatSessionControllerProvider{
    "chatSessionControllerProvider",
    [](StateContainer& c) { return std::make_shared<ChatSessionController>(c); }, false,
    [](const ChatSessionController& controller) { return controller.state().toString().toStdString(); }};

}  // namespace vexmora::ai_chat
