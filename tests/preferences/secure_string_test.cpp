/*
 * Tests secret preferences read through the fixture's container. Each secret provider keeps its
 * value only in the in-memory keychain, under a fixed entry name, and never in the preference
 * file. SecureStringPreferenceNotifier loads its text asynchronously, shows "" while a load fails,
 * and deletes the entry on an empty update. On a keychain error it returns false and keeps its
 * state, and it ignores a read that finishes after an update. The keychain's fail/allow and
 * holdReads/releaseReads calls inject those errors and delays.
 */
#include <QSignalSpy>

#include "preferences_fixture.h"

namespace vexmora::test {
namespace {

using SecureStringTest = PreferencesFixture;
using Op = InMemoryKeychain::Operation;

TEST_F(SecureStringTest, EverySecretSettingLivesInTheKeychainOnly) {
  using P = Preferences;
  const std::pair<const ProviderKey<P::Secret>*, const char*> cases[] = {
      {&P::newApiBearerToken, "secure_new_api_bearer_token"},
      {&P::vexMoraLastLoginPassword, "secure_vex_mora_last_login_password"},
      {&P::byokPerRequestApiKey, "secure_byok_per_request_api_key"},
      {&P::vexMoraMacosApnsDeviceToken, "secure_vex_mora_macos_apns_device_token"},
      {&P::vexMoraIosApnsDeviceToken, "secure_vex_mora_ios_apns_device_token"},
      {&P::vexMoraIosJpushRegistrationId, "secure_vex_mora_ios_jpush_registration_id"},
      {&P::vexMoraAndroidPushToken, "secure_vex_mora_android_push_token"},
  };
  // Setting a plain preference first makes the file exist, so the checks on the file's text below
  // look at real content.
  sync(container->read(P::introCompleted)->update(true));  // the file exists and holds plain settings
  for (const auto& [provider, item] : cases) {
    SCOPED_TRACE(item);
    EXPECT_EQ(provider->name, item);
    // An empty describe leaves nothing for the observer to print.
    EXPECT_FALSE(provider->describe) << "the observer must never print a secret";
    auto secret = container->read(*provider);
    sync(secret->waitUntilLoaded());
    // Before any write, a loaded secret shows the empty text.
    EXPECT_EQ(secret->state(), "");
    const QString value = QString("s3cret-") + item;
    ASSERT_TRUE(sync(secret->update(value)));
    EXPECT_EQ(secret->state(), value);
    EXPECT_EQ(keychain->entries().at(item), value);
    EXPECT_FALSE(store->contains(item));
    // The whole file text is searched, so the secret may appear under no key at all.
    EXPECT_FALSE(fileText().contains("s3cret")) << fileText().toStdString();
  }
  EXPECT_TRUE(fileText().contains("intro_completed"));
}

TEST_F(SecureStringTest, LoadsTheStoredTextAndDeletesOnEmpty) {
  sync(keychain->write("secure_vex_mora_last_login_password", "pw"));
  auto password = container->read(Preferences::vexMoraLastLoginPassword);
  sync(password->waitUntilLoaded());
  EXPECT_EQ(password->state(), "pw");

  // The spy counts stateChanged emissions: clearing the text must emit exactly one.
  QSignalSpy changes(password.get(), &SecureStringPreferenceNotifier::stateChanged);
  ASSERT_TRUE(sync(password->update("")));
  EXPECT_EQ(password->state(), "");
  EXPECT_EQ(keychain->entries().count("secure_vex_mora_last_login_password"), 0u);
  EXPECT_EQ(changes.count(), 1);
}

TEST_F(SecureStringTest, AFailedUpdateIsReportedAndKeepsTheState) {
  sync(keychain->write("secure_byok_per_request_api_key", "old"));
  auto key = container->read(Preferences::byokPerRequestApiKey);
  sync(key->waitUntilLoaded());
  // A non-empty value goes through a keychain write and an empty one through a remove, so each
  // pair makes exactly one operation fail.
  for (const auto& [operation, value] : {std::pair{Op::Write, QString("new")}, std::pair{Op::Remove, QString()}}) {
    keychain->fail(operation, "keychain unavailable");
    EXPECT_FALSE(sync(key->update(value)));
    EXPECT_EQ(key->state(), "old");
    EXPECT_EQ(keychain->entries().at("secure_byok_per_request_api_key"), "old");
    // Allowing the operation again before the next pair keeps only one failure active at a time.
    keychain->allow(operation);
  }
  EXPECT_TRUE(log->has(logging::Level::Warning, "SecureStringPreferenceNotifier",
                       "error updating secure preference[secure_byok_per_request_api_key]: keychain unavailable"));
}

TEST_F(SecureStringTest, AFailedLoadShowsTheEmptyText) {
  // The failure is set before the notifier exists, so its very first load fails.
  keychain->fail(Op::Read, "locked");
  auto token = container->read(Preferences::newApiBearerToken);
  sync(token->waitUntilLoaded());
  EXPECT_EQ(token->state(), "");
  EXPECT_TRUE(log->has(logging::Level::Warning, "SecureStringPreferenceNotifier",
                       "error reading secure preference[secure_new_api_bearer_token]: locked"));
}

TEST_F(SecureStringTest, ASlowLoadNeverBringsBackTheOldText) {
  struct Case {
    const char* name;
    QString update;
  } cases[] = {{"replaced", "new"}, {"removed", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes "old" again because the removed case deleted it.
    sync(keychain->write("secure_vex_mora_push", "old"));
    // Held reads keep the load that the constructor starts from answering until they are released.
    keychain->holdReads();
    SecureStringPreferenceNotifier notifier(keychain, "secure_vex_mora_push");
    ASSERT_TRUE(sync(notifier.update(c.update)));
    EXPECT_EQ(notifier.state(), c.update);
    keychain->releaseReads();  // the read that started first answers "old" now
    sync(notifier.waitUntilLoaded());
    // Processing events delivers any queued result of the late read, so the check below would
    // catch it overwriting the update.
    QCoreApplication::processEvents();
    EXPECT_EQ(notifier.state(), c.update);
  }
}

}  // namespace
}  // namespace vexmora::test
