/*
 * Drives ChatSessionController against the fixture's real database and preferences. It covers
 * title inference, per-conversation turn storage and the active-id provider, and creating a stored
 * conversation from the local chat. It also covers persisting user messages, truncating before a
 * retry, and hydration from database snapshots, which decides when the hide-list event fires and
 * when a snapshot replaces held turns. The cases store nothing without a non-blank signed-in user
 * id, so most tests call signIn first.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "chat/chat_fixture.h"
#include "features/ai_chat/controller/chat_session_controller.h"
#include "features/ai_chat/data/streaming_state_providers.h"
#include "features/ai_chat/util/ai_chat_routing.h"

namespace vexmora::ai_chat::test {
namespace {

// The key under which the local chat holds its turns before ensure() gives it a stored
// conversation.
const QString kLocal = QString::fromLatin1(kLocalConversationId);

class ChatSessionControllerTest : public ChatFixture {
 public:
  void SetUp() override {
    ChatFixture::SetUp();
    session = container->read(chatSessionControllerProvider);
  }
  void TearDown() override {
    session.reset();
    ChatFixture::TearDown();
  }

  // Uses the fixed channel label 'main' and model 'gpt-x'; skipActivation keeps a newly created id
  // from becoming active.
  std::optional<QString> ensure(const QString& convId, const QString& text = QStringLiteral("hello"),
                                bool skipActivation = false) {
    return run(session->ensureActiveConversation(QStringLiteral("main"), skipActivation, text,
                                                 QStringLiteral("gpt-x"), convId));
  }
  qint64 conversationCount() { return run(database->aiChatConversations().count()); }
  std::optional<QString> providerActiveId() { return *container->read(activeConversationIdProvider); }

  std::shared_ptr<ChatSessionController> session;
};

// Creation time is sequence seconds after one instant, so sequence order and time order agree.
AiChatMessage stored(const QString& role, qint64 sequence, const QString& content) {
  AiChatMessage m;
  m.id = QString::number(sequence);
  m.role = role;
  m.content = content;
  m.sequence = sequence;
  m.createdAt = QDateTime(QDate(2026, 3, 1), QTime(9, 0)).addSecs(sequence);
  return m;
}

TEST_F(ChatSessionControllerTest, TitleFromUserText) {
  struct Case {
    const char* name;
    QString text;
    QString title;
  };
  const QString sixty = QString(60, QLatin1Char('a'));
  // Whitespace runs collapse to one space and the result is trimmed, then cut to 48 characters
  // plus an ellipsis, so a title never exceeds 49. Length is measured after collapsing, which
  // keeps the 30 + 1 + 17 = 48 case whole.
  const Case cases[] = {
      {"short", "  Hello there  ", "Hello there"},
      {"blank", " \n\t \r\n ", ""},
      {"whitespace runs collapse", "a  \t b\n\nc", "a b c"},
      {"exactly 48", QString(48, QLatin1Char('x')), QString(48, QLatin1Char('x'))},
      {"60 is cut to 48 plus ellipsis", sixty, QString(48, QLatin1Char('a')) + QChar(0x2026)},
      {"length counted after collapsing", QString(30, 'b') + "      " + QString(17, 'c'),
       QString(30, 'b') + " " + QString(17, 'c')},
  };
  for (const auto& c : cases) {
    const QString title = ChatSessionController::inferTitleFromUserText(c.text);
    EXPECT_EQ(title, c.title) << c.name;
    EXPECT_LE(title.size(), 49) << c.name;
  }
}

TEST_F(ChatSessionControllerTest, TurnsAreHeldPerConversation) {
  EXPECT_TRUE(session->turnsForConv(QStringLiteral("never")).empty());
  // Each setTurnsForConv emits stateChanged and adds a map entry, even for an empty list.
  QSignalSpy changed(session.get(), &ChatSessionController::stateChanged);
  session->setTurnsForConv(kLocal, {ChatTurn{.isUser = true, .text = "q"}});
  session->setTurnsForConv(QStringLiteral("c1"), {});
  EXPECT_EQ(changed.count(), 2);
  ASSERT_EQ(session->turnsForConv(kLocal).size(), 1u);
  EXPECT_EQ(session->turnsForConv(kLocal)[0].text, "q");
  EXPECT_EQ(session->state().turnsByConv.size(), 2u);
  EXPECT_FALSE(session->state().hydrating);

  // Setting the active id also updates activeConversationIdProvider, and nullopt clears it there.
  session->setActiveConversationId(QStringLiteral("c1"));
  EXPECT_EQ(session->state().activeConversationId, QStringLiteral("c1"));
  EXPECT_EQ(providerActiveId(), QStringLiteral("c1"));
  session->setActiveConversationId(std::nullopt);
  EXPECT_EQ(providerActiveId(), std::nullopt);
}

// Signed out, or signed in with a blank id, nothing comes back. A non-local id is returned as is,
// without creating a row or activating it.
TEST_F(ChatSessionControllerTest, EnsureReturnsStoredIdsAndNothingWhenSignedOut) {
  EXPECT_EQ(ensure(kLocal), std::nullopt);
  signIn(QStringLiteral("   "));
  EXPECT_EQ(ensure(kLocal), std::nullopt);
  EXPECT_EQ(ensure(QStringLiteral("stored-id")), std::nullopt);
  signIn(QStringLiteral("u1"));
  EXPECT_EQ(ensure(QStringLiteral("stored-id")), QStringLiteral("stored-id"));
  EXPECT_EQ(conversationCount(), 0);
  EXPECT_EQ(session->state().activeConversationId, std::nullopt);
}

// The user id is trimmed and the title inferred from the text. The local turns are copied to the
// new id while the local entry stays, and the new id is activated and recorded as hydrated.
TEST_F(ChatSessionControllerTest, EnsureCreatesTheConversationFromTheLocalChat) {
  signIn(QStringLiteral("  u1 "));
  session->setTurnsForConv(kLocal, {ChatTurn{.isUser = true, .text = "first question"}});
  const auto id = ensure(kLocal, QStringLiteral("  What   is\nthis?  "));
  ASSERT_TRUE(id);
  const auto conv = run(repo->findConversation(*id));
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->title, QStringLiteral("What is this?"));
  EXPECT_EQ(conv->modelId, QStringLiteral("gpt-x"));
  EXPECT_EQ(conv->channelLabel, QStringLiteral("main"));
  EXPECT_EQ(run(repo->watchConversations(QStringLiteral("u1"))->first()).size(), 1u);

  EXPECT_EQ(session->state().activeConversationId, id);
  EXPECT_EQ(providerActiveId(), id);
  EXPECT_EQ(session->lastHydratedConvId(), id);
  EXPECT_EQ(session->hydratedConvIds(), std::vector<QString>{*id});
  EXPECT_EQ(session->turnsForConv(*id).size(), 1u);
  EXPECT_EQ(session->turnsForConv(kLocal).size(), 1u);
}

// Activation happens only when skipActivation is false and nothing is active; both created ids are
// still recorded as hydrated, in creation order.
TEST_F(ChatSessionControllerTest, EnsureActivatesOnlyWhenAskedAndNothingIsActive) {
  signIn(QStringLiteral("u1"));
  const auto skipped = ensure(kLocal, QStringLiteral("a"), true);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(session->state().activeConversationId, std::nullopt);

  session->setActiveConversationId(QStringLiteral("already"));
  const auto second = ensure(kLocal, QStringLiteral("b"));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *skipped);
  EXPECT_EQ(session->state().activeConversationId, QStringLiteral("already"));
  EXPECT_EQ(session->hydratedConvIds(), (std::vector<QString>{*skipped, *second}));
  EXPECT_EQ(conversationCount(), 2);
}

// Sequences 0 to 3 exist, so the user message takes 4 and the call returns 5, the next free
// sequence for the reply. A fresh conversation stores at 0 and returns 1.
TEST_F(ChatSessionControllerTest, PersistUserMessageTakesTheNextSequenceAndReservesTheOneAfter) {
  signIn(QStringLiteral("u1"));
  const auto conv = run(repo->createConversation(QStringLiteral("u1"), QStringLiteral("t")));
  const auto fresh = run(repo->createConversation(QStringLiteral("u1"), QStringLiteral("t2")));
  for (qint64 s = 0; s < 4; ++s)
    run(repo->appendMessage(conv.id, QStringLiteral("m"), QStringLiteral("assistant"), s));

  const std::vector<AttachedImage> images{{"data:image/png;base64,AA", "image/png"},
                                          {"data:image/gif;base64,BB", "image/gif"}};
  const std::vector<AttachedTextFile> files{{"a.txt", "1"}};
  EXPECT_EQ(run(session->persistUserMessage(conv.id, images, files, QStringLiteral("question"))), 5);
  EXPECT_EQ(run(session->persistUserMessage(fresh.id, {}, {}, QStringLiteral("hi"))), 1);

  const auto messages = messagesOf(conv.id);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[4].sequence, 4);
  EXPECT_EQ(messages[4].role, QStringLiteral("user"));
  EXPECT_EQ(messages[4].content, QStringLiteral("question"));
  EXPECT_EQ(messages[4].images, (QStringList{"data:image/png;base64,AA", "data:image/gif;base64,BB"}));
  EXPECT_EQ(messages[4].textFiles, (std::vector<AiChatMessageTextFile>{{"a.txt", "1"}}));
  const auto first = messagesOf(fresh.id);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sequence, 0);
}

// Signed out, persistUserMessage returns 0 and writes nothing, and truncation removes nothing.
TEST_F(ChatSessionControllerTest, SignedOutStoresNothing) {
  const auto conv = run(repo->createConversation(QStringLiteral("u1"), QStringLiteral("t")));
  run(repo->appendMessage(conv.id, QStringLiteral("m"), QStringLiteral("user"), 0));
  EXPECT_EQ(run(session->persistUserMessage(conv.id, {}, {}, QStringLiteral("x"))), 0);
  run(session->persistTruncateBeforeRetry(conv.id, 0));
  EXPECT_EQ(messagesOf(conv.id).size(), 1u);
}

TEST_F(ChatSessionControllerTest, TruncateBeforeRetryRemovesFromTheGivenSequenceOn) {
  signIn(QStringLiteral("u1"));
  struct Case {
    qint64 sequence;
    size_t kept;
  };
  // Truncating at sequence s removes every message with sequence s or higher, so 0 empties the
  // list and 4 keeps all four.
  for (const Case c : {Case{0, 0}, Case{2, 2}, Case{4, 4}}) {
    const auto conv = run(repo->createConversation(QStringLiteral("u1"), QStringLiteral("t")));
    for (qint64 s = 0; s < 4; ++s)
      run(repo->appendMessage(conv.id, QStringLiteral("m"), QStringLiteral("user"), s));
    run(session->persistTruncateBeforeRetry(conv.id, c.sequence));
    const auto left = messagesOf(conv.id);
    EXPECT_EQ(left.size(), c.kept) << c.sequence;
    if (!left.empty()) {
      EXPECT_EQ(left.back().sequence, qint64(c.kept) - 1) << c.sequence;
    }
  }
}

// A conversation with no held turns that was never hydrated counts as a first display. It emits
// hideListForHydration, returns true, and stays hydrating until finishHydration.
TEST_F(ChatSessionControllerTest, HydrationOfAConversationNeverShownSendsTheHideEvent) {
  QSignalSpy events(session.get(), &ChatSessionController::event);
  const std::vector<AiChatMessage> snapshot{stored("user", 0, "q"), stored("assistant", 1, "a")};
  EXPECT_TRUE(session->hydrateFromDb(QStringLiteral("c1"), snapshot));
  ASSERT_EQ(events.count(), 1);
  EXPECT_EQ(events[0][0].value<ChatSessionEvent>(), ChatSessionEvent::hideListForHydration);
  EXPECT_EQ(chatSessionEventText(ChatSessionEvent::hideListForHydration),
            QStringLiteral("ChatSessionEvent.hideListForHydration"));
  EXPECT_TRUE(session->state().hydrating);
  EXPECT_EQ(session->turnsForConv(QStringLiteral("c1")).size(), 2u);
  EXPECT_EQ(session->lastHydratedConvId(), QStringLiteral("c1"));
  session->finishHydration();
  EXPECT_FALSE(session->state().hydrating);
}

TEST_F(ChatSessionControllerTest, HydrationOfTheLastConversation) {
  const QString id = QStringLiteral("c1");
  const std::vector<AiChatMessage> two{stored("user", 0, "q"), stored("assistant", 1, "a")};
  struct Case {
    const char* name;
    std::vector<AiChatMessage> snapshot;
    bool replaced;
  };
  // For the last hydrated conversation, an equal or shorter snapshot leaves the held turns alone.
  // A different snapshot of equal length, or a longer one, replaces them and sets hydrating, with
  // no hide event and a false result.
  const Case cases[] = {
      {"equal", two, false},
      {"shorter", {stored("user", 0, "q")}, false},
      {"same length, different", {stored("user", 0, "q"), stored("assistant", 1, "a longer answer")}, true},
      {"longer", {stored("user", 0, "q"), stored("assistant", 1, "a"), stored("user", 2, "q2")}, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(session->hydrateFromDb(id, two)) << c.name;  // memory is empty at the start of each round
    session->finishHydration();
    QSignalSpy events(session.get(), &ChatSessionController::event);
    const ChatTurnList before = session->turnsForConv(id);
    EXPECT_FALSE(session->hydrateFromDb(id, c.snapshot)) << c.name;
    EXPECT_EQ(events.count(), 0) << c.name;
    const ChatTurnList after = session->turnsForConv(id);
    EXPECT_EQ(!chatTurnListEquals(before, after), c.replaced) << c.name;
    EXPECT_EQ(session->state().hydrating, c.replaced) << c.name;
    if (c.replaced) {
      EXPECT_TRUE(chatTurnListEquals(after, chatTurnsFromAiChatMessages(c.snapshot))) << c.name;
    }
    session->setTurnsForConv(id, {});  // memory empty again: the next round counts as a first display
  }
}

// 'a' is hydrated again after 'b', so it is known but not last. Even an empty snapshot then
// replaces its turns, it becomes the last hydrated id, and the known ids keep first-seen order
// without a duplicate.
TEST_F(ChatSessionControllerTest, HydrationOfAnotherKnownConversationIsNoFirstDisplay) {
  const std::vector<AiChatMessage> one{stored("user", 0, "q")};
  EXPECT_TRUE(session->hydrateFromDb(QStringLiteral("a"), one));
  EXPECT_TRUE(session->hydrateFromDb(QStringLiteral("b"), one));
  // "a" is known and held, but no longer the last one: its snapshot replaces the held turns.
  const std::vector<AiChatMessage> shorter{};
  EXPECT_FALSE(session->hydrateFromDb(QStringLiteral("a"), shorter));
  EXPECT_TRUE(session->turnsForConv(QStringLiteral("a")).empty());
  EXPECT_EQ(session->lastHydratedConvId(), QStringLiteral("a"));
  EXPECT_EQ(session->hydratedConvIds(), (std::vector<QString>{"a", "b"}));
}

TEST_F(ChatSessionControllerTest, HydrationWaitsWhileAnEditIsPending) {
  // While pendingEditIndex is set, hydration changes and emits nothing and records no id; after
  // reset the same snapshot counts as a first display.
  session->pendingEditIndex = 2;
  QSignalSpy changed(session.get(), &ChatSessionController::stateChanged);
  EXPECT_FALSE(session->hydrateFromDb(QStringLiteral("c1"), {stored("user", 0, "q")}));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(session->turnsForConv(QStringLiteral("c1")).empty());
  EXPECT_TRUE(session->hydratedConvIds().empty());
  session->pendingEditIndex.reset();
  EXPECT_TRUE(session->hydrateFromDb(QStringLiteral("c1"), {stored("user", 0, "q")}));
}

TEST_F(ChatSessionControllerTest, CreatedConversationsFirstSnapshotIsNoFirstDisplay) {
  signIn(QStringLiteral("u1"));
  session->setTurnsForConv(kLocal, {ChatTurn{.isUser = true, .text = "q"}});
  const auto id = ensure(kLocal, QStringLiteral("q"));
  ASSERT_TRUE(id);
  // The created conversation is already recorded as hydrated with the copied local turns, so its
  // first database snapshot returns false and emits no event.
  run(session->persistUserMessage(*id, {}, {}, QStringLiteral("q")));
  QSignalSpy events(session.get(), &ChatSessionController::event);
  EXPECT_FALSE(session->hydrateFromDb(*id, messagesOf(*id)));
  EXPECT_EQ(events.count(), 0);
}

// State equality compares turn contents and the hydrating flag. build() yields a default state,
// and toString begins with the turn map.
TEST_F(ChatSessionControllerTest, StateEqualityComparesTurnListsDeeply) {
  ChatSessionState a;
  a.turnsByConv[kLocal] = {ChatTurn{.isUser = true, .text = "q"}};
  ChatSessionState b = a;
  EXPECT_EQ(a, b);
  b.turnsByConv[kLocal][0].text = "other";
  EXPECT_FALSE(a == b);
  b = a;
  b.hydrating = true;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(ChatSessionController::build(), ChatSessionState{});
  EXPECT_TRUE(a.toString().startsWith(QStringLiteral("ChatSessionState(turnsByConv: {__local__")));
}

// Reading the provider again from the same container returns the same controller instance.
TEST_F(ChatSessionControllerTest, ProviderGivesOneControllerPerProcess) {
  EXPECT_EQ(container->read(chatSessionControllerProvider), session);
}

}  // namespace
}  // namespace vexmora::ai_chat::test
