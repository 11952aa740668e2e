#pragma once
// Settings of the app. How to use them:
//
//   Start-up:  auto store = co_await loadSharedPreferences(container);       // step "preferences"
//              co_await PreferencesMigration(store).migrate();               // step "preferences migration"
//   Plain:     auto n = container.read(Preferences::modelRoutingMode);      // PreferencesNotifier<T, P>
//              n->state();  co_await n->update(ModelRoutingMode::cloudProxy);  co_await n->reset();
//              QObject::connect(n.get(), &PreferencesNotifierBase::stateChanged, ...);
//   Secret:    auto s = container.read(Preferences::vexMoraLastLoginPassword);  // keychain only
//              co_await s->waitUntilLoaded();  s->state();  bool ok = co_await s->update("...");
//   Direct:    auto store = container.read(sharedPreferencesProvider);
//              store->getBool(preference_keys::enableAnalytics).value_or(true);
//              co_await store->setBool(...);   // throws PreferenceStoreError when the file write fails
//   Own keys:  PreferencesNotifier<bool>::create("my_key", false) or PreferencesEntry<T, P>(store, ...).
//   Keychain:  container.read(keychainProvider): read / write / remove / list(prefix), all async.
// Tests override sharedPreferencesProvider with a store opened on a temporary file and
// keychainProvider with an InMemoryKeychain.
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "core/preferences/preference_store.h"
#include "core/preferences/preferences_entry.h"
#include "core/preferences/preferences_migration.h"
#include "core/preferences/secure_string_preference.h"

namespace vexmora {

enum class ModelRoutingMode { platform, localForwarding, localHosting, cloudProxy };
enum class ByokKeyStrategy { storedEncrypted, perRequestPassThrough };
enum class ActionsAtClosing { ask, hide, exit };

template <typename E>
struct EnumNames;
template <>
struct EnumNames<ModelRoutingMode> {
  static constexpr const char* type = "ModelRoutingMode";
  static constexpr std::array<const char*, 4> names{"platform", "localForwarding", "localHosting", "cloudProxy"};
};
template <>
struct EnumNames<ByokKeyStrategy> {
  static constexpr const char* type = "ByokKeyStrategy";
  static constexpr std::array<const char*, 2> names{"storedEncrypted", "perRequestPassThrough"};
};
template <>
struct EnumNames<ActionsAtClosing> {
  static constexpr const char* type = "ActionsAtClosing";
  static constexpr std::array<const char*, 3> names{"ask", "hide", "exit"};
};

// The value's name ("localForwarding"), as stored.
template <typename E>
QString enumName(E value) {
  return QString::fromLatin1(EnumNames<E>::names[static_cast<size_t>(value)]);
}
template <typename E>
std::optional<E> enumFromName(const QString& name) {
  for (size_t i = 0; i < EnumNames<E>::names.size(); ++i)
    if (name == QLatin1String(EnumNames<E>::names[i])) return static_cast<E>(i);
  return std::nullopt;
}

template <typename E>
  requires requires { EnumNames<E>::type; }
struct PreferenceType<E> {
  static std::string name() { return EnumNames<E>::type; }
  // "ModelRoutingMode.platform"
  static std::string text(E v) { return name() + "." + EnumNames<E>::names[static_cast<size_t>(v)]; }
};

// The stored forms of the mapped settings; the parsers throw on text they cannot read.
ModelRoutingMode modelRoutingModeFromStored(const QString& stored);
ByokKeyStrategy byokKeyStrategyFromStored(const QString& stored);
ActionsAtClosing actionsAtClosingFromStored(const QString& stored);
QString windowPointText(double first, double second);  // "10.0,20.0"
QPointF windowPositionFromStored(const QString& stored);
QSizeF windowSizeFromStored(const QString& stored);

// Keys that their owners read and write directly on the store.
namespace preference_keys {
inline constexpr char enableAnalytics[] = "enable_analytics";  // bool, true when absent
inline constexpr char hapticFeedback[] = "haptic_feedback";    // bool, true when absent
inline constexpr char themeMode[] = "theme_mode";              // text, "dark" when absent or empty
inline constexpr char debugMode[] = "debug_mode";              // bool, true in the dev environment
inline constexpr char preferencesVersion[] = "preferences_version";  // int, 0 when absent
}  // namespace preference_keys

struct Preferences {
  using Text = PreferencesNotifier<QString>;
  using Flag = PreferencesNotifier<bool>;
  using OptionalId = PreferencesNotifier<std::optional<qint64>>;
  using RoutingMode = PreferencesNotifier<ModelRoutingMode, QString>;
  using KeyStrategy = PreferencesNotifier<ByokKeyStrategy, QString>;
  using CloseAction = PreferencesNotifier<ActionsAtClosing, QString>;
  using WindowPosition = PreferencesNotifier<std::optional<QPointF>, QString>;
  using WindowSize = PreferencesNotifier<QSizeF, QString>;
  using Secret = SecureStringPreferenceNotifier;

  static const ProviderKey<Text> newApiAuthUserId;
  static const ProviderKey<Text> newApiAuthUsername;
  static const ProviderKey<Text> newApiAuthAvatarUrl;
  static const ProviderKey<Text> newApiBaseUrl;
  static const ProviderKey<Text> newApiGoogleServerClientId;
  static const ProviderKey<Text> vexMoraLastLoginUsername;
  static const ProviderKey<Text> vexMoraPushDeviceKey;
  static const ProviderKey<Flag> modelApiAcceptingCalls;
  static const ProviderKey<Flag> cloudForwardingGloballyEnabled;
  static const ProviderKey<Flag> byokAllowCloudForwarding;
  static const ProviderKey<Flag> localProxyManuallyStoppedByUser;
  static const ProviderKey<Flag> introCompleted;
  static const ProviderKey<Flag> silentStart;
  static const ProviderKey<Flag> windowMaximized;
  static const ProviderKey<Text> byokProvider;
  static const ProviderKey<Text> byokBaseUrl;
  static const ProviderKey<OptionalId> byokCredentialId;
  static const ProviderKey<RoutingMode> modelRoutingMode;
  static const ProviderKey<KeyStrategy> byokKeyStrategy;
  static const ProviderKey<CloseAction> actionAtClose;
  static const ProviderKey<WindowPosition> windowPosition;
  static const ProviderKey<WindowSize> windowSize;

  static const ProviderKey<Secret> newApiBearerToken;
  static const ProviderKey<Secret> vexMoraLastLoginPassword;
  static const ProviderKey<Secret> byokPerRequestApiKey;
  static const ProviderKey<Secret> vexMoraMacosApnsDeviceToken;
  static const ProviderKey<Secret> vexMoraIosApnsDeviceToken;
  static const ProviderKey<Secret> vexMoraIosJpushRegistrationId;
  static const ProviderKey<Secret> vexMoraAndroidPushToken;
};

// Reads "debug_mode"; nothing in the app writes it.
class DebugModeNotifier {
 public:
  DebugModeNotifier(std::shared_ptr<PreferenceStore> store, bool devEnvironment);
  bool state() const { return state_; }

 private:
  bool state_;
};

// The environment belongs to the app identity, above this library: its owner makes the one
// provider ("debugModeNotifierProvider") with a reader that says whether it is `dev`.
ProviderKey<DebugModeNotifier> makeDebugModeNotifierProvider(std::function<bool(StateContainer&)> isDevEnvironment);

}  // namespace vexmora
