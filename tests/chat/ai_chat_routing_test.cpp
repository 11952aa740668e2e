/*
 * Exercises the pure chat-turn helpers: composing user text with attached files, building the
 * relay message history, converting stored messages to turns, chronological sorting, choosing the
 * richer of two versions of a turn, merging in-memory and stored snapshots, comparing turn lists,
 * and the list edits that finalize answers, insert errors and mark failed sends. Small builders
 * make turns whose optional times are seconds after one fixed instant. shape() reduces a list to
 * role:text strings, so each table of cases states its expected order compactly.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json/json_writer.h"
#include "features/ai_chat/util/ai_chat_routing.h"

namespace vexmora::ai_chat {
namespace {

// Times are offsets in seconds from one fixed instant, so cases compare by the numbers given;
// at(10) is ten seconds after at(0).
QDateTime at(int seconds) { return QDateTime(QDate(2026, 3, 1), QTime(10, 0)).addSecs(seconds); }

// A user turn gets only sentAt, and only when a time is given; the sorting cases show this is the
// field that orders user turns.
ChatTurn user(const QString& text, std::optional<int> sent = std::nullopt) {
  ChatTurn t{.isUser = true, .text = text};
  if (sent) t.sentAt = at(*sent);
  return t;
}
// An assistant turn gets only completedAt, so a call without a time yields a turn that sorts after
// all timed turns.
ChatTurn assistant(const QString& text, std::optional<int> completed = std::nullopt) {
  ChatTurn t{.isUser = false, .text = text};
  if (completed) t.completedAt = at(*completed);
  return t;
}
// These make the error and ephemeral assistant tails that history building skips and that error
// insertion may drop.
ChatTurn errorTurn(const QString& text) { return ChatTurn{.isUser = false, .text = text, .isError = true}; }
ChatTurn streaming(const QString& text) { return ChatTurn{.isUser = false, .text = text, .isStreaming = true}; }
ChatTurn preparing() {
  return ChatTurn{.isUser = false, .assistantDraftPhase = AssistantDraftPhase::preparing};
}
// Sets the failed-send flag on a plain user turn; shape() shows it as a trailing '!'.
ChatTurn failedUser(const QString& text) {
  ChatTurn t = user(text);
  t.userSendFailed = true;
  return t;
}

// "u:text", "a:text", "e:text", with "!" for userSendFailed.
QStringList shape(const ChatTurnList& turns) {
  QStringList out;
  for (const auto& t : turns)
    out << QString(t.isError ? "e" : t.isUser ? "u" : "a") + ":" + t.text + (t.userSendFailed ? "!" : "");
  return out;
}

// Serializes through the compact writer, so each expected history is one exact JSON string with
// keys in insertion order.
std::string history(const ChatTurnList& turns) { return json::write(buildHistoryFromTurns(turns)); }

TEST(ComposeUserContent, TextAndFiles) {
  struct Case {
    const char* name;
    QString text;
    std::vector<AttachedTextFile> files;
    QString expected;
  };
  // The text is trimmed only when files are attached. Each file adds a '--- name ---' header,
  // trailing newlines of file content go while leading spaces stay, and blank text leaves no
  // leading separator.
  const Case cases[] = {
      {"no files keeps the text untrimmed", "  hi  ", {}, "  hi  "},
      {"one file", "  Check this  ", {{"a.txt", "x\n"}}, "Check this\n\n--- a.txt ---\nx"},
      {"blank text starts with the header", " \n ", {{"a.txt", "x"}}, "--- a.txt ---\nx"},
      {"two files, leading space of content kept", "t", {{"a", "  one"}, {"b", "two\n\n"}},
       "t\n\n--- a ---\n  one\n\n--- b ---\ntwo"},
      {"empty file content", "", {{"e", ""}}, "--- e ---"},
  };
  for (const auto& c : cases) EXPECT_EQ(composeUserContentForApi(c.text, c.files), c.expected) << c.name;
}

TEST(BuildHistory, MessagesForTheRelay) {
  ChatTurn withImages = user("look");
  withImages.images = {{"data:image/png;base64,AA", "image/png"}, {"data:image/jpeg;base64,BB", "image/jpeg"}};
  ChatTurn imagesOnly = user("   ");
  imagesOnly.images = {{"data:image/png;base64,AA", "image/png"}};
  ChatTurn withFile = user("q");
  withFile.textFiles = {{"f.txt", "body"}};
  ChatTurn reasoned = assistant("answer");
  reasoned.reasoning = "hidden";
  reasoned.outputImages = {"o"};
  // Only the isStreaming flag and the preparing phase keep an assistant turn out of the history;
  // this draft has neither, so it is sent with empty content.
  ChatTurn streamingDraft = ChatTurn{.isUser = false, .text = "", .assistantDraftPhase = AssistantDraftPhase::streaming};

  struct Case {
    const char* name;
    ChatTurnList turns;
    std::string expected;
  };
  // Images turn content from a string into an array of parts, with a text part first only when the
  // text is not blank. Assistant turns send their text alone, without reasoning or output images.
  const Case cases[] = {
      {"plain pair", {user("hi"), assistant(" yo ")},
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":" yo "}])"},
      {"skips errors, streaming and preparing drafts", {user("hi"), errorTurn("x"), streaming("s"), preparing()},
       R"([{"role":"user","content":"hi"}])"},
      {"a finished draft in streaming phase is sent", {streamingDraft}, R"([{"role":"assistant","content":""}])"},
      {"images become parts", {withImages},
       R"([{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BB"}}]}])"},
      {"images with blank text have no text part", {imagesOnly},
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}])"},
      {"files are composed in", {withFile}, R"([{"role":"user","content":"q\n\n--- f.txt ---\nbody"}])"},
      {"assistant sends only its text", {reasoned}, R"([{"role":"assistant","content":"answer"}])"},
      {"empty", {}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(history(c.turns), c.expected) << c.name;
}

// Id and content derive from the sequence, so message("user", 0, 0) has content "user0" and the
// expected order can be read off the texts.
AiChatMessage message(const QString& role, qint64 sequence, int created) {
  AiChatMessage m;
  m.id = QString::number(sequence);
  m.role = role;
  m.content = role + QString::number(sequence);
  m.sequence = sequence;
  m.createdAt = at(created);
  return m;
}

TEST(StoredMessagesToTurns, FieldsPerRole) {
  // The expected MIME types show that the part before the semicolon is kept with 'data:' removed,
  // and a string without a semicolon is kept whole.
  AiChatMessage u = message("user", 0, 0);
  u.images = {"data:image/png;base64,AA", "noSemicolon", "xdata:image/gif;base64"};
  u.textFiles = {{"a", "1"}};
  AiChatMessage a = message("assistant", 1, 10);
  a.reasoning = "why";
  a.reasoningDurationMs = 2500;
  a.modelId = "m";
  a.responseDurationMs = 9000;
  a.completedAt = at(20);
  a.outputImages = {"o"};
  AiChatMessage unfinished = message("assistant", 2, 30);
  AiChatMessage system = message("system", 3, 40);
  system.modelId = "ignored";
  system.reasoningDurationMs = 5;

  // Input comes in reverse order. The output u, a, unfinished, system follows the sort times 0, 20
  // and 30 seconds, with the untimed system turn last.
  const ChatTurnList turns = chatTurnsFromAiChatMessages({system, unfinished, a, u});
  ASSERT_EQ(turns.size(), 4u);
  const ChatTurn& tu = turns[0];
  EXPECT_TRUE(tu.isUser);
  EXPECT_EQ(tu.sentAt, at(0));
  EXPECT_EQ(tu.completedAt, std::nullopt);
  ASSERT_EQ(tu.images.size(), 3u);
  EXPECT_EQ(tu.images[0], (AttachedImage{"data:image/png;base64,AA", "image/png"}));
  EXPECT_EQ(tu.images[1].mimeType, "noSemicolon");
  EXPECT_EQ(tu.images[2].mimeType, "ximage/gif");
  EXPECT_EQ(tu.textFiles, (std::vector<AttachedTextFile>{{"a", "1"}}));

  const ChatTurn& ta = turns[1];
  EXPECT_FALSE(ta.isUser);
  EXPECT_EQ(ta.reasoning, "why");
  // Reasoning starts at the creation time and ends reasoningDurationMs later: created at 10 s plus
  // 2500 ms gives 12.5 s.
  EXPECT_EQ(ta.reasoningStartedAt, at(10));
  EXPECT_EQ(ta.reasoningEndedAt, at(10).addMSecs(2500));
  EXPECT_EQ(ta.modelId, "m");
  EXPECT_EQ(ta.responseDurationMs, 9000);
  EXPECT_EQ(ta.completedAt, at(20));
  EXPECT_EQ(ta.outputImages, QStringList{"o"});
  EXPECT_EQ(ta.sentAt, std::nullopt);
  EXPECT_FALSE(ta.isStreaming || ta.reasoningActive || ta.userSendFailed || ta.assistantDraftPhase);

  // Without a stored completion time, an assistant turn takes its creation time as completedAt,
  // and without reasoning it gets no reasoning start.
  EXPECT_EQ(turns[2].completedAt, at(30));
  EXPECT_EQ(turns[2].reasoningStartedAt, std::nullopt);

  // Neither side: no sort time, so it goes last, and no assistant-only fields.
  const ChatTurn& ts = turns[3];
  EXPECT_FALSE(ts.isUser);
  EXPECT_EQ(ts.text, "system3");
  EXPECT_FALSE(ts.modelId || ts.completedAt || ts.sentAt || ts.reasoningStartedAt);
}

// Each known errorKind sets exactly its own flag; an unknown kind or none leaves only isError set.
TEST(StoredMessagesToTurns, ErrorKindSetsAtMostOneFlag) {
  struct Case {
    std::optional<QString> kind;
    bool paused, cloud, quota;
  };
  const Case cases[] = {{"model_api_paused", true, false, false},
                        {"cloud_forwarding_disabled", false, true, false},
                        {"insufficient_user_quota", false, false, true},
                        {"other", false, false, false},
                        {std::nullopt, false, false, false}};
  for (const auto& c : cases) {
    AiChatMessage m = message("assistant", 0, 0);
    m.isError = true;
    m.errorKind = c.kind;
    const ChatTurn t = chatTurnsFromAiChatMessages({m}).at(0);
    EXPECT_TRUE(t.isError);
    EXPECT_EQ(t.isModelApiPausedError, c.paused) << c.kind.value_or("none").toStdString();
    EXPECT_EQ(t.isCloudForwardingDisabledByUserError, c.cloud) << c.kind.value_or("none").toStdString();
    EXPECT_EQ(t.isInsufficientQuotaError, c.quota) << c.kind.value_or("none").toStdString();
  }
}

TEST(StoredMessagesToTurns, EqualSequencesFallBackToCreationTimeThenSortTime) {
  // Sorted by sequence first, then chronologically by sort time.
  const ChatTurnList turns = chatTurnsFromAiChatMessages(
      {message("assistant", 1, 50), message("user", 1, 40), message("user", 0, 60)});
  // The order follows the sort times 40, 50 and 60 seconds: user1, then assistant1, then user0,
  // even though user0 has the lowest sequence.
  EXPECT_EQ(shape(turns), (QStringList{"u:user1", "a:assistant1", "u:user0"}));
}

TEST(SortChronologically, StableWithUntimedTurnsLast) {
  struct Case {
    const char* name;
    ChatTurnList turns;
    QStringList expected;
  };
  // User turns sort by sentAt and assistant turns by completedAt. Turns with neither go after all
  // timed turns in their input order, and equal times keep input order.
  const Case cases[] = {
      {"by time", {assistant("b", 20), user("a", 10)}, {"u:a", "a:b"}},
      {"untimed last in their order", {user("x"), assistant("t2", 2), assistant("y"), user("t1", 1)},
       {"u:t1", "a:t2", "u:x", "a:y"}},
      {"ties keep input order", {assistant("first", 5), user("second", 5), assistant("third", 5)},
       {"a:first", "u:second", "a:third"}},
      {"user sorts by sentAt, not completedAt", {[] {
          // completedAt at 0 s would put this turn first if it counted; sentAt at 30 s puts it
          // after the assistant at 10 s.
          ChatTurn t = user("late", 30);
          t.completedAt = at(0);
          return t;
        }(), assistant("early", 10)},
       {"a:early", "u:late"}},
      {"single", {user("one")}, {"u:one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(sortChatTurnsChronologically(c.turns)), c.expected) << c.name;
}

TEST(PickRicher, Rules) {
  // The score counts text length plus reasoning length plus 512 for an output image. The image
  // turn with empty text scores 512 and beats 511 characters, while 1 + 600 = 601 beats that 512.
  ChatTurn withImage = assistant("");
  withImage.outputImages = {"o"};
  ChatTurn longReasoning = assistant("a");
  longReasoning.reasoning = QString(600, 'r');
  struct Case {
    const char* name;
    ChatTurn a, b;
    const char* expected;  // text of the winner
  };
  // Argument a is the in-memory turn and b the stored one. An error on either side wins over a
  // non-error, and a user/assistant pair is decided by time, with the user winning ties or a
  // missing time. An equal score keeps the stored turn.
  const Case cases[] = {
      {"only memory is an error", errorTurn("mem"), assistant("stored long text"), "mem"},
      {"only stored is an error", assistant("mem"), errorTurn("st"), "st"},
      {"two errors go on to the score", errorTurn("longer"), errorTurn("x"), "longer"},
      {"user vs assistant: earlier wins", assistant("mem", 5), user("st", 10), "mem"},
      {"user vs assistant: same time, user wins", assistant("mem", 5), user("st", 5), "st"},
      {"user vs assistant: a time missing, user wins", user("mem"), assistant("st", 1), "mem"},
      {"higher score wins", assistant("longer text"), assistant("short"), "longer text"},
      {"equal score: stored", assistant("aaa"), assistant("bbb"), "bbb"},
      {"images weigh 512", withImage, assistant(QString(511, 'x')), ""},
      {"reasoning counts", longReasoning, withImage, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickRicherChatTurn(c.a, c.b).text, c.expected) << c.name;
}

TEST(MergeSnapshots, Cases) {
  struct Case {
    const char* name;
    ChatTurnList memory, stored;
    QStringList expected;
  };
  // An empty stored list keeps memory unsorted, and an empty memory gives stored sorted. Equal
  // lengths take the richer turn per position, and a shorter stored list leaves memory untouched.
  // Otherwise positions merge pairwise and the extra stored turns follow.
  const Case cases[] = {
      {"stored empty: memory unsorted", {assistant("b", 20), user("a", 10)}, {}, {"a:b", "u:a"}},
      {"memory empty: stored sorted", {}, {assistant("b", 20), user("a", 10)}, {"u:a", "a:b"}},
      {"same length: richer per position", {user("q", 1), streaming("partial")}, {user("q", 1), assistant("partial answer", 2)},
       {"u:q", "a:partial answer"}},
      {"stored shorter: memory unchanged", {assistant("z", 9), user("a", 1), assistant("b", 2)}, {user("a", 1)},
       {"a:z", "u:a", "a:b"}},
      {"memory ends in user, stored adds assistants", {user("u1", 1), assistant("a1", 2), user("u2", 3)},
       {user("u1", 1), assistant("a1", 2), user("u2", 3), assistant("a2", 4), assistant("a3", 5)},
       {"u:u1", "a:a1", "u:u2", "a:a2", "a:a3"}},
      {"stored tail with a user turn: pairwise", {user("u1", 1), assistant("a1 longer", 2), user("u2", 3)},
       {user("u1", 1), assistant("a1", 2), user("u2", 3), user("u3", 4)},
       {"u:u1", "a:a1 longer", "u:u2", "u:u3"}},
      {"memory ends in assistant: pairwise then the rest", {user("u1", 1), assistant("a1", 2)},
       {user("u1", 1), assistant("a1 stored", 2), user("u2", 3)}, {"u:u1", "a:a1 stored", "u:u2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(mergeConversationTurnSnapshots(c.memory, c.stored)), c.expected) << c.name;
}

// Copies of one list compare equal; below, the second turn of a copy is changed one field at a
// time.
TEST(TurnListEquals, ComparesShownFieldsOnly) {
  const ChatTurnList base{user("q", 1), assistant("a", 2)};
  EXPECT_TRUE(chatTurnListEquals(base, base));
  EXPECT_TRUE(chatTurnListEquals(base, ChatTurnList(base)));
  // A difference in length alone makes the lists unequal.
  EXPECT_FALSE(chatTurnListEquals(base, {user("q", 1)}));

  using Edit = std::function<void(ChatTurn&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool equal;
  };
  // Each visible field breaks equality, while the draft phase, reasoningActive, reasoning times
  // and localPersistError do not.
  const Case cases[] = {
      {"text", [](ChatTurn& t) { t.text = "b"; }, false},
      {"reasoning", [](ChatTurn& t) { t.reasoning = "r"; }, false},
      {"isError", [](ChatTurn& t) { t.isError = true; }, false},
      {"isStreaming", [](ChatTurn& t) { t.isStreaming = true; }, false},
      {"paused flag", [](ChatTurn& t) { t.isModelApiPausedError = true; }, false},
      {"cloud flag", [](ChatTurn& t) { t.isCloudForwardingDisabledByUserError = true; }, false},
      {"quota flag", [](ChatTurn& t) { t.isInsufficientQuotaError = true; }, false},
      {"userSendFailed", [](ChatTurn& t) { t.userSendFailed = true; }, false},
      {"image mime", [](ChatTurn& t) { t.images = {{"u", "m"}}; }, false},
      {"text file", [](ChatTurn& t) { t.textFiles = {{"n", "c"}}; }, false},
      {"output images", [](ChatTurn& t) { t.outputImages = {"o"}; }, false},
      {"sentAt", [](ChatTurn& t) { t.sentAt = at(1); }, false},
      {"modelId", [](ChatTurn& t) { t.modelId = "m"; }, false},
      {"responseDurationMs", [](ChatTurn& t) { t.responseDurationMs = 1; }, false},
      {"completedAt", [](ChatTurn& t) { t.completedAt = at(3); }, false},
      {"draft phase ignored", [](ChatTurn& t) { t.assistantDraftPhase = AssistantDraftPhase::preparing; }, true},
      {"reasoningActive ignored", [](ChatTurn& t) { t.reasoningActive = true; }, true},
      {"reasoning times ignored", [](ChatTurn& t) { t.reasoningStartedAt = t.reasoningEndedAt = at(7); }, true},
      {"localPersistError ignored", [](ChatTurn& t) { t.localPersistError = "disk"; }, true},
  };
  for (const auto& c : cases) {
    ChatTurnList changed = base;
    c.edit(changed[1]);
    EXPECT_EQ(chatTurnListEquals(base, changed), c.equal) << c.name;
  }
}

TEST(ListEdits, FinalizedAssistantTurn) {
  struct Case {
    const char* name;
    ChatTurnList turns;
    QStringList expected;
  };
  // Any trailing assistant turn (draft, error or earlier answer) is replaced; otherwise the answer
  // is appended. A failed mark on the user turn before the tail is cleared only when that tail was
  // a finished answer, not an error.
  const Case cases[] = {
      {"empty appends", {}, {"a:done"}},
      {"after a user turn appends", {user("q")}, {"u:q", "a:done"}},
      {"replaces a draft", {user("q"), streaming("par")}, {"u:q", "a:done"}},
      {"replaces an error turn", {user("q"), errorTurn("x")}, {"u:q", "a:done"}},
      {"clears the failure of the user turn before a finished answer", {failedUser("q"), assistant("old")},
       {"u:q", "a:done"}},
      {"keeps the failure when the tail is an error", {failedUser("q"), errorTurn("x")}, {"u:q!", "a:done"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shape(replaceOrAppendFinalizedAssistantTurn(c.turns, assistant("done"))), c.expected) << c.name;
}

TEST(ListEdits, AssistantErrorTurn) {
  ChatTurn blank = assistant("  ");
  blank.reasoning = " \n";
  ChatTurn imageOnly = assistant("");
  imageOnly.outputImages = {"o"};
  struct Case {
    const char* name;
    ChatTurnList turns;
    QStringList expected;
  };
  // Ephemeral tails (blank text and reasoning, preparing, streaming) and at most one older error
  // are dropped. The user turn is marked failed only when it ends up right before the new error,
  // and a finished answer stays even with no text.
  const Case cases[] = {
      {"empty", {}, {"e:boom"}},
      {"drops a streaming draft and marks the user turn", {user("q"), streaming("par")}, {"u:q!", "e:boom"}},
      {"drops several ephemeral tails", {user("q"), blank, preparing(), streaming("s")}, {"u:q!", "e:boom"}},
      {"takes the place of an older error", {user("q"), errorTurn("old")}, {"u:q!", "e:boom"}},
      {"only one older error goes", {user("q"), errorTurn("older"), errorTurn("old")}, {"u:q", "e:older", "e:boom"}},
      {"a finished answer stays", {user("q"), assistant("fine")}, {"u:q", "a:fine", "e:boom"}},
      {"an answer with output images stays", {user("q"), imageOnly}, {"u:q", "a:", "e:boom"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shape(replaceOrAppendAssistantErrorTurn(c.turns, errorTurn("boom"))), c.expected) << c.name;
}

TEST(ListEdits, UserSendFailureMarks) {
  struct Case {
    const char* name;
    ChatTurnList turns;
    QStringList failedForErrorTail;
    QStringList clearedAfterAnswer;
  };
  // The first helper marks a user turn followed by a trailing error and leaves other lists as they
  // are. The second clears a mark only when a finished, non-streaming assistant answer follows the
  // user turn.
  const Case cases[] = {
      {"single", {failedUser("q")}, {"u:q!"}, {"u:q!"}},
      {"user then error", {user("q"), errorTurn("x")}, {"u:q!", "e:x"}, {"u:q", "e:x"}},
      {"failed user then answer", {failedUser("q"), assistant("a")}, {"u:q!", "a:a"}, {"u:q", "a:a"}},
      {"failed user then streaming", {failedUser("q"), streaming("s")}, {"u:q!", "a:s"}, {"u:q!", "a:s"}},
      {"assistant then error", {assistant("a"), errorTurn("x")}, {"a:a", "e:x"}, {"a:a", "e:x"}},
      {"ends with a user turn", {failedUser("q"), user("r")}, {"u:q!", "u:r"}, {"u:q!", "u:r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape(turnsWithUserSendFailedForErrorTail(c.turns)), c.failedForErrorTail) << c.name;
    EXPECT_EQ(shape(turnsWithUserSendFailureClearedAfterSuccessfulAssistant(c.turns)), c.clearedAfterAnswer) << c.name;
  }
}

// copyWith sets localPersistError when given a value and keeps the old one for nullopt.
// userSendFailed is replaced outright, and other fields such as sentAt carry over.
TEST(ChatTurnCopy, SetsButNeverClearsThePersistError) {
  const ChatTurn t = user("q").copyWith(QString("disk full"), true);
  EXPECT_EQ(t.localPersistError, "disk full");
  EXPECT_TRUE(t.userSendFailed);
  const ChatTurn again = t.copyWith(std::nullopt, false);
  EXPECT_EQ(again.localPersistError, "disk full");
  EXPECT_FALSE(again.userSendFailed);
  EXPECT_EQ(again.sentAt, t.sentAt);
}

}  // namespace
}  // namespace vexmora::ai_chat
