/*
 * Runs one keychain contract against two implementations through a typed test suite, where each
 * Kind struct supplies make() and available(). SetUp skips kinds that are unavailable, builds a
 * keychain and draws a random hex prefix. TearDown lists and removes every entry under that
 * prefix. Tests build entry names with name() so that cleanup finds them. A separate test checks
 * that the Secret Service keychain throws KeychainError when the session bus address points
 * nowhere.
 */
#include <QRandomGenerator>

#include "core/platform/keychain/secret_service_keychain.h"
#include "preferences_fixture.h"

namespace vexmora::test {
namespace {

// Both keychains keep one contract. The Secret Service one runs only inside a private D-Bus
// session with an unlocked gnome-keyring (scripts/run-tests sets VEXMORA_SECRET_SERVICE).
struct InMemory {
  // Each test gets a fresh empty keychain, so no entry crosses from one test to the next.
  static std::shared_ptr<Keychain> make() { return std::make_shared<InMemoryKeychain>(); }
  static bool available() { return true; }
};
struct SecretService {
  static std::shared_ptr<Keychain> make() {
    return std::make_shared<SecretServiceKeychain>("com.qorvels.hub.VexMora.Test");
  }
  // Availability depends only on the environment variable, and SetUp turns a false result into a
  // skip.
  static bool available() { return qEnvironmentVariableIsSet("VEXMORA_SECRET_SERVICE"); }
};

template <typename Kind>
class KeychainContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before make(), so keychain stays null for a skipped kind.
    if (!Kind::available()) GTEST_SKIP() << "no Secret Service (set VEXMORA_SECRET_SERVICE in a keyring session)";
    keychain = Kind::make();
    // A prefix of its own per run, so runs never see each other's entries.
    prefix = QString("vexmora_test_%1_").arg(QRandomGenerator::global()->generate64(), 0, 16);
  }
  void TearDown() override {
    // After a skip there is no keychain to clean, and dereferencing the null pointer would crash.
    if (!keychain) return;
    // Cleaning by prefix removes entries under any suffix, including ones left behind when an
    // assertion stopped a test early.
    for (const auto& [name, value] : sync(keychain->list(prefix))) sync(keychain->remove(name));
  }
  // With a prefix of "vexmora_test_1f_", name("token") gives "vexmora_test_1f_token".
  QString name(const char* suffix) const { return prefix + suffix; }

  std::shared_ptr<Keychain> keychain;
  QString prefix;
};

using Kinds = ::testing::Types<InMemory, SecretService>;
TYPED_TEST_SUITE(KeychainContract, Kinds);

TYPED_TEST(KeychainContract, WritesReplacesAndDeletesOneEntry) {
  auto& k = *this->keychain;
  const QString entry = this->name("token");
  // A name that was never written reads as nullopt, not as an empty string.
  EXPECT_EQ(sync(k.read(entry)), std::nullopt);

  sync(k.write(entry, "first"));
  EXPECT_EQ(sync(k.read(entry)), QString("first"));
  // The second value carries non-ASCII text and separator characters, so it must round-trip byte
  // for byte.
  sync(k.write(entry, "pässwörd ✓ with ; and ,"));
  EXPECT_EQ(sync(k.read(entry)), QString("pässwörd ✓ with ; and ,"));
  EXPECT_EQ(sync(k.list(entry)).size(), 1u) << "a write replaces, it never adds a second entry";

  sync(k.remove(entry));
  EXPECT_EQ(sync(k.read(entry)), std::nullopt);
  // Removing an entry that is already gone must not throw.
  EXPECT_NO_THROW(sync(k.remove(entry)));
}

TYPED_TEST(KeychainContract, ListsTheEntriesWhoseNamesBeginWithAPrefix) {
  auto& k = *this->keychain;
  sync(k.write(this->name("byok_local_secret_openai_12"), "sk-a"));
  sync(k.write(this->name("byok_local_secret_anthropic_3"), "sk-b"));
  sync(k.write(this->name("registered"), "[]"));

  // The "registered" entry shares the run prefix but not this longer one, so it must be left out.
  // Map equality compares both names and values.
  const auto found = sync(k.list(this->name("byok_local_secret_")));
  EXPECT_EQ(found, (std::map<QString, QString>{{this->name("byok_local_secret_anthropic_3"), "sk-b"},
                                               {this->name("byok_local_secret_openai_12"), "sk-a"}}));
  EXPECT_EQ(sync(k.list(this->prefix)).size(), 3u);
  EXPECT_TRUE(sync(k.list(this->name("nothing_"))).empty());
}

TEST(SecretServiceKeychain, WithoutASessionBusFailsInsteadOfKeepingTheSecret) {
  // The test runs only when no Secret Service session is configured.
  if (qEnvironmentVariableIsSet("VEXMORA_SECRET_SERVICE")) GTEST_SKIP() << "a Secret Service is running";
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  // The bus address names a socket path that does not exist, so no connection can be made.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vexmora-test-bus");
  SecretServiceKeychain keychain("com.qorvels.hub.VexMora.Test");
  EXPECT_THROW(sync(keychain.write("vexmora_test_unreachable", "secret")), KeychainError);
  // isNull tells an unset variable from one set to empty, so an unset variable is unset again
  // instead of becoming empty. EXPECT_THROW does not abort the test, so this restore runs even on
  // failure.
  if (saved.isNull())
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
}

}  // namespace
}  // namespace vexmora::test
