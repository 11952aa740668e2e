/*
 * Checks the declared preference settings over a store fixture: each setting's key, default and
 * stored form after an update, plus the value a fresh container reads back. It then checks how
 * values written by other code are read or rejected and logged, along with removal, reset, failed
 * writes, validators, computed defaults and the debug-mode default. Cases are closures built from
 * a provider key and run in a loop under SCOPED_TRACE, so a failure names its key. Each new
 * StateContainer made over the fixture's store plays the part of a later start of the program.
 */
#include <QSignalSpy>

#include <functional>

#include "preferences_fixture.h"

namespace vexmora::test {
namespace {

using DeclaredSettingsTest = PreferencesFixture;
using logging::Level;

// A named check run against the fixture; the name labels failures.
struct SettingCase {
  std::string key;
  std::function<void(DeclaredSettingsTest&)> check;
};

// The default on a fresh store, the stored form after an update, and the value read back by a
// notifier built afresh on the same store.
template <typename T, typename P>
SettingCase setting(const ProviderKey<PreferencesNotifier<T, P>>& provider, const char* key, T defaultValue,
                    T sample, PreferenceValue stored) {
  // provider is captured by reference, so the key passed in must still exist when check runs; the
  // other values are copied into the closure.
  return {key, [&provider, key, defaultValue, sample, stored](DeclaredSettingsTest& t) {
            auto notifier = t.container->read(provider);
            EXPECT_EQ(provider.name, key);
            EXPECT_EQ(notifier->entry().key(), QString(key));
            EXPECT_EQ(notifier->state(), defaultValue);
            // sync waits for the update to finish; a true result means the write went through.
            EXPECT_TRUE(sync(notifier->update(sample)));
            EXPECT_EQ(notifier->state(), sample);
            // The store holds the stored form, not the value: an enum as its name, e.g.
            // "localHosting", and a size as "1024.5,700.0" with at least one decimal.
            EXPECT_EQ(t.store->get(key), std::optional<PreferenceValue>(stored));
            // A second container over the same store builds a new notifier, which must read the
            // sample back from storage rather than from memory.
            StateContainer later({overrideWithValue(sharedPreferencesProvider, t.store)});
            EXPECT_EQ(later.read(provider)->state(), sample);
          }};
}

// String settings default to an empty QString, and the window size defaults to 868 by 668.
// Positions and sizes are stored as "x,y" text, e.g. QPointF(10, 20) as "10.0,20.0". The optional
// credential id is stored as a plain qint64.
TEST_F(DeclaredSettingsTest, DefaultsKeysAndStoredForms) {
  using P = Preferences;
  const SettingCase cases[] = {
      setting(P::newApiAuthUserId, "new_api_auth_user_id", QString(), QString("42"), QString("42")),
      setting(P::newApiAuthUsername, "new_api_auth_username", QString(), QString("ann"), QString("ann")),
      setting(P::newApiAuthAvatarUrl, "new_api_auth_avatar_url", QString(), QString("a.png"), QString("a.png")),
      setting(P::newApiBaseUrl, "new_api_base_url", QString(), QString("https://x"), QString("https://x")),
      setting(P::newApiGoogleServerClientId, "vex_mora_google_server_client_id", QString(), QString("g"), QString("g")),
      setting(P::vexMoraLastLoginUsername, "vex_mora_last_login_username", QString(), QString("bo"), QString("bo")),
      setting(P::vexMoraPushDeviceKey, "vex_mora_push_device_key", QString(), QString("d1"), QString("d1")),
      setting(P::modelApiAcceptingCalls, "model_api_accepting_calls", true, false, false),
      setting(P::cloudForwardingGloballyEnabled, "cloud_forwarding_globally_enabled", true, false, false),
      setting(P::byokAllowCloudForwarding, "byok_allow_cloud_forwarding", true, false, false),
      setting(P::localProxyManuallyStoppedByUser, "local_proxy_manually_stopped_by_user", false, true, true),
      setting(P::introCompleted, "intro_completed", false, true, true),
      setting(P::silentStart, "silent_start", false, true, true),
      setting(P::windowMaximized, "window_maximized", false, true, true),
      setting(P::byokProvider, "byok_provider", QString(), QString("openai"), QString("openai")),
      setting(P::byokBaseUrl, "byok_base_url", QString(), QString("https://b"), QString("https://b")),
      setting(P::byokCredentialId, "byok_credential_id", std::optional<qint64>(), std::optional<qint64>(12),
              qint64(12)),
      setting(P::modelRoutingMode, "model_routing_mode", ModelRoutingMode::platform, ModelRoutingMode::localHosting,
              QString("localHosting")),
      setting(P::byokKeyStrategy, "byok_key_strategy", ByokKeyStrategy::storedEncrypted,
              ByokKeyStrategy::perRequestPassThrough, QString("perRequestPassThrough")),
      setting(P::actionAtClose, "action_at_close", ActionsAtClosing::ask, ActionsAtClosing::exit, QString("exit")),
      setting(P::windowPosition, "window_position", std::optional<QPointF>(), std::optional<QPointF>(QPointF(10, 20)),
              QString("10.0,20.0")),
      setting(P::windowSize, "window_size", QSizeF(868, 668), QSizeF(1024.5, 700), QString("1024.5,700.0")),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    c.check(*this);
  }
}

struct MappingCase {
  std::string name;
  std::function<void(DeclaredSettingsTest&)> check;
};

// A value found in the store (written by other code) and what the setting reads from it.
template <typename T, typename P>
MappingCase stored(const ProviderKey<PreferencesNotifier<T, P>>& provider, PreferenceValue value, T expected,
                   std::string expectedError = {}) {
  // Turns the raw value into text for the case name, using PreferenceType::text of whichever
  // alternative the variant holds.
  const std::string text = std::visit(
      [](const auto& v) { return PreferenceType<std::decay_t<decltype(v)>>::text(v); }, value);
  return {provider.name + " <- " + text,
          [&provider, value, expected, expectedError](DeclaredSettingsTest& t) {
            const QString key = QString::fromStdString(provider.name);
            sync(t.store->set(key, value));
            // A fresh container makes a new notifier read the planted value instead of reusing one
            // already built.
            StateContainer fresh({overrideWithValue(sharedPreferencesProvider, t.store)});
            auto notifier = fresh.read(provider);
            EXPECT_EQ(notifier->state(), expected);
            // The logger name spells the value type and the stored type, e.g.
            // "PreferencesEntry<ModelRoutingMode, String>".
            const std::string logger = "PreferencesEntry<" + PreferenceType<T>::name() + ", " +
                                       PreferenceType<P>::name() + ">";
            const auto lines = t.log->messages(logger);
            const std::string prefix = "error getting preference[" + provider.name + "]: ";
            // With expectedError empty, no error line may appear; "*" accepts any message under
            // the prefix; any other text must match exactly.
            const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& m) {
              return m == prefix + expectedError || (expectedError == "*" && m.rfind(prefix, 0) == 0);
            });
            EXPECT_EQ(logged, !expectedError.empty()) << logger;
            // A value that can't be read must stay in the store, neither removed nor rewritten.
            EXPECT_EQ(t.store->get(key), std::optional<PreferenceValue>(value)) << "a bad value stays in place";
            // Records are cleared so one case's log lines cannot satisfy the next case.
            t.log->records.clear();
          }};
}

// Enums read by name. An empty string gives the default without an error for routing mode and key
// strategy, but with one for actionAtClose. A size needs two numbers and ignores a third
// ("1.5,2,3" gives 1.5 by 2); one part or a part that is not a number gives the default with an
// error. A value of the wrong stored type logs a cast-style message and gives the default.
TEST_F(DeclaredSettingsTest, StoredFormsReadAsTheirValuesOrTheDefault) {
  using P = Preferences;
  const MappingCase cases[] = {
      stored(P::modelRoutingMode, QString(""), ModelRoutingMode::platform),
      stored(P::modelRoutingMode, QString("cloudProxy"), ModelRoutingMode::cloudProxy),
      stored(P::modelRoutingMode, QString("localForwarding"), ModelRoutingMode::localForwarding),
      stored(P::modelRoutingMode, QString("bogus"), ModelRoutingMode::platform, "*"),
      stored(P::modelRoutingMode, QString("ModelRoutingMode.cloudProxy"), ModelRoutingMode::platform, "*"),
      stored(P::modelRoutingMode, qint64(1), ModelRoutingMode::platform,
             "type 'int' is not a subtype of type 'String' in type cast"),
      stored(P::byokKeyStrategy, QString(""), ByokKeyStrategy::storedEncrypted),
      stored(P::byokKeyStrategy, QString("perRequestPassThrough"), ByokKeyStrategy::perRequestPassThrough),
      stored(P::byokKeyStrategy, QString("other"), ByokKeyStrategy::storedEncrypted, "*"),
      stored(P::actionAtClose, QString(""), ActionsAtClosing::ask, "*"),
      stored(P::actionAtClose, QString("hide"), ActionsAtClosing::hide),
      stored(P::windowSize, QString("868.0"), QSizeF(868, 668), "*"),
      stored(P::windowSize, QString("a,b"), QSizeF(868, 668), "*"),
      stored(P::windowSize, QString("1.5,2,3"), QSizeF(1.5, 2)),
      stored(P::windowPosition, QString("-10.25,20"), std::optional<QPointF>(QPointF(-10.25, 20))),
      stored(P::windowPosition, QString("10"), std::optional<QPointF>(), "*"),
      stored(P::windowPosition, QString("x,1"), std::optional<QPointF>(), "*"),
      stored(P::modelApiAcceptingCalls, QString("false"), true,
             "type 'String' is not a subtype of type 'bool' in type cast"),
      stored(P::byokCredentialId, QString("12"), std::optional<qint64>(),
             "type 'String' is not a subtype of type 'int' in type cast"),
      stored(P::byokCredentialId, 12.0, std::optional<qint64>(),
             "type 'double' is not a subtype of type 'int' in type cast"),
      stored(P::newApiBaseUrl, qint64(5), QString(), "type 'int' is not a subtype of type 'String' in type cast"),
      stored(P::introCompleted, QStringList{"x"}, false,
             "type 'List<String>' is not a subtype of type 'bool' in type cast"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(*this);
  }
}

// Updating an optional setting to std::nullopt removes its key from the store and from the file
// text, rather than storing an empty value.
TEST_F(DeclaredSettingsTest, NoneRemovesTheKeyOfOptionalSettings) {
  auto id = container->read(Preferences::byokCredentialId);
  ASSERT_TRUE(sync(id->update(7)));
  ASSERT_TRUE(store->contains("byok_credential_id"));
  ASSERT_TRUE(sync(id->update(std::nullopt)));
  EXPECT_FALSE(store->contains("byok_credential_id"));
  EXPECT_EQ(id->state(), std::nullopt);

  auto position = container->read(Preferences::windowPosition);
  ASSERT_TRUE(sync(position->update(QPointF(1, 2))));
  // The debug line prints the point as "1.0,2.0" and names the type Offset?.
  EXPECT_TRUE(log->has(Level::Debug, "PreferencesEntry<Offset?, String>",
                       "updating preference [window_position](Offset?) to [1.0,2.0]"));
  ASSERT_TRUE(sync(position->update(std::nullopt)));
  EXPECT_FALSE(store->contains("window_position"));
  EXPECT_FALSE(fileText().contains("window_position"));
}

// Two stateChanged signals are expected, one from the update and one from reset, which removes the
// key and returns the state to platform.
TEST_F(DeclaredSettingsTest, ResetRemovesTheKeyAndShowsTheDefault) {
  auto mode = container->read(Preferences::modelRoutingMode);
  QSignalSpy changes(mode.get(), &PreferencesNotifierBase::stateChanged);
  ASSERT_TRUE(sync(mode->update(ModelRoutingMode::cloudProxy)));
  EXPECT_TRUE(log->has(Level::Debug, "PreferencesEntry<ModelRoutingMode, String>",
                       "updating preference [model_routing_mode](ModelRoutingMode) to [cloudProxy]"));
  sync(mode->reset());
  EXPECT_EQ(mode->state(), ModelRoutingMode::platform);
  EXPECT_FALSE(store->contains("model_routing_mode"));
  EXPECT_EQ(changes.count(), 2);
}

// Over a store whose folder cannot be created, update returns false and leaves the state false
// with no key stored. The debug line of the attempt and the error line are both logged.
TEST_F(DeclaredSettingsTest, AFailedWriteLeavesTheStateAndIsLogged) {
  auto broken = unwritableStore();
  StateContainer scope({overrideWithValue(sharedPreferencesProvider, broken)});
  auto intro = scope.read(Preferences::introCompleted);
  EXPECT_FALSE(sync(intro->update(true)));
  EXPECT_FALSE(intro->state());
  EXPECT_FALSE(broken->contains("intro_completed"));
  const auto lines = log->messages("PreferencesEntry<bool, bool>");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& m) {
    return m.rfind("error updating preference[intro_completed]: cannot create the folder of ", 0) == 0;
  }));
  EXPECT_TRUE(log->has(Level::Debug, "PreferencesEntry<bool, bool>", "updating preference [intro_completed](bool) to [true]"));
  sync(intro->reset());  // nothing to remove, so nothing can fail
  EXPECT_FALSE(intro->state());
}

// A validator result of std::nullopt means no verdict and accepts the value; false rejects it with
// a warning and keeps state and store at the last good value.
TEST_F(DeclaredSettingsTest, ValidatorsAndStoredKinds) {
  const ProviderKey<PreferencesNotifier<int>> limit = PreferencesNotifier<int>::create(
      "limit", 5, {.validator = [](const int& v) -> std::optional<bool> {
                     if (v == 0) return std::nullopt;  // no verdict accepts
                     return v > 0;
                   }});
  auto notifier = container->read(limit);
  ASSERT_TRUE(sync(notifier->update(3)));
  EXPECT_FALSE(sync(notifier->update(-1)));
  EXPECT_TRUE(log->has(Level::Warning, "PreferencesEntry<int, int>", "invalid value [-1] for preference [limit](int)"));
  EXPECT_EQ(notifier->state(), 3);
  EXPECT_EQ(store->getInt("limit"), 3);
  EXPECT_TRUE(sync(notifier->update(0)));

  sync(store->setInt("limit", -4));  // written by other code: the validator rejects it on read
  // A stored value the validator rejects on read gives the default 5.
  EXPECT_EQ(notifier->entry().read(), 5);

  // A string list is stored as one string joined by ";", and an absent key reads as the default.
  PreferencesEntry<QStringList> list(store, "list", QStringList{"default"});
  ASSERT_TRUE(sync(list.write(QStringList{"a", "b"})));
  EXPECT_EQ(store->get("list"), std::optional<PreferenceValue>(QString("a;b")));
  EXPECT_EQ(list.read(), (QStringList{"a", "b"}));
  EXPECT_EQ(PreferencesEntry<QStringList>(store, "absent", QStringList{"d"}).read(), QStringList{"d"});

  // A QPointF entry whose stored type is also QPointF can't be written: write returns false, logs
  // "Invalid Type" and leaves no key.
  PreferencesEntry<QPointF> unstorable(store, "point", QPointF());
  EXPECT_FALSE(sync(unstorable.write(QPointF(1, 2))));
  EXPECT_TRUE(log->has(Level::Warning, "PreferencesEntry<Offset, Offset>", "error updating preference[point]: Invalid Type"));
  EXPECT_FALSE(store->contains("point"));
}

// defaultValueFunction wins when it returns a value; an empty optional falls back to the declared
// default.
TEST_F(DeclaredSettingsTest, AComputedDefaultWinsWhenItYieldsAValue) {
  const auto computed = PreferencesNotifier<QString>::create(
      "computed", "fallback", {.defaultValueFunction = [](StateContainer&) { return std::optional<QString>("c"); }});
  const auto empty = PreferencesNotifier<QString>::create(
      "empty", "fallback", {.defaultValueFunction = [](StateContainer&) { return std::optional<QString>(); }});
  EXPECT_EQ(container->read(computed)->state(), "c");
  EXPECT_EQ(container->read(empty)->state(), "fallback");
}

// The environment check passed to makeDebugModeNotifierProvider only decides the default; a stored
// value wins in either environment.
TEST_F(DeclaredSettingsTest, DebugModeDefaultsToOnInTheDevEnvironment) {
  struct Case {
    const char* name;
    std::optional<bool> storedValue;
    bool dev;
    bool expected;
  } cases[] = {
      {"dev, nothing stored", std::nullopt, true, true},
      {"prod, nothing stored", std::nullopt, false, false},
      {"dev, stored off", false, true, false},
      {"prod, stored on", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or removes the key first, so an earlier case's value cannot leak into this
    // one.
    if (c.storedValue)
      sync(store->setBool("debug_mode", *c.storedValue));
    else
      sync(store->remove("debug_mode"));
    const auto provider = makeDebugModeNotifierProvider([dev = c.dev](StateContainer&) { return dev; });
    // A new container for each case, so the provider reads the store as this case left it.
    StateContainer scope({overrideWithValue(sharedPreferencesProvider, store)});
    EXPECT_EQ(provider.name, "debugModeNotifierProvider");
    EXPECT_EQ(scope.read(provider)->state(), c.expected);
  }
}

}  // namespace
}  // namespace vexmora::test
