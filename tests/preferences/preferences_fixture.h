/*
 * SetUp opens the store before building the container, so the container's overrides hand out that
 * same store and the fixture's keychain. This lets tests check through store, keychain and
 * fileText() what code reading from the container wrote. CapturingPrinter is installed as the log
 * printer with every level enabled, and TearDown detaches it again.
 */
#pragma once
// A preference store on a temporary file, an in-memory keychain, a state container that hands
// both out, and the log records written meanwhile.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/async_test.h"
#include "core/logger/logger.h"
#include "core/platform/keychain/in_memory_keychain.h"
#include "core/preferences/preferences.h"

namespace vexmora::test {


class CapturingPrinter : public logging::LogPrinter {
 public:
  // The lock is taken because log records may arrive from other threads while a test reads them.
  void onLog(const logging::LogRecord& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
  bool has(logging::Level level, const std::string& logger, const std::string& message) const {
    std::lock_guard lock(mutex);
    // A record matches only when its level, logger name and message text are all equal.
    for (const auto& r : records)
      if (r.level == level && r.loggerName == logger && r.message == message) return true;
    return false;
  }
  std::vector<std::string> messages(const std::string& logger) const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : records)
      if (r.loggerName == logger) out.push_back(r.message);
    return out;
  }
  // The mutex is mutable so that the const queries has() and messages() can lock it.
  mutable std::mutex mutex;
  // Tests clear records directly between phases, outside the lock.
  std::vector<logging::LogRecord> records;
};

class PreferencesFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Level All lets Debug records through, which store tests look for.
    logging::LogRoot::setMinimumLevel(logging::Level::All);
    logging::LogRoot::setPrinter(log);
    store = sync(PreferenceStore::open(storePath()));
    container = std::make_unique<StateContainer>(std::vector<ProviderOverride>{
        overrideWithValue(sharedPreferencesProvider, store),
        overrideWithValue<Keychain>(keychainProvider, keychain)});
  }
  // Detaching the printer stops later logging from reaching a printer owned by a destroyed
  // fixture.
  void TearDown() override { logging::LogRoot::setPrinter(nullptr); }

  QString storePath() const { return dir.filePath("config/preferences.json"); }
  QByteArray fileText() const {
    QFile file(storePath());
    // A file that does not exist yet reads as empty bytes, so contains() checks on it simply fail
    // to match.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
  }
  // A store whose file can never be written: its folder would have to be a regular file.
  std::shared_ptr<PreferenceStore> unwritableStore() {
    // An empty regular file named blocker sits where the store's parent folder would have to be.
    // Opening still succeeds because there is nothing to read, while every write fails. EXPECT is
    // used because ASSERT cannot return from a function that returns a value.
    QFile blocker(dir.filePath("blocker"));
    EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    return sync(PreferenceStore::open(dir.filePath("blocker/preferences.json")));
  }

  // QTemporaryDir deletes its folder and everything written into it when the fixture is destroyed.
  QTemporaryDir dir;
  std::shared_ptr<CapturingPrinter> log = std::make_shared<CapturingPrinter>();
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<PreferenceStore> store;
  std::unique_ptr<StateContainer> container;
};

}  // namespace vexmora::test
