#pragma once
// A real database and preference store in a fresh temporary folder, a state container that
// hands both out, and helpers to sign in and to look at stored columns.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <optional>

#include "core/db/db.h"
#include "core/preferences/preferences.h"
#include "features/ai_chat/data/conversation_providers.h"
#include "features/ai_chat/data/conversation_repository.h"
#include "support/async_test.h"

namespace vexmora::ai_chat::test {

using vexmora::test::run;

class ChatFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path();
    database = std::make_shared<db::Db>(db::DbOptions{[path] { return path; }, [path] { return path; }, std::nullopt});
    store = run(PreferenceStore::open(dir.filePath("preferences.json")));
    container = std::make_unique<StateContainer>(std::vector<ProviderOverride>{
        overrideWithValue(db::dbProvider, database), overrideWithValue(sharedPreferencesProvider, store)});
    repo = container->read(conversationRepositoryProvider);
  }
  void TearDown() override {
    container.reset();
    repo.reset();
    database.reset();
  }

  void signIn(const QString& userId) { run(container->read(Preferences::newApiAuthUserId)->update(userId)); }

  // The stored text of one column of one message (none for NULL).
  std::optional<QString> messageColumn(const QString& messageId, const QString& column) {
    auto rows = run(database->customSelect(QStringLiteral("SELECT ") + column +
                                               QStringLiteral(" AS v FROM ai_chat_messages WHERE id = ?"),
                                           db::SqlArgs{messageId}));
    EXPECT_EQ(rows.size(), 1u);
    if (rows.empty()) return std::nullopt;
    return rows.front().text(QStringLiteral("v"));
  }

  // Writes a raw column value, as an older or foreign writer might have left it.
  void setMessageColumn(const QString& messageId, const QString& column, db::SqlValue value) {
    run(database->customStatement(QStringLiteral("UPDATE ai_chat_messages SET ") + column +
                                      QStringLiteral(" = ? WHERE id = ?"),
                                  db::SqlArgs{std::move(value), messageId}));
  }

  std::vector<AiChatMessage> messagesOf(const QString& conversationId) {
    return run(repo->watchMessages(conversationId)->first());
  }

  QTemporaryDir dir;
  std::shared_ptr<db::Db> database;
  std::shared_ptr<PreferenceStore> store;
  std::unique_ptr<StateContainer> container;
  std::shared_ptr<ConversationRepository> repo;
};

}  // namespace vexmora::ai_chat::test
