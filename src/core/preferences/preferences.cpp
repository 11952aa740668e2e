/*
 * Defines the app's settings as provider keys, each pairing a stored key name with a default
 * value. The enum and window-geometry settings also get mapping functions that turn their stored
 * text into values and back. The enum parsers use the name tables from the header, so an unknown
 * name throws, and PreferencesEntry::read catches that and returns the default. Window position
 * and size share one "x,y" text form, written by windowPointText and read back by parsePair.
 * Secret settings come from createSecureStringPreference, and the debug-mode notifier reads its
 * flag once, when it is built.
 */
#include "core/preferences/preferences.h"

namespace vexmora {
namespace {

// Looks the stored text up in the enum's name table and throws invalid_argument for any name not
// in it. The mapped notifiers rely on that throw: PreferencesEntry::read catches it and returns
// the setting's default.
template <typename E>
E enumFromStoredOrThrow(const QString& stored) {
  if (auto value = enumFromName<E>(stored)) return *value;
  throw std::invalid_argument(std::string("No enum value with that name: \"") + stored.toStdString() + "\"");
}

std::pair<double, double> parsePair(const QString& stored) {
  const QStringList pieces = stored.split(',');
  if (pieces.size() < 2) throw std::invalid_argument("expected two numbers in \"" + stored.toStdString() + "\"");
  bool okFirst = false;
  bool okSecond = false;
  const double first = pieces[0].trimmed().toDouble(&okFirst);
  const double second = pieces[1].trimmed().toDouble(&okSecond);
  if (!okFirst || !okSecond) throw std::invalid_argument("invalid number in \"" + stored.toStdString() + "\"");
  return {first, second};
}

// Wraps enumName in an optional only to match the MapTo signature; it never returns none, so these
// settings are always written and never removed by a write.
template <typename E>
std::optional<QString> storeName(const E& value) {
  return enumName(value);
}

}  // namespace

ModelRoutingMode modelRoutingModeFromStored(const QString& stored) {
  // An empty stored string reads as platform, the same value as the setting's default, instead of
  // throwing.
  if (stored.isEmpty()) return ModelRoutingMode::platform;
  return enumFromStoredOrThrow<ModelRoutingMode>(stored);
}

ByokKeyStrategy byokKeyStrategyFromStored(const QString& stored) {
  // As above: empty text reads as storedEncrypted, which matches the default.
  if (stored.isEmpty()) return ByokKeyStrategy::storedEncrypted;
  return enumFromStoredOrThrow<ByokKeyStrategy>(stored);
}

// Has no empty-text case: empty text throws like any unknown name, and the read falls back to the
// default, ask, through the entry's catch.
ActionsAtClosing actionsAtClosingFromStored(const QString& stored) {
  return enumFromStoredOrThrow<ActionsAtClosing>(stored);
}

// The two numbers are joined by a bare comma, with no space, which is the form parsePair splits
// again.
QString windowPointText(double first, double second) {
  return QString::fromStdString(preferenceNumberText(first) + "," + preferenceNumberText(second));
}

QPointF windowPositionFromStored(const QString& stored) {
  const auto [x, y] = parsePair(stored);
  return QPointF(x, y);
}

QSizeF windowSizeFromStored(const QString& stored) {
  const auto [width, height] = parsePair(stored);
  return QSizeF(width, height);
}

// Text and flag settings store their value as it is, with no mapping. The first argument is the
// stored key name, so renaming it makes reads miss any existing value and return the default,
// unless a migration moves the value.
const ProviderKey<Preferences::Text> Preferences::newApiAuthUserId = Text::create("new_api_auth_user_id", "");
const ProviderKey<Preferences::Text> Preferences::newApiAuthUsername = Text::create("new_api_auth_username", "");
const ProviderKey<Preferences::Text> Preferences::newApiAuthAvatarUrl = Text::create("new_api_auth_avatar_url", "");
const ProviderKey<Preferences::Text> Preferences::newApiBaseUrl = Text::create("new_api_base_url", "");
const ProviderKey<Preferences::Text> Preferences::newApiGoogleServerClientId =
    Text::create("vex_mora_google_server_client_id", "");
const ProviderKey<Preferences::Text> Preferences::vexMoraLastLoginUsername =
    Text::create("vex_mora_last_login_username", "");
const ProviderKey<Preferences::Text> Preferences::vexMoraPushDeviceKey = Text::create("vex_mora_push_device_key", "");
const ProviderKey<Preferences::Flag> Preferences::modelApiAcceptingCalls =
    Flag::create("model_api_accepting_calls", true);
const ProviderKey<Preferences::Flag> Preferences::cloudForwardingGloballyEnabled =
    Flag::create("cloud_forwarding_globally_enabled", true);
const ProviderKey<Preferences::Flag> Preferences::byokAllowCloudForwarding =
    Flag::create("byok_allow_cloud_forwarding", true);
const ProviderKey<Preferences::Flag> Preferences::localProxyManuallyStoppedByUser =
    Flag::create("local_proxy_manually_stopped_by_user", false);
const ProviderKey<Preferences::Flag> Preferences::introCompleted = Flag::create("intro_completed", false);
const ProviderKey<Preferences::Flag> Preferences::silentStart = Flag::create("silent_start", false);
const ProviderKey<Preferences::Flag> Preferences::windowMaximized = Flag::create("window_maximized", false);
const ProviderKey<Preferences::Text> Preferences::byokProvider = Text::create("byok_provider", "");
const ProviderKey<Preferences::Text> Preferences::byokBaseUrl = Text::create("byok_base_url", "");
// The default is none, and writing none removes the key, because toStored yields nothing for an
// empty optional.
const ProviderKey<Preferences::OptionalId> Preferences::byokCredentialId =
    OptionalId::create("byok_credential_id", std::nullopt);

// Enum settings use P = QString and are stored by name, not by number; mapFrom parses the name and
// mapTo writes it.
const ProviderKey<Preferences::RoutingMode> Preferences::modelRoutingMode = RoutingMode::create(
    "model_routing_mode", ModelRoutingMode::platform,
    {.mapFrom = modelRoutingModeFromStored, .mapTo = storeName<ModelRoutingMode>});
const ProviderKey<Preferences::KeyStrategy> Preferences::byokKeyStrategy = KeyStrategy::create(
    "byok_key_strategy", ByokKeyStrategy::storedEncrypted,
    {.mapFrom = byokKeyStrategyFromStored, .mapTo = storeName<ByokKeyStrategy>});
const ProviderKey<Preferences::CloseAction> Preferences::actionAtClose = CloseAction::create(
    "action_at_close", ActionsAtClosing::ask,
    {.mapFrom = actionsAtClosingFromStored, .mapTo = storeName<ActionsAtClosing>});

// mapTo returns none for an absent point, so writing nullopt removes the key. mapFrom always
// yields a point, so stored text either parses or throws, and a throw makes the read return the
// default none.
const ProviderKey<Preferences::WindowPosition> Preferences::windowPosition = WindowPosition::create(
    "window_position", std::nullopt,
    {.mapFrom = [](const QString& stored) -> std::optional<QPointF> { return windowPositionFromStored(stored); },
     .mapTo = [](const std::optional<QPointF>& point) -> std::optional<QString> {
       if (!point) return std::nullopt;
       return windowPointText(point->x(), point->y());
     }});
// The 868 by 668 default is used when the key is absent or its text cannot be parsed.
const ProviderKey<Preferences::WindowSize> Preferences::windowSize = WindowSize::create(
    "window_size", QSizeF(868, 668),
    {.mapFrom = windowSizeFromStored, .mapTo = [](const QSizeF& size) -> std::optional<QString> {
       return windowPointText(size.width(), size.height());
     }});

// Secret settings take only a key here; how they are stored is decided by
// createSecureStringPreference, not by these mappings.
const ProviderKey<Preferences::Secret> Preferences::newApiBearerToken =
    createSecureStringPreference("secure_new_api_bearer_token");
const ProviderKey<Preferences::Secret> Preferences::vexMoraLastLoginPassword =
    createSecureStringPreference("secure_vex_mora_last_login_password");
const ProviderKey<Preferences::Secret> Preferences::byokPerRequestApiKey =
    createSecureStringPreference("secure_byok_per_request_api_key");
const ProviderKey<Preferences::Secret> Preferences::vexMoraMacosApnsDeviceToken =
    createSecureStringPreference("secure_vex_mora_macos_apns_device_token");
const ProviderKey<Preferences::Secret> Preferences::vexMoraIosApnsDeviceToken =
    createSecureStringPreference("secure_vex_mora_ios_apns_device_token");
const ProviderKey<Preferences::Secret> Preferences::vexMoraIosJpushRegistrationId =
    createSecureStringPreference("secure_vex_mora_ios_jpush_registration_id");
const ProviderKey<Preferences::Secret> Preferences::vexMoraAndroidPushToken =
    createSecureStringPreference("secure_vex_mora_android_push_token");

// The state is read once here and never changes afterwards. The entry's default is the dev flag,
// so an absent key reads as true in dev and false elsewhere, and a stored bool overrides either. A
// non-bool stored value throws a type error inside read, which returns the dev flag.
DebugModeNotifier::DebugModeNotifier(std::shared_ptr<PreferenceStore> store, bool devEnvironment)
    : state_(PreferencesEntry<bool>(std::move(store), preference_keys::debugMode, devEnvironment).read()) {}

// The reader is captured by value. When the provider builds the notifier, it asks the reader about
// the same container it reads the shared store from.
ProviderKey<DebugModeNotifier> makeDebugModeNotifierProvider(std::function<bool(StateContainer&)> isDevEnvironment) {
  return ProviderKey<DebugModeNotifier>{
      "debugModeNotifierProvider", [isDevEnvironment](StateContainer& c) {
        const bool dev = isDevEnvironment(c);
        return std::make_shared<DebugModeNotifier>(c.read(sharedPreferencesProvider), dev);
      }};
}

}  // namespace vexmora
