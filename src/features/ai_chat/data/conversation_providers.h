#pragma once
// The state-container entries through which the chat screens reach the conversation store.
//
//   auto repo = container.read(conversationRepositoryProvider);
//   auto list = container.read(conversationListProvider);      // follows the signed-in user
//   connect(list.get(), &ConversationList::changed, ...);  list->value();
//   auto messages = container.read(conversationMessagesProvider(id));   // a MessagesWatch
//   container.dispose(conversationMessagesProvider(id));               // when the screen goes
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "core/preferences/preferences.h"
#include "core/state/state_container.h"
#include "features/ai_chat/data/conversation_repository.h"

namespace vexmora::ai_chat {

// The preference newApiAuthUserId trimmed; none when that is empty. Follows the preference.
class LoggedInUserId : public QObject {
  Q_OBJECT
 public:
  explicit LoggedInUserId(std::shared_ptr<Preferences::Text> preference);
  const std::optional<QString>& value() const { return value_; }

 Q_SIGNALS:
  void changed();

 private:
  void refresh();
  std::shared_ptr<Preferences::Text> preference_;
  std::optional<QString> value_;
};

// The signed-in user's conversations as watchConversations gives them; one empty list while
// nobody is signed in.
class ConversationList : public QObject {
  Q_OBJECT
 public:
  ConversationList(std::shared_ptr<ConversationRepository> repository, std::shared_ptr<LoggedInUserId> user);
  ~ConversationList() override;

  bool hasValue() const { return hasValue_; }
  const std::vector<AiChatConversation>& value() const { return value_; }

 Q_SIGNALS:
  void changed();
  void failed(const QString& message);

 private:
  void follow();
  void publish(std::vector<AiChatConversation> value);

  std::shared_ptr<ConversationRepository> repository_;
  std::shared_ptr<LoggedInUserId> user_;
  std::shared_ptr<ConversationsWatch> watch_;
  QMetaObject::Connection rows_;
  QMetaObject::Connection errors_;
  bool hasValue_ = false;
  std::vector<AiChatConversation> value_;
};

// Kept alive: a repository over dbProvider's database.
extern const ProviderKey<ConversationRepository> conversationRepositoryProvider;
extern const ProviderKey<LoggedInUserId> loggedInUserIdProvider;
// Auto-dispose.
extern const ProviderKey<ConversationList> conversationListProvider;
// Auto-dispose, one entry per conversation id.
ProviderKey<MessagesWatch> conversationMessagesProvider(const QString& conversationId);

}  // namespace vexmora::ai_chat
