#pragma once
// ChatSessionController: the process-wide holder of the chat's turn lists per conversation and
// the bridge between the chat page and the conversation store. Store operations work only for
// a signed-in user (newApiAuthUserId, trimmed, read at each call); errors of the store are not
// caught here.
//
//   auto session = container.read(chatSessionControllerProvider);
//   auto id = co_await session->ensureActiveConversation(label, false, text, modelId, convId);
//   qint64 assistantSequence = co_await session->persistUserMessage(*id, images, files, text);
#include <QObject>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <vector>

#include "core/state/state_container.h"
#include "features/ai_chat/controller/chat_session_event.h"
#include "features/ai_chat/controller/chat_session_state.h"
#include "features/ai_chat/data/conversation_records.h"

namespace vexmora::ai_chat {

class ConversationRepository;

class ChatSessionController : public QObject, public std::enable_shared_from_this<ChatSessionController> {
  Q_OBJECT
 public:
  static constexpr int kTitleLength = 48;

  explicit ChatSessionController(StateContainer& container);

  static ChatSessionState build() { return {}; }
  const ChatSessionState& state() const { return state_; }

  ChatTurnList turnsForConv(const QString& conversationId) const;
  void setTurnsForConv(const QString& conversationId, ChatTurnList turns);
  // Also writes activeConversationIdProvider.
  void setActiveConversationId(std::optional<QString> conversationId);

  // The stored conversation to use: the given id unless it is "__local__", in which case a new
  // one is created. None when nobody is signed in.
  QCoro::Task<std::optional<QString>> ensureActiveConversation(std::optional<QString> channelLabel,
                                                               bool skipActivation, QString userText,
                                                               std::optional<QString> modelId,
                                                               QString conversationId);
  // Whitespace runs collapsed; at most 48 UTF-16 code units, then "…".
  static QString inferTitleFromUserText(const QString& text);
  // Stores the user message after the conversation's last one and returns the sequence kept for
  // the answer; 0 when nobody is signed in.
  QCoro::Task<qint64> persistUserMessage(QString conversationId, std::vector<AttachedImage> images,
                                         std::vector<AttachedTextFile> textFiles, QString text);
  // Removes the stored messages from `sequence` on.
  QCoro::Task<void> persistTruncateBeforeRetry(QString conversationId, qint64 sequence);
  // A new snapshot of the stored messages; true when it is the conversation's first display.
  bool hydrateFromDb(const QString& conversationId, const std::vector<AiChatMessage>& messages);
  void finishHydration();
  void emitEvent();

  const std::vector<QString>& hydratedConvIds() const { return hydratedConvIds_; }
  const std::optional<QString>& lastHydratedConvId() const { return lastHydratedConvId_; }

  // Set by the chat page while the user edits an earlier user turn (its index and sequence).
  std::optional<qint64> pendingEditIndex;

 Q_SIGNALS:
  void stateChanged();
  void event(ChatSessionEvent event);

 private:
  void publish(ChatSessionState next);
  void markHydrated(const QString& conversationId);
  QString authUserId() const;
  bool loggedIn() const { return !authUserId().isEmpty(); }
  std::shared_ptr<ConversationRepository> repo() const;

  StateContainer& container_;
  ChatSessionState state_;
  std::vector<QString> hydratedConvIds_;  // insertion order
  std::optional<QString> lastHydratedConvId_;
};

// Kept alive for the life of the process.
extern const ProviderKey<ChatSessionController> chatSessionControllerProvider;

}  // namespace vexmora::ai_chat
