/*
 * Implements the conversation providers. LoggedInUserId mirrors a trimmed preference and signals
 * only when that value really changes. ConversationList listens to it and, on each change, drops
 * the old conversation watch and its connections before subscribing to a new one for the current
 * user. It then republishes every row list the watch delivers. The provider keys build these
 * objects from the state container, and the messages key is made fresh for each conversation id.
 */
#include "features/ai_chat/data/conversation_providers.h"

namespace vexmora::ai_chat {

LoggedInUserId::LoggedInUserId(std::shared_ptr<Preferences::Text> preference) : preference_(std::move(preference)) {
  value_ = std::nullopt;
  refresh();
  connect(preference_.get(), &PreferencesNotifierBase::stateChanged, this, [this] {
    // Comparing with the value before refresh means an edit that trims to the same id, such as "u1
    // " becoming "u1", emits nothing.
    const auto before = value_;
    refresh();
    if (value_ != before) Q_EMIT changed();
  });
}

void LoggedInUserId::refresh() {
  const QString trimmed = preference_->state().trimmed();
  // Whitespace-only text counts as nobody signed in.
  value_ = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

ConversationList::ConversationList(std::shared_ptr<ConversationRepository> repository,
                                   std::shared_ptr<LoggedInUserId> user)
    : repository_(std::move(repository)), user_(std::move(user)) {
  connect(user_.get(), &LoggedInUserId::changed, this, &ConversationList::follow);
  // Running follow once here gives the list a value straight away, an empty one if nobody is
  // signed in.
  follow();
}

ConversationList::~ConversationList() {
  // The watch is held through a shared pointer, so these connections are cut explicitly and its
  // later rows or failures cannot reach this object.
  disconnect(rows_);
  disconnect(errors_);
}

void ConversationList::follow() {
  // A run of the old watch may still be under way: its result must not arrive here.
  disconnect(rows_);
  disconnect(errors_);
  watch_.reset();
  const std::optional<QString>& userId = user_->value();
  if (!userId) {
    // Signed out still sets hasValue, so readers get an empty list instead of waiting for a first
    // value.
    publish({});
    return;
  }
  watch_ = repository_->watchConversations(*userId);
  rows_ = watch_->listen(this, [this](const std::vector<AiChatConversation>& list) { publish(list); });
  errors_ = connect(watch_->signals(), &db::WatchSignals::failed, this, &ConversationList::failed);
}

void ConversationList::publish(std::vector<AiChatConversation> value) {
  value_ = std::move(value);
  hasValue_ = true;
  Q_EMIT changed();
}

const ProviderKey<ConversationRepository> conversationRepositoryProvider{
    "conversationRepositoryProvider",
    [](StateContainer& c) { return std::make_shared<ConversationRepository>(c.read(db::dbProvider)); }};

const ProviderKey<LoggedInUserId> loggedInUserIdProvider{
    "loggedInUserIdProvider",
    [](StateContainer& c) { return std::make_shared<LoggedInUserId>(c.read(Preferences::newApiAuthUserId)); }, false,
    [](const LoggedInUserId& id) { return id.value() ? id.value()->toStdString() : std::string("null"); }};

const ProviderKey<ConversationList> conversationListProvider{
    "conversationListProvider",
    [](StateContainer& c) {
      return std::make_shared<ConversationList>(c.read(conversationRepositoryProvider), c.read(loggedInUserIdProvider));
    },
    true};

ProviderKey<MessagesWatch> conversationMessagesProvider(const QString& conversationId) {
  ProviderKey<MessagesWatch> key;
  // Putting the id in the name keeps each conversation's entry separate, so two ids never share
  // one watch.
  key.name = "conversationMessagesProvider(" + conversationId.toStdString() + ")";
  key.create = [conversationId](StateContainer& c) {
    return c.read(conversationRepositoryProvider)->watchMessages(conversationId);
  };
  key.autoDispose = true;
  return key;
}

}  // namespace vexmora::ai_chat
