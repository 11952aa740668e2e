/*
 * Tests the conversation repository against the SQLite file that the chat fixture creates. They
 * cover id format, sequence numbers, appending, updating and truncating messages, changes to
 * conversations, deletion, and the conversation and message watches. They also cover how appends
 * are retried while another connection holds the database lock. Helpers write updated_at directly
 * through the database layer, back-dating it so that a later touch by the repository can be
 * detected.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <SQLiteCpp/Database.h>

#include <chrono>

#include "chat/chat_fixture.h"

namespace vexmora::ai_chat::test {
namespace {

using namespace std::chrono_literals;

class ConversationRepositoryTest : public ChatFixture {
 public:
  // Every conversation gets the same fixed model and channel label, so tests can check that both
  // were stored.
  AiChatConversation create(const QString& userId = QStringLiteral("u1"), const QString& title = QStringLiteral("t")) {
    return run(repo->createConversation(userId, title, QStringLiteral("gpt-x"), QStringLiteral("main")));
  }
  // Message content is "m" followed by the sequence number, and the role defaults to assistant, so
  // callers need only pass a conversation and a sequence.
  AiChatMessage append(const QString& convId, qint64 sequence, AppendMessageOptions options = {},
                       const QString& role = QStringLiteral("assistant")) {
    return run(repo->appendMessage(convId, QStringLiteral("m%1").arg(sequence), role, sequence, std::move(options)));
  }
  // Writes updated_at through a filtered update on the table itself rather than through the
  // repository, so it sets a baseline without counting as a touch.
  void setUpdatedAt(const QString& convId, const QDateTime& at) {
    db::AiChatConversationsCompanion values;
    values.updatedAt = at;
    run(database->aiChatConversations().update(values, db::Filter{QStringLiteral("id = ?"), {convId}}));
  }
  QDateTime storedUpdatedAt(const QString& convId) { return run(repo->findConversation(convId))->updatedAt; }
  std::vector<qint64> sequencesOf(const QString& convId) {
    std::vector<qint64> out;
    for (const auto& m : messagesOf(convId)) out.push_back(m.sequence);
    return out;
  }
};

// Inserts count conversations inside the caller's transaction scope, each one second newer than
// the last (row i has updatedAt base+i). Parameters are taken by value so the coroutine frame
// holds its own copies while it is suspended.
QCoro::Task<void> insertConversations(db::DbScope& tx, QString userId, int count, QDateTime base) {
  for (int i = 0; i < count; ++i) {
    auto row = db::AiChatConversationsCompanion::insert(newChatId(), userId, base, base.addSecs(i));
    co_await tx.aiChatConversations().insert(std::move(row));
  }
}

// The pattern requires lowercase hex in 8-4-4-4-12 groups, a '4' opening the third group and one
// of 8, 9, a or b opening the fourth, which is the version-4 UUID layout.
TEST_F(ConversationRepositoryTest, IdsAreVersionFourUuidsInTheLongForm) {
  static const QRegularExpression form(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  const auto conv = create();
  const auto message = append(conv.id, 0);
  EXPECT_TRUE(form.match(conv.id).hasMatch()) << conv.id.toStdString();
  EXPECT_TRUE(form.match(message.id).hasMatch()) << message.id.toStdString();
  EXPECT_NE(conv.id, create().id);
}

// The result is -1 both when a conversation has no messages and when the id is unknown, so maximum
// plus one gives 0 for a first message. Appending 0, 3, 1 here, plus a 9 in another conversation,
// must still give 3.
TEST_F(ConversationRepositoryTest, MaxSequenceIsMinusOneWithoutMessagesAndTheHighestOtherwise) {
  const auto conv = create();
  const auto other = create();
  EXPECT_EQ(run(repo->maxSequence(conv.id)), -1);
  EXPECT_EQ(run(repo->maxSequence(QStringLiteral("no-such-id"))), -1);
  for (qint64 s : {0, 3, 1}) append(conv.id, s);
  append(other.id, 9);
  EXPECT_EQ(run(repo->maxSequence(conv.id)), 3);
}

TEST_F(ConversationRepositoryTest, AppendStoresEveryFieldAndTouchesTheConversation) {
  const auto conv = create();
  // Back-dating by three days lets the final check show that the append set updated_at to the
  // message's creation time.
  setUpdatedAt(conv.id, QDateTime::currentDateTime().addDays(-3));
  AppendMessageOptions options;
  options.reasoning = QStringLiteral("  thought  ");
  options.modelId = QStringLiteral("claude-z");
  options.images = {QStringLiteral("data:image/png;base64,AAAA"), QStringLiteral("data:image/jpeg;base64,BBBB")};
  options.textFiles = {{QStringLiteral("a.txt"), QStringLiteral("x\n")}, {QStringLiteral("b \"q\".md"), QString()}};
  options.outputImages = {QStringLiteral("https://img/1.png")};
  options.isError = true;
  options.errorKind = QStringLiteral("model_api_paused");
  const auto returned = run(repo->appendMessage(conv.id, QStringLiteral("hello"), QStringLiteral("assistant"), 0, options));

  // The returned message already holds the trimmed reasoning ("  thought  " becomes "thought").
  // Timing fields and completedAt stay unset on append.
  EXPECT_EQ(returned.reasoning, QStringLiteral("thought"));
  EXPECT_EQ(returned.errorKind, QStringLiteral("model_api_paused"));
  EXPECT_EQ(returned.images, options.images);
  EXPECT_EQ(returned.textFiles, options.textFiles);
  EXPECT_EQ(returned.outputImages, options.outputImages);
  EXPECT_FALSE(returned.reasoningDurationMs || returned.responseDurationMs || returned.completedAt);

  const auto stored = messagesOf(conv.id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], returned);
  // The raw column holds the kind marker line followed by the trimmed reasoning, while the
  // returned and stored messages expose the two separately.
  EXPECT_EQ(messageColumn(returned.id, "reasoning"), QStringLiteral("__error_kind__:model_api_paused\nthought"));
  EXPECT_EQ(messageColumn(returned.id, "images_json"),
            QStringLiteral(R"(["data:image/png;base64,AAAA","data:image/jpeg;base64,BBBB"])"));
  EXPECT_EQ(messageColumn(returned.id, "text_files_json"),
            QStringLiteral(R"([{"name":"a.txt","content":"x\n"},{"name":"b \"q\".md","content":""}])"));
  EXPECT_EQ(messageColumn(returned.id, "conversation_id"), conv.id);
  EXPECT_EQ(storedUpdatedAt(conv.id), returned.createdAt);
}

// With blank reasoning and a kind, only the marker line is stored, and that reads back as empty
// reasoning, not NULL. A message appended with no options stores NULL in every optional column and
// reads back with no reasoning and no kind.
TEST_F(ConversationRepositoryTest, AppendWithoutAttachmentsStoresNullsAndAKindAloneReadsAsEmptyReasoning) {
  const auto conv = create();
  AppendMessageOptions kindOnly;
  kindOnly.reasoning = QStringLiteral("   ");
  kindOnly.errorKind = QStringLiteral("insufficient_user_quota");
  const auto withKind = append(conv.id, 0, kindOnly);
  const auto plain = append(conv.id, 1);

  EXPECT_EQ(messageColumn(withKind.id, "reasoning"), QStringLiteral("__error_kind__:insufficient_user_quota"));
  EXPECT_EQ(withKind.reasoning, QString());
  EXPECT_EQ(withKind.errorKind, QStringLiteral("insufficient_user_quota"));
  for (const char* column : {"reasoning", "images_json", "text_files_json", "output_images_json", "model_id"})
    EXPECT_EQ(messageColumn(plain.id, column), std::nullopt) << column;
  EXPECT_EQ(plain.reasoning, std::nullopt);

  const auto stored = messagesOf(conv.id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].reasoning, QString());
  EXPECT_EQ(stored[0].errorKind, QStringLiteral("insufficient_user_quota"));
  EXPECT_EQ(stored[1].reasoning, std::nullopt);
  EXPECT_EQ(stored[1].errorKind, std::nullopt);
}

// A second connection holds an exclusive lock, so the append cannot commit. The injected wait
// records each pause and releases the lock at the second one, so the third attempt succeeds.
// Pauses double from 40ms to 80ms, and exactly one message is stored, so a retry reruns the whole
// transaction without leaving duplicates.
TEST_F(ConversationRepositoryTest, AppendRunsTheWholeTransactionAgainWhileTheFileIsLocked) {
  const auto conv = create();
  SQLite::Database other(dir.filePath("db.sqlite").toStdString(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN EXCLUSIVE");
  std::vector<std::chrono::milliseconds> pauses;
  db::BusyRetryWait wait = [&](std::chrono::milliseconds pause) -> QCoro::Task<void> {
    pauses.push_back(pause);
    if (pauses.size() == 2) other.exec("COMMIT");
    co_return;
  };
  const auto message = run(repo->appendMessage(conv.id, QStringLiteral("x"), QStringLiteral("user"), 0, {}, wait));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{40ms, 80ms}));
  const auto stored = messagesOf(conv.id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, message.id);
  EXPECT_EQ(storedUpdatedAt(conv.id), message.createdAt);
}

// The lock is never released, so six attempts with five pauses between them end in an exception.
// Once the lock is freed, the empty table shows that no failed attempt left a row behind.
TEST_F(ConversationRepositoryTest, AppendGivesUpAfterSixLockedRuns) {
  const auto conv = create();
  SQLite::Database other(dir.filePath("db.sqlite").toStdString(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN EXCLUSIVE");
  int pauses = 0;
  db::BusyRetryWait wait = [&](std::chrono::milliseconds) -> QCoro::Task<void> {
    ++pauses;
    co_return;
  };
  EXPECT_ANY_THROW(run(repo->appendMessage(conv.id, QStringLiteral("x"), QStringLiteral("user"), 0, {}, wait)));
  EXPECT_EQ(pauses, 5);
  other.exec("COMMIT");
  EXPECT_TRUE(messagesOf(conv.id).empty());
}

// Each case starts from a message whose column is "__error_kind__:model_api_paused\nold". With
// neither reasoning nor kind the column is kept. Reasoning alone is trimmed and drops the kind
// line. A kind alone replaces the whole column. Blank reasoning writes NULL.
TEST_F(ConversationRepositoryTest, UpdateWritesOnlyWhatIsGiven) {
  struct Case {
    const char* name;
    std::optional<QString> reasoning;
    UpdateMessageOptions options;
    std::optional<QString> reasoningColumn;
  };
  const Case cases[] = {
      {"neither reasoning nor kind keeps the column", std::nullopt, {}, QStringLiteral("__error_kind__:model_api_paused\nold")},
      {"reasoning without kind drops the kind line", QStringLiteral(" new "), {}, QStringLiteral("new")},
      {"kind alone replaces the column", std::nullopt, {.errorKind = QStringLiteral("cloud_forwarding_disabled")},
       QStringLiteral("__error_kind__:cloud_forwarding_disabled")},
      {"reasoning and kind", QStringLiteral("r"), {.errorKind = QStringLiteral("insufficient_user_quota")},
       QStringLiteral("__error_kind__:insufficient_user_quota\nr")},
      {"blank reasoning empties the column", QStringLiteral("  "), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto conv = create();
    AppendMessageOptions initial;
    initial.reasoning = QStringLiteral("old");
    initial.errorKind = QStringLiteral("model_api_paused");
    initial.images = {QStringLiteral("data:image/png;base64,AA")};
    initial.modelId = QStringLiteral("m-1");
    const auto message = append(conv.id, 5, initial);
    const QDateTime touched = QDateTime::currentDateTime().addDays(-1);
    setUpdatedAt(conv.id, touched);

    // Only content, reasoning and the case's options are passed, so images, model, sequence,
    // createdAt and the error flag must come through unchanged.
    run(repo->updateMessage(message.id, QStringLiteral("new content"), c.reasoning, c.options));

    EXPECT_EQ(messageColumn(message.id, "reasoning"), c.reasoningColumn) << c.name;
    const auto stored = messagesOf(conv.id).at(0);
    EXPECT_EQ(stored.content, QStringLiteral("new content")) << c.name;
    EXPECT_EQ(stored.images, initial.images) << c.name;
    EXPECT_EQ(stored.modelId, QStringLiteral("m-1")) << c.name;
    EXPECT_EQ(stored.sequence, 5) << c.name;
    EXPECT_EQ(stored.createdAt, message.createdAt) << c.name;
    EXPECT_FALSE(stored.isError) << c.name;
    // Updating a message leaves the conversation's updated_at as it was, unlike append and
    // truncate.
    EXPECT_EQ(storedUpdatedAt(conv.id), touched) << c.name;
  }
}

TEST_F(ConversationRepositoryTest, UpdateFinishesAnAnswer) {
  const auto conv = create();
  const auto message = append(conv.id, 1);
  const QDateTime done = QDateTime::currentDateTime();
  UpdateMessageOptions options;
  options.reasoningDurationMs = 1500;
  options.modelId = QStringLiteral("gpt-y");
  options.responseDurationMs = 4200;
  options.completedAt = done;
  options.outputImages = QStringList{QStringLiteral("o1"), QStringLiteral("o2")};
  options.isError = true;
  run(repo->updateMessage(message.id, QStringLiteral("final"), QStringLiteral("why"), options));
  const auto stored = messagesOf(conv.id).at(0);
  EXPECT_EQ(stored.reasoning, QStringLiteral("why"));
  EXPECT_EQ(stored.reasoningDurationMs, 1500);
  EXPECT_EQ(stored.modelId, QStringLiteral("gpt-y"));
  EXPECT_EQ(stored.responseDurationMs, 4200);
  EXPECT_EQ(stored.completedAt, done);
  EXPECT_EQ(stored.outputImages, (QStringList{"o1", "o2"}));
  EXPECT_TRUE(stored.isError);

  // An outputImages list that is present but empty writes NULL to the column, while leaving the
  // option unset keeps the column as it is. Updating an unknown message id does not throw.
  UpdateMessageOptions clearImages;
  clearImages.outputImages = QStringList{};
  run(repo->updateMessage(message.id, QStringLiteral("final"), std::nullopt, clearImages));
  EXPECT_EQ(messageColumn(message.id, "output_images_json"), std::nullopt);
  EXPECT_NO_THROW(run(repo->updateMessage(QStringLiteral("missing"), QStringLiteral("x"))));
}

// Messages with a sequence above after are deleted: -1 removes all of them and 9 removes none. The
// other conversation's message at sequence 3 survives in every case, and the conversation is
// touched even when nothing was deleted.
TEST_F(ConversationRepositoryTest, TruncateDeletesTheMessagesAfterASequenceAndTouches) {
  struct Case {
    qint64 after;
    std::vector<qint64> kept;
  };
  const Case cases[] = {{-1, {}}, {0, {0}}, {2, {0, 1, 2}}, {9, {0, 1, 2, 3}}};
  for (const auto& c : cases) {
    const auto conv = create();
    const auto other = create();
    for (qint64 s = 0; s < 4; ++s) append(conv.id, s);
    append(other.id, 3);
    const QDateTime old = QDateTime::currentDateTime().addDays(-1);
    setUpdatedAt(conv.id, old);
    run(repo->truncateAfter(conv.id, c.after));
    EXPECT_EQ(sequencesOf(conv.id), c.kept) << c.after;
    EXPECT_EQ(sequencesOf(other.id), std::vector<qint64>{3}) << c.after;
    EXPECT_GT(storedUpdatedAt(conv.id), old) << c.after;
  }
}

TEST_F(ConversationRepositoryTest, ConversationsAreCreatedFoundAndChanged) {
  const QDateTime before = QDateTime::currentDateTime();
  const auto conv = create(QStringLiteral("u1"), QStringLiteral("First title"));
  EXPECT_EQ(conv.title, QStringLiteral("First title"));
  EXPECT_EQ(conv.modelId, QStringLiteral("gpt-x"));
  EXPECT_EQ(conv.channelLabel, QStringLiteral("main"));
  EXPECT_FALSE(conv.pinned || conv.archived);
  EXPECT_GE(conv.updatedAt, before);
  EXPECT_EQ(run(repo->findConversation(conv.id)), conv);
  EXPECT_EQ(run(repo->findConversation(QStringLiteral("none"))), std::nullopt);

  struct Step {
    const char* name;
    std::function<QCoro::Task<void>()> change;
    std::function<void(const AiChatConversation&)> check;
  };
  const QString id = conv.id;
  // Each step is run after updated_at is back-dated a day, and each must move it forward. Setting
  // the model with no channel clears the channel label, and a touch leaves the pinned flag alone.
  const Step steps[] = {
      {"model", [&] { return repo->updateConversationModel(id, std::nullopt, QStringLiteral("m2")); },
       [](const AiChatConversation& c) {
         EXPECT_EQ(c.modelId, QStringLiteral("m2"));
         EXPECT_EQ(c.channelLabel, std::nullopt);
       }},
      {"title", [&] { return repo->updateConversationTitle(id, QStringLiteral("Renamed")); },
       [](const AiChatConversation& c) { EXPECT_EQ(c.title, QStringLiteral("Renamed")); }},
      {"pin", [&] { return repo->setPinned(id, true); }, [](const AiChatConversation& c) { EXPECT_TRUE(c.pinned); }},
      {"touch", [&] { return repo->touch(id); }, [](const AiChatConversation& c) { EXPECT_TRUE(c.pinned); }},
  };
  for (const auto& step : steps) {
    const QDateTime old = QDateTime::currentDateTime().addDays(-1);
    setUpdatedAt(id, old);
    run(step.change());
    const auto found = run(repo->findConversation(id));
    ASSERT_TRUE(found) << step.name;
    step.check(*found);
    EXPECT_GT(found->updatedAt, old) << step.name;
  }
  // Touching an unknown id completes without throwing.
  EXPECT_NO_THROW(run(repo->touch(QStringLiteral("none"))));
}

// Only the deleted conversation's messages go, and deleting an unknown id does not throw.
TEST_F(ConversationRepositoryTest, DeleteConversationRemovesItsMessagesAndOnlyThose) {
  const auto conv = create();
  const auto other = create();
  append(conv.id, 0);
  append(conv.id, 1);
  append(other.id, 0);
  run(repo->deleteConversation(conv.id));
  EXPECT_EQ(run(repo->findConversation(conv.id)), std::nullopt);
  EXPECT_TRUE(messagesOf(conv.id).empty());
  EXPECT_EQ(messagesOf(other.id).size(), 1u);
  EXPECT_NO_THROW(run(repo->deleteConversation(QStringLiteral("none"))));
}

// Archiving b makes sure that deleting everything also removes archived rows and the rows of every
// user, not just one.
TEST_F(ConversationRepositoryTest, DeleteAllEmptiesEveryUsersHistoryArchivedIncluded) {
  const auto a = create(QStringLiteral("u1"));
  const auto b = create(QStringLiteral("u2"));
  append(a.id, 0);
  append(b.id, 0);
  run(database->customStatement(QStringLiteral("UPDATE ai_chat_conversations SET archived = 1 WHERE id = ?"),
                                db::SqlArgs{b.id}));
  run(repo->deleteAllConversations());
  EXPECT_EQ(run(database->aiChatConversations().count()), 0);
  EXPECT_EQ(run(database->aiChatMessages().count()), 0);
  EXPECT_TRUE(run(repo->watchConversations(QStringLiteral("u1"))->first()).empty());
  EXPECT_TRUE(run(repo->watchConversations(QStringLiteral("u2"))->first()).empty());
}

// Archived rows and other users' rows are left out. Pinned rows come first whatever their age,
// then rows by updated_at, newest first: old pinned at base, newest at base+120 and middle at
// base+60 give that order. Touching middle makes it the newest unpinned row.
TEST_F(ConversationRepositoryTest, ConversationWatchOrdersPinnedFirstThenNewestAndFollowsChanges) {
  const QDateTime base = QDateTime::currentDateTime().addDays(-10);
  const auto oldPinned = create(QStringLiteral("u1"), QStringLiteral("old pinned"));
  const auto newest = create(QStringLiteral("u1"), QStringLiteral("newest"));
  const auto middle = create(QStringLiteral("u1"), QStringLiteral("middle"));
  const auto archived = create(QStringLiteral("u1"), QStringLiteral("archived"));
  const auto foreign = create(QStringLiteral("u2"), QStringLiteral("foreign"));
  run(repo->setPinned(oldPinned.id, true));
  setUpdatedAt(oldPinned.id, base);
  setUpdatedAt(middle.id, base.addSecs(60));
  setUpdatedAt(newest.id, base.addSecs(120));
  run(database->customStatement(QStringLiteral("UPDATE ai_chat_conversations SET archived = 1 WHERE id = ?"),
                                db::SqlArgs{archived.id}));

  auto watch = repo->watchConversations(QStringLiteral("u1"));
  auto titles = [](const std::vector<AiChatConversation>& list) {
    QStringList out;
    for (const auto& c : list) out << c.title;
    return out;
  };
  EXPECT_EQ(titles(run(watch->first())), (QStringList{"old pinned", "newest", "middle"}));

  // The next result is requested before the touch so the change it causes is not missed, and
  // value() then holds the same list.
  auto next = watch->next();
  run(repo->touch(middle.id));
  EXPECT_EQ(titles(run(std::move(next))), (QStringList{"old pinned", "middle", "newest"}));
  EXPECT_EQ(titles(watch->value()), (QStringList{"old pinned", "middle", "newest"}));
}

// The 205 rows are filled in one transaction. Only the 200 newest are returned, from base+204 down
// to base+5, so the five oldest rows (base+0 to base+4) are cut.
TEST_F(ConversationRepositoryTest, ConversationWatchYieldsAtMostTwoHundred) {
  const QDateTime base = QDateTime::currentDateTime().addDays(-1);
  std::function<QCoro::Task<void>(db::DbScope&)> fill = [base](db::DbScope& tx) {
    return insertConversations(tx, QStringLiteral("u1"), 205, base);
  };
  run(database->transaction(fill));
  const auto list = run(repo->watchConversations(QStringLiteral("u1"))->first());
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().updatedAt, base.addSecs(204));
  EXPECT_EQ(list.back().updatedAt, base.addSecs(5));
}

// Rows come back in sequence order, not insertion order. Damaged images JSON reads as no images,
// and a text-file list with one object lacking content reads as no files at all.
TEST_F(ConversationRepositoryTest, MessageWatchOrdersBySequenceAndReadsBadAttachmentsAsNone) {
  const auto conv = create();
  AppendMessageOptions withFiles;
  withFiles.images = {QStringLiteral("data:image/png;base64,AA")};
  withFiles.textFiles = {{QStringLiteral("a"), QStringLiteral("1")}};
  const auto second = append(conv.id, 1, withFiles);
  append(conv.id, 0);
  setMessageColumn(second.id, "images_json", QStringLiteral("not json"));
  setMessageColumn(second.id, "text_files_json", QStringLiteral(R"([{"name":"a","content":"1"},{"name":"b"}])"));

  auto watch = repo->watchMessages(conv.id);
  const auto first = run(watch->first());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].sequence, 0);
  EXPECT_EQ(first[1].sequence, 1);
  EXPECT_TRUE(first[1].images.empty());
  EXPECT_TRUE(first[1].textFiles.empty());

  // The watch's next result, requested before the append, includes the new third message.
  auto next = watch->next();
  append(conv.id, 2);
  EXPECT_EQ(run(std::move(next)).size(), 3u);
}

}  // namespace
}  // namespace vexmora::ai_chat::test
