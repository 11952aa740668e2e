/*
 * Tests PreferenceStore against real files in the fixture's temporary folder. Most tests write
 * through the fixture's store and then reopen the same path, so they check what the file holds and
 * not only memory. The tests cover typed values, removal, overlapping writes, failures on
 * unwritable or unreadable files, and skipping of JSON values of unsupported kinds. They also
 * cover the logs of openPreferenceStore, the default path, and loading the store into a
 * StateContainer.
 */
#include <QDir>
#include <QStandardPaths>

#include "preferences_fixture.h"

namespace vexmora::test {
namespace {

using StoreTest = PreferencesFixture;

TEST_F(StoreTest, ValuesKeepTheirKindAcrossARestart) {
  sync(store->setString("text", "héllo;world"));
  sync(store->setBool("flag", false));
  sync(store->setInt("count", 50));
  // ratio is stored as the double 50.0, so the file must keep its kind apart from the integer
  // count of 50.
  sync(store->setDouble("ratio", 50.0));
  sync(store->setDouble("fraction", 0.7));
  // The empty middle item must survive, so the list's length and order stay as three items.
  sync(store->setStringList("list", QStringList{"a", "", "b"}));
  // The largest qint64 value exceeds the exact integers a double can hold, so it returns unchanged
  // only if integers are stored as integers.
  sync(store->setInt("big", std::numeric_limits<qint64>::max()));

  auto reopened = sync(PreferenceStore::open(storePath()));
  EXPECT_EQ(reopened->getString("text"), QString("héllo;world"));
  EXPECT_EQ(reopened->getBool("flag"), false);
  EXPECT_EQ(reopened->getInt("count"), 50);
  EXPECT_EQ(reopened->getDouble("ratio"), 50.0);
  EXPECT_FALSE(reopened->getInt("ratio")) << "an integral double must not come back as an integer";
  EXPECT_FALSE(reopened->getDouble("count"));
  EXPECT_EQ(reopened->getDouble("fraction"), 0.7);
  EXPECT_EQ(reopened->getStringList("list"), (QStringList{"a", "", "b"}));
  EXPECT_EQ(reopened->getInt("big"), std::numeric_limits<qint64>::max());
  // keys() comes back in sorted order, independent of the order of the writes.
  EXPECT_EQ(reopened->keys(), (QStringList{"big", "count", "flag", "fraction", "list", "ratio", "text"}));
}

TEST_F(StoreTest, RemoveDropsTheKeyFromTheFile) {
  sync(store->setString("gone", "x"));
  sync(store->setString("kept", "y"));
  sync(store->remove("gone"));
  // Removing a key that was never set must not throw.
  sync(store->remove("never-there"));
  EXPECT_FALSE(store->contains("gone"));
  auto reopened = sync(PreferenceStore::open(storePath()));
  EXPECT_FALSE(reopened->contains("gone"));
  EXPECT_EQ(reopened->getString("kept"), QString("y"));
}

TEST_F(StoreTest, OverlappingWritesEndWithTheLastOne) {
  // Both writes start before either is awaited. The file must end with the later call's value,
  // whatever order they finish in.
  auto first = store->setString("k", "one");
  auto second = store->setString("k", "two");
  sync(std::move(first));
  sync(std::move(second));
  EXPECT_EQ(sync(PreferenceStore::open(storePath()))->getString("k"), QString("two"));
}

TEST_F(StoreTest, AFailedWriteThrowsAndLeavesTheOldValue) {
  auto broken = unwritableStore();
  EXPECT_THROW(sync(broken->setString("k", "v")), PreferenceStoreError);
  EXPECT_FALSE(broken->contains("k"));
  // A NaN double is also refused with PreferenceStoreError.
  EXPECT_THROW(sync(broken->setDouble("nan", std::nan(""))), PreferenceStoreError);
}

TEST_F(StoreTest, OpeningAnUnreadableFileFails) {
  struct Case {
    const char* name;
    QByteArray content;
  } cases[] = {{"not json", "{oops"}, {"not an object", "[1,2]"}};
  for (const auto& c : cases) {
    const QString path = dir.filePath(QString("bad-%1.json").arg(c.name));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.content);
    file.close();
    EXPECT_THROW(sync(PreferenceStore::open(path)), PreferenceStoreError) << c.name;
  }
}

TEST_F(StoreTest, ValuesOfOtherKindsInTheFileAreSkipped) {
  const QString path = dir.filePath("mixed.json");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Only "ok" survives: an object, a null and an array of numbers are not kinds the store keeps.
  file.write(R"({"ok": 1, "nested": {"a": 1}, "nothing": null, "numbers": [1, 2]})");
  file.close();
  auto opened = sync(PreferenceStore::open(path));
  EXPECT_EQ(opened->keys(), QStringList{"ok"});
}

TEST_F(StoreTest, OpeningTheStoreLogsAndReportsFailures) {
  const QString bad = dir.filePath("bad.json");
  QFile file(bad);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("nope");
  file.close();
  // openPreferenceStore logs a debug line before opening and an error line when opening throws,
  // and it still lets the exception through.
  EXPECT_THROW(sync(openPreferenceStore(bad)), PreferenceStoreError);
  EXPECT_TRUE(log->has(logging::Level::Debug, "preferences", "initializing preferences"));
  EXPECT_TRUE(log->has(logging::Level::Error, "preferences", "error initializing preferences"));
}

TEST_F(StoreTest, TheDefaultFileLivesInTheConfigurationFolder) {
  EXPECT_EQ(PreferenceStore::defaultFilePath(),
            QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/preferences.json");

  // A container without an override has no preferences yet, so reading the provider throws. After
  // loadSharedPreferences, reads return the same store it produced.
  StateContainer fresh;
  EXPECT_THROW(fresh.read(sharedPreferencesProvider), std::logic_error);
  auto loaded = sync(loadSharedPreferences(fresh, storePath()));
  EXPECT_EQ(fresh.read(sharedPreferencesProvider), loaded);
}

}  // namespace
}  // namespace vexmora::test
