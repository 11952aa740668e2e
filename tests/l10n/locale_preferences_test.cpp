// Locale choice, its persistence, and the table that follows the current locale.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/async/shared_task.h"
#include "core/localization/locale_preferences.h"
#include "core/logger/logger.h"
#include "core/preferences/preference_store.h"
#include "support/async_test.h"

namespace vexmora {
namespace {

// A LocaleStore held in memory: readLocale returns value, and writeLocale waits a millisecond
// before it either throws (when failWrites is set) or stores the name and counts the write, so a
// test can look at the state between a change and its persistence.
class FakeLocaleStore : public LocaleStore {
 public:
  explicit FakeLocaleStore(std::optional<QString> v = std::nullopt) : value(std::move(v)) {}
  std::optional<QString> readLocale() const override { return value; }
  QCoro::Task<void> writeLocale(QString name) override {
    co_await delay(std::chrono::milliseconds(1));  // a write completes later, as on disk
    // The throw comes before value and writes are touched, so a failed write leaves the earlier
    // stored name in place, which the failed-write checks rely on.
    if (failWrites) throw std::runtime_error("disk full");
    value = name;
    ++writes;
  }
  // What the next readLocale returns; std::nullopt means nothing is stored.
  std::optional<QString> value;
  bool failWrites = false;
  int writes = 0;
};

// Keeps every log record so a test can check its level, logger name, message and attached error.
class CapturingPrinter : public logging::LogPrinter {
 public:
  void onLog(const logging::LogRecord& r) override { records.push_back(r); }
  std::vector<logging::LogRecord> records;
};

class LocalePreferencesTest : public ::testing::Test {
 protected:
  // Installs the capturing printer for this test and saves the one it replaces; TearDown puts that
  // one back so later tests log as before.
  void SetUp() override {
    previous_ = logging::LogRoot::printer();
    printer_ = std::make_shared<CapturingPrinter>();
    logging::LogRoot::setPrinter(printer_);
  }
  void TearDown() override { logging::LogRoot::setPrinter(previous_); }
  std::shared_ptr<CapturingPrinter> printer_;
  std::shared_ptr<logging::LogPrinter> previous_;
};

// Builds a device locale from a tag such as "zh-Hant-TW" through DeviceLocale::parse.
DeviceLocale device(const char* tag) { return DeviceLocale::parse(QString::fromLatin1(tag)); }

// Each row pairs a stored value, or none, with a device tag and the expected starting locale. With
// nothing stored the device decides, e.g. "pt-PT" gives ptBr and "de-DE" falls to en. A stored
// name such as "zh" or "ptBr" wins over the device. Other stored forms, like "zh_CN", "EN" or an
// empty string, give en and exactly one error record.
TEST_F(LocalePreferencesTest, InitialLocale) {
  struct Row {
    std::optional<QString> stored;
    const char* device;
    AppLocale expected;
    bool logsError;
  };
  const Row rows[] = {
      {std::nullopt, "zh-Hant-TW", AppLocale::zhTw, false},
      {std::nullopt, "pt-PT", AppLocale::ptBr, false},
      {std::nullopt, "de-DE", AppLocale::en, false},
      {QStringLiteral("zh"), "fr-FR", AppLocale::zhCn, false},
      {QStringLiteral("fa"), "zh-TW", AppLocale::fa, false},
      {QStringLiteral("ptBr"), "en", AppLocale::ptBr, false},
      {QStringLiteral("zh_CN"), "fr", AppLocale::en, true},
      {QStringLiteral("pt_BR"), "fr", AppLocale::en, true},
      {QStringLiteral("EN"), "fr", AppLocale::en, true},
      {QStringLiteral(""), "fr", AppLocale::en, true},
  };
  for (const Row& r : rows) {
    // The trace names the stored value, or "<absent>", so a failure shows which row broke.
    SCOPED_TRACE(r.stored.value_or(QStringLiteral("<absent>")).toStdString());
    // Records are cleared per row so the error count belongs to this row alone.
    printer_->records.clear();
    auto store = std::make_shared<FakeLocaleStore>(r.stored);
    // The device callback captures r by reference; r lives for the whole iteration, which covers
    // the lifetime of prefs.
    LocalePreferences prefs(store, [&] { return device(r.device); });
    EXPECT_EQ(prefs.locale(), r.expected);
    EXPECT_EQ(store->value, r.stored);  // neither a device match nor a bad value is written back
    EXPECT_EQ(store->writes, 0);
    if (r.logsError) {
      ASSERT_EQ(printer_->records.size(), 1u);
      const auto& record = printer_->records.front();
      EXPECT_EQ(record.level, logging::Level::Error);
      EXPECT_EQ(record.loggerName, "LocalePreferences");
      // The message carries the raw stored string in brackets, e.g. "error setting locale: [EN]".
      EXPECT_EQ(record.message, "error setting locale: [" + r.stored->toStdString() + "]");
      EXPECT_TRUE(record.error.has_value());
    } else {
      EXPECT_TRUE(printer_->records.empty());
    }
  }
}

// changeLocale must update locale() and emit localeChanged at once, while the stored value changes
// only when the returned task runs to the end of the fake's delayed write.
TEST_F(LocalePreferencesTest, ChangeLocaleTakesEffectBeforeTheWriteAndPersists) {
  auto store = std::make_shared<FakeLocaleStore>();
  LocalePreferences prefs(store, [] { return device("en-US"); });
  QSignalSpy changed(&prefs, &LocalePreferences::localeChanged);

  // The task is held, not run, so the checks below see the state before the delayed write.
  auto pending = prefs.changeLocale(AppLocale::fa);
  EXPECT_EQ(prefs.locale(), AppLocale::fa);  // set before the write completes
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(changed.count(), 1);
  test::run(std::move(pending));
  EXPECT_EQ(store->value, QStringLiteral("fa"));

  test::run(prefs.changeLocale(AppLocale::zhCn));
  EXPECT_EQ(store->value, QStringLiteral("zhCn"));  // the stored form is the enumeration name

  // From here writes fail: the task throws through test::run, yet the locale in memory moves to es
  // while the store keeps zhCn.
  store->failWrites = true;
  EXPECT_THROW(test::run(prefs.changeLocale(AppLocale::es)), std::runtime_error);
  EXPECT_EQ(prefs.locale(), AppLocale::es);  // stays for this run
  EXPECT_EQ(store->value, QStringLiteral("zhCn"));
  // The next start reads what was stored.
  EXPECT_EQ(LocalePreferences(store).locale(), AppLocale::zhCn);
}

// Through the container: the store override supplies "ru", loadTranslations builds the first
// table, and a later change to es must rebuild the table and persist "es".
TEST_F(LocalePreferencesTest, TranslationsFollowTheLocale) {
  auto store = std::make_shared<FakeLocaleStore>(QStringLiteral("ru"));
  StateContainer container({overrideWithValue<LocaleStore>(localeStoreProvider, store)});
  test::run(loadTranslations(container));
  auto notifier = container.read(translationsProvider);
  ASSERT_TRUE(notifier->current());
  EXPECT_EQ(notifier->current()->locale(), AppLocale::ru);

  QSignalSpy changed(notifier.get(), &TranslationsNotifier::translationsChanged);
  test::run(container.read(localePreferencesProvider)->changeLocale(AppLocale::es));
  // The table may be rebuilt after changeLocale's task ends, so the test waits up to a second for
  // translationsChanged unless it has already fired.
  if (changed.isEmpty()) changed.wait(1000);
  EXPECT_EQ(notifier->current()->locale(), AppLocale::es);
  EXPECT_EQ(notifier->current()->textOf("common.appTitle"), QStringLiteral("VexMora"));
  EXPECT_EQ(store->value, QStringLiteral("es"));

  // A replaced store decides the locale again.
  container.set<LocaleStore>(localeStoreProvider, std::make_shared<FakeLocaleStore>(QStringLiteral("tr")));
  // Replacing the store override makes the container rebuild the locale preferences from the new
  // store's "tr"; notifier->ready() then yields a table for that locale.
  EXPECT_EQ(container.read(localePreferencesProvider)->locale(), AppLocale::tr);
  auto table = test::run(notifier->ready());
  EXPECT_EQ(table->locale(), AppLocale::tr);
}

// An empty container has no preference store, and loadTranslations reports that as
// std::logic_error.
TEST_F(LocalePreferencesTest, StartUpFailsWithoutThePreferenceStore) {
  StateContainer container;  // the preference store was never loaded
  EXPECT_THROW(test::run(loadTranslations(container)), std::logic_error);
}

// The folder holds only en.json, so a stored "fa" fails to load with TextTableError, while a
// stored "en" loads from the same source.
TEST_F(LocalePreferencesTest, StartUpFailsWhenTheLocaleTableCannotBeLoaded) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile en(dir.filePath(QStringLiteral("en.json")));
  ASSERT_TRUE(en.open(QIODevice::WriteOnly));
  en.write(R"({"common.appTitle": "VexMora"})");
  en.close();
  auto source = std::make_shared<TextTableSource>(dir.path());
  StateContainer container({overrideWithValue<LocaleStore>(localeStoreProvider,
                                                           std::make_shared<FakeLocaleStore>(QStringLiteral("fa"))),
                            overrideWithValue(textTableSourceProvider, source)});
  EXPECT_THROW(test::run(loadTranslations(container)), TextTableError);

  StateContainer english({overrideWithValue<LocaleStore>(localeStoreProvider,
                                                         std::make_shared<FakeLocaleStore>(QStringLiteral("en"))),
                          overrideWithValue(textTableSourceProvider, source)});
  EXPECT_NO_THROW(test::run(loadTranslations(english)));
}

// Uses a real PreferenceStore file: changeLocale writes "fa" under the key "locale", and a second
// container opened on the same path reads fa back, as a restart would.
TEST_F(LocalePreferencesTest, PersistsInThePreferenceStore) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  {
    // This container ends with its scope before the same file is opened again.
    StateContainer container;
    container.set(sharedPreferencesProvider, test::run(PreferenceStore::open(path)));
    auto prefs = container.read(localePreferencesProvider);
    test::run(prefs->changeLocale(AppLocale::fa));
    EXPECT_EQ(container.read(sharedPreferencesProvider)->getString(QStringLiteral("locale")), QStringLiteral("fa"));
  }
  StateContainer restarted;
  restarted.set(sharedPreferencesProvider, test::run(PreferenceStore::open(path)));
  EXPECT_EQ(restarted.read(localePreferencesProvider)->locale(), AppLocale::fa);
}

}  // namespace
}  // namespace vexmora
