/*
 * Tests the providers that the chat fixture's container hands out. The logged-in user id is read
 * from a preference that signIn sets, and it is trimmed. The conversation list follows whichever
 * user is signed in. The messages watch is keyed by conversation id. The shared chat state starts
 * out empty.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "chat/chat_fixture.h"
#include "features/ai_chat/data/streaming_state_providers.h"

namespace vexmora::ai_chat::test {
namespace {

class ConversationProvidersTest : public ChatFixture {};

// signIn with "  42 " yields "42". Signing in again as "42" leaves the value as it was, so no
// second change signal fires. A whitespace-only id reads as no user and fires the second change.
TEST_F(ConversationProvidersTest, LoggedInUserIsTheTrimmedPreferenceAndFollowsIt) {
  auto user = container->read(loggedInUserIdProvider);
  EXPECT_EQ(user->value(), std::nullopt);
  QSignalSpy changed(user.get(), &LoggedInUserId::changed);
  signIn(QStringLiteral("  42 "));
  EXPECT_EQ(user->value(), QStringLiteral("42"));
  signIn(QStringLiteral("42"));
  EXPECT_EQ(changed.count(), 1);
  signIn(QStringLiteral("   "));
  EXPECT_EQ(user->value(), std::nullopt);
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(ConversationProvidersTest, ConversationListFollowsTheSignedInUser) {
  run(repo->createConversation(QStringLiteral("u1"), QStringLiteral("one")));
  run(repo->createConversation(QStringLiteral("u2"), QStringLiteral("two")));
  auto list = container->read(conversationListProvider);
  ASSERT_TRUE(list->hasValue());
  EXPECT_TRUE(list->value().empty());

  // The list refills asynchronously after a sign-in, so the helper waits up to five seconds per
  // change signal until the front conversation has the expected title.
  auto waitForTitle = [&](const QString& title) {
    QSignalSpy changed(list.get(), &ConversationList::changed);
    while (list->value().empty() || list->value().front().title != title) ASSERT_TRUE(changed.wait(5000));
  };
  signIn(QStringLiteral("u1"));
  waitForTitle(QStringLiteral("one"));
  signIn(QStringLiteral("u2"));
  waitForTitle(QStringLiteral("two"));
  // Only u2's single conversation remains, so switching users replaces the list instead of adding
  // to it.
  EXPECT_EQ(list->value().size(), 1u);

  QSignalSpy changed(list.get(), &ConversationList::changed);
  // An empty sign-in must clear the list at once: emptiness is checked right after the call, with
  // no waiting.
  signIn(QString());
  EXPECT_TRUE(list->value().empty());
  EXPECT_GE(changed.count(), 1);
  // A run of the old watch still under way must not bring the old list back.
  QTest::qWait(50);
  EXPECT_TRUE(list->value().empty());
}

TEST_F(ConversationProvidersTest, MessagesProviderIsOneWatchPerConversation) {
  const auto conv = run(repo->createConversation(QStringLiteral("u1"), QStringLiteral("t")));
  run(repo->appendMessage(conv.id, QStringLiteral("hi"), QStringLiteral("user"), 0));
  auto watch = container->read(conversationMessagesProvider(conv.id));
  // Reading the same id twice gives the identical object, while another id gives a different one,
  // so the container holds one watch per conversation id.
  EXPECT_EQ(container->read(conversationMessagesProvider(conv.id)), watch);
  EXPECT_NE(container->read(conversationMessagesProvider(QStringLiteral("other"))), watch);
  const auto messages = run(watch->first());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, QStringLiteral("hi"));
  // Disposing the keyed entry removes it from the container, so exists reports false afterwards.
  container->dispose(conversationMessagesProvider(conv.id));
  EXPECT_FALSE(container->exists(conversationMessagesProvider(conv.id)));
}

TEST_F(ConversationProvidersTest, SharedChatStateStartsEmpty) {
  EXPECT_EQ(*container->read(activeConversationIdProvider), std::nullopt);
  EXPECT_TRUE(container->read(streamingConvIdsProvider)->empty());
  // The repository provider yields the same repository instance that the fixture uses directly.
  EXPECT_EQ(container->read(conversationRepositoryProvider), repo);
}

}  // namespace
}  // namespace vexmora::ai_chat::test
