/*
 * Calls the service's user endpoints to sign in, sign out, delete the account and register for
 * push, and keeps the resulting login in preferences. The three sign-in methods post to their own
 * path through signIn, which unwraps the envelope and throws NewApiServiceError unless the
 * envelope holds a data object. PersistSessionFromLoginData takes such data: it writes the id and
 * name, runs two push syncs whose failures are only logged, refreshes the provider base URLs and
 * then emits sessionUserChanged. Logout and DeleteAccount clear the base URLs, drop the client and
 * empty the stored id, name and avatar. Legal addresses come from the status endpoint, with site
 * defaults as the fallback, and one load is shared per client.
 */
#include "features/vex_mora/data/new_api_auth_repository.h"

#include <QUuid>

#include <boost/json.hpp>

#include "core/app_info/app_info.h"
#include "core/diagnostics/diagnostics.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/config/vex_mora_config_loader.h"
#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/new_api_dio.h"

namespace vexmora {
namespace {

const logging::Logger& repositoryLogger() { return logging::Logger::named("NewApiAuthRepository"); }

// The push platform names the service accepts; this build registers as a desktop Mac would.
constexpr char kPushPlatform[] = "macos";

std::string trimmed(const QString& text) { return text.trimmed().toStdString(); }

}  // namespace

// Every failure throws NewApiServiceError. Unreadable JSON and a missing data object throw with an
// empty message; a false success throws with the service's trimmed message, or an empty one when
// it gave none.
boost::json::object NewApiParseLoginResponse(const QByteArray& body) {
  const std::optional<boost::json::object> decoded = NewApiDecodeJsonObject(body);
  if (!decoded) throw NewApiServiceError("");
  const NewApiEnvelope envelope = NewApiEnvelope::FromObject(*decoded);
  if (!envelope.success) throw NewApiServiceError(QString::fromStdString(envelope.MessageOr("")).trimmed().toStdString());
  const boost::json::object* data = envelope.DataObject();
  if (!data) throw NewApiServiceError("");
  return *data;
}

// The client is read from the provider on every call rather than held, so a replaced client is
// picked up by the next request.
std::shared_ptr<NewApiDio> NewApiAuthRepository::dio() const { return container_->read(NewApiDioProvider)->client(); }

QCoro::Task<boost::json::object> NewApiAuthRepository::signIn(QString path, boost::json::object body) {
  auto client = dio();
  const http::HttpResponse response = co_await client->postJson(path, body);
  boost::json::object data = NewApiParseLoginResponse(response.data);
  co_return data;
}

QCoro::Task<boost::json::object> NewApiAuthRepository::LoginWithPassword(QString password, QString username) {
  return signIn(QStringLiteral("/api/user/login"),
                boost::json::object{{"username", username.toStdString()}, {"password", password.toStdString()}});
}

QCoro::Task<boost::json::object> NewApiAuthRepository::LoginWithGoogleIdToken(QString idToken) {
  return signIn(QStringLiteral("/api/user/login/google"), boost::json::object{{"id_token", idToken.toStdString()}});
}

QCoro::Task<boost::json::object> NewApiAuthRepository::LoginWithAppleIdToken(QString idToken) {
  return signIn(QStringLiteral("/api/user/login/apple"), boost::json::object{{"id_token", idToken.toStdString()}});
}

QCoro::Task<void> NewApiAuthRepository::PersistSessionFromLoginData(boost::json::object data) {
  StateContainer* c = container_;
  // The id is written first. An absent id writes an empty string, which leaves nobody signed in.
  co_await c->read(Preferences::newApiAuthUserId)->update(QString::fromStdString(VexMoraTextOrEmpty(data, "id")));
  const auto* username = data.if_contains("username");
  // A username that is present and non-null wins. An absent or null username falls back to
  // display_name, so {"username":null,"display_name":"x"} stores x.
  const std::string name = username && !username->is_null() ? VexMoraJsonText(*username)
                                                             : VexMoraTextOrEmpty(data, "display_name");
  co_await c->read(Preferences::newApiAuthUsername)->update(QString::fromStdString(name));

  // The sign-in has succeeded once the login is stored: a push registration that fails now is
  // retried at the next app start and must not turn the sign-in into a failure.
  for (const char* trigger : {kPushSyncLogin, kPushSyncLoginBind}) {
    // Only std::exception failures are caught. The two triggers run in order, and the second still
    // runs when the first fails.
    std::string failure;
    try {
      co_await SyncMobilePushInfoToCloud(trigger);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty())
      repositoryLogger().warning(std::string("push sync \"") + trigger + "\" after sign-in failed", failure);
  }

  // The base URLs are refreshed before sessionUserChanged fires, so that signal comes after the
  // new user's provider URLs are applied.
  co_await applyByokProviderBaseUrlsFromSelf();
  Q_EMIT c->read(NewApiSessionEventsProvider)->sessionUserChanged();
}

QCoro::Task<void> NewApiAuthRepository::applyByokProviderBaseUrlsFromSelf() {
  try {
    auto client = dio();
    // Statuses below 600 are accepted rather than thrown, and the status is checked here, so a
    // non-200 answer leaves the URLs as they were.
    const http::HttpResponse response = co_await client->get("/api/user/self", NewApiRequestOptions::accepting(NewApiAcceptBelow600));
    if (response.statusCode != 200) co_return;
    const NewApiEnvelope envelope = NewApiEnvelope::FromBody(response.data);
    const boost::json::object* data = envelope.DataObject();
    if (!envelope.success || !data) co_return;
    const auto* urls = data->if_contains("byok_provider_base_urls");
    // An absent field passes a null JSON value to the loader instead of skipping the call.
    VexMoraConfigLoader::ApplyRemoteByokProviderBaseUrls(urls ? *urls : boost::json::value());
  } catch (const std::exception& e) {
    repositoryLogger().debug(std::string("provider base URLs not refreshed: ") + e.what());
  }
}

QCoro::Task<void> NewApiAuthRepository::Logout() {
  StateContainer* c = container_;
  // The server call is best effort: its failure is only logged, and the local sign-out below still
  // runs.
  try {
    auto client = dio();
    co_await client->get("/api/user/logout");
  } catch (const std::exception& e) {
    repositoryLogger().debug(std::string("logout request failed: ") + e.what());
  }
  // Local state is cleared in this order: base URLs, client, then id, name and avatar.
  // sessionUserChanged fires only after all three preferences are empty.
  VexMoraConfigLoader::ClearRemoteByokProviderBaseUrls();
  InvalidateNewApiDio(*c);
  co_await c->read(Preferences::newApiAuthUserId)->update(QString());
  co_await c->read(Preferences::newApiAuthUsername)->update(QString());
  co_await c->read(Preferences::newApiAuthAvatarUrl)->update(QString());
  Q_EMIT c->read(NewApiSessionEventsProvider)->sessionUserChanged();
  // Google sign-out runs last, and its failure is also only logged, so it cannot undo the local
  // sign-out.
  try {
    auto google = c->read(googleSignInFactoryProvider)->create(GoogleSignInOptions{});
    co_await google->signOut();
  } catch (const std::exception& e) {
    repositoryLogger().debug(std::string("Google sign-out failed: ") + e.what());
  }
}

QCoro::Task<void> NewApiAuthRepository::DeleteAccount() {
  auto client = dio();
  const http::HttpResponse response =
      co_await client->deleteResource("/api/user/self", NewApiRequestOptions::accepting(NewApiAcceptBelow600));
  const std::optional<boost::json::object> body = NewApiDecodeJsonObject(response.data);
  // Deletion succeeds only on status 200 with a JSON body whose success is the boolean true, and
  // then the full Logout runs. A success of false, the string "true", or any other status throws.
  if (response.statusCode == 200 && body) {
    const auto* success = body->if_contains("success");
    if (success && success->is_bool() && success->get_bool()) {
      co_await Logout();
      co_return;
    }
  }
  // The generic message is kept unless the body has a non-null message field.
  std::string message = "Delete account failed";
  if (body) {
    const auto* text = body->if_contains("message");
    if (text && !text->is_null()) message = VexMoraJsonText(*text);
  }
  throw NewApiServiceError(message);
}

std::shared_ptr<GoogleSignIn> NewApiAuthRepository::BuildGoogleSignIn() {
  GoogleSignInOptions options;
  options.scopes = {"email", "profile"};
  const QString clientId = container_->read(Preferences::newApiGoogleServerClientId)->state().trimmed();
  // A blank server client id leaves serverClientId unset instead of setting it to an empty string.
  if (!clientId.isEmpty()) options.serverClientId = clientId.toStdString();
  return container_->read(googleSignInFactoryProvider)->create(std::move(options));
}

QCoro::Task<QString> NewApiAuthRepository::EnsurePushDeviceKey() {
  auto preference = container_->read(Preferences::vexMoraPushDeviceKey);
  // A stored key is reused, so the device keeps one key across syncs. A blank one counts as absent
  // and is replaced by a new UUID, which is written before it is returned.
  const QString stored = preference->state().trimmed();
  if (!stored.isEmpty()) {
    diag("PushSync", "Reusing device_key=" + stored.toStdString());
    co_return stored;
  }
  const QString created = QUuid::createUuid().toString(QUuid::WithoutBraces);
  diag("PushSync", "Generating new device_key=" + created.toStdString());
  co_await preference->update(created);
  co_return created;
}

QCoro::Task<void> NewApiAuthRepository::SyncMobilePushInfoToCloud(std::string trigger) {
  StateContainer* c = container_;
  std::optional<AppInfoEntity> appInfo;
  // A failing read of the app info counts as absent, and with no app info the sync is skipped
  // silently.
  try {
    appInfo = c->read(appInfoProvider)->current();
  } catch (const std::exception&) {
    appInfo.reset();
  }
  if (!appInfo) co_return;
  const std::string platform = kPushPlatform;
  auto client = dio();
  // The device key is obtained before the app-open check, so a key is stored even when this sync
  // is then skipped.
  const QString deviceKey = co_await EnsurePushDeviceKey();

  const std::string android = trimmed(c->read(Preferences::vexMoraAndroidPushToken)->state());
  const std::string iosJpush = trimmed(c->read(Preferences::vexMoraIosJpushRegistrationId)->state());
  const std::string iosApns = trimmed(c->read(Preferences::vexMoraIosApnsDeviceToken)->state());
  const std::string macosApns = trimmed(c->read(Preferences::vexMoraMacosApnsDeviceToken)->state());

  // Only the app-open trigger needs a token. The sign-in triggers sync even with no token, sending
  // just the device key and the versions.
  if (trigger == kPushSyncAppOpen && macosApns.empty()) {
    diag("PushSync", "Skipping app_open sync: no token yet for platform=" + platform);
    co_return;
  }

  boost::json::object body;
  body["device_key"] = deviceKey.toStdString();
  body["mobile_push_platform"] = platform;
  body["mobile_push_app_version"] = appInfo->version;
  body["mobile_push_os_version"] = appInfo->operatingSystemVersion;
  body["android_push_enabled"] = false;
  body["ios_push_enabled"] = true;
  // Empty tokens are left out of the body instead of being sent as empty strings.
  if (!android.empty()) body["android_push_token"] = android;
  if (!iosJpush.empty()) body["ios_jpush_registration_id"] = iosJpush;
  if (!iosApns.empty()) body["ios_apns_device_token"] = iosApns;
  if (!macosApns.empty()) body["macos_apns_device_token"] = macosApns;
  body["mobile_push_sync_trigger"] = trigger;

  // The log records only whether each token is present; the token values are not logged.
  auto flag = [](const std::string& token) { return token.empty() ? std::string("false") : std::string("true"); };
  diag("PushSync", "trigger=" + trigger + " platform=" + platform + " device_key=" + deviceKey.toStdString() +
                       " android=" + flag(android) + " iosJpush=" + flag(iosJpush) + " iosApns=" + flag(iosApns) +
                       " macosApns=" + flag(macosApns));
  // A failed post throws to the caller, which PersistSessionFromLoginData catches and logs.
  co_await client->postJson("/api/push/device/sync", body);
}

const ProviderKey<NewApiSessionEvents> NewApiSessionEventsProvider{
    "NewApiSessionEventsProvider", [](StateContainer&) { return std::make_shared<NewApiSessionEvents>(); }};

const ProviderKey<NewApiAuthRepository> NewApiAuthRepositoryProvider{
    "NewApiAuthRepositoryProvider", [](StateContainer& c) { return std::make_shared<NewApiAuthRepository>(c); }};

VexMoraLegalUrls DefaultVexMoraLegalUrls() {
  const QString site = VexMoraConfigLoader::MakerWebsiteOrigin();
  return VexMoraLegalUrls{site + QStringLiteral("/privacy-policy"), site + QStringLiteral("/user-agreement")};
}

QCoro::Task<VexMoraLegalUrls> LoadVexMoraLegalUrls(StateContainer& container) {
  const VexMoraLegalUrls defaults = DefaultVexMoraLegalUrls();
  StateContainer* c = &container;
  try {
    auto client = c->read(NewApiDioProvider)->client();
    const http::HttpResponse response = co_await client->get("/api/status");
    if (response.statusCode != 200) co_return defaults;
    const NewApiEnvelope envelope = NewApiEnvelope::FromBody(response.data);
    const boost::json::object* data = envelope.DataObject();
    if (!envelope.success || !data) co_return defaults;
    std::optional<QString> terms;
    std::optional<QString> privacy;
    // Both fields are optional. An absent, null or blank value keeps its default, but a non-string
    // value such as a number throws away both fields and returns the defaults.
    for (auto [key, target] : {std::pair{"user_agreement_url", &terms}, std::pair{"privacy_policy_url", &privacy}}) {
      const auto* value = data->if_contains(key);
      if (!value || value->is_null()) continue;
      if (!value->is_string()) co_return defaults;
      const auto& s = value->get_string();
      const QString text = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).trimmed();
      if (!text.isEmpty()) *target = text;
    }
    // Each address is taken on its own, so a service that sends only the privacy address still
    // gets the default terms address.
    co_return VexMoraLegalUrls{privacy.value_or(defaults.privacyUrl), terms.value_or(defaults.termsUrl)};
  } catch (const std::exception& e) {
    repositoryLogger().debug(std::string("legal addresses not loaded: ") + e.what());
  }
  co_return defaults;
}

QCoro::Task<VexMoraLegalUrls> VexMoraLegalUrlsSource::value() {
  std::shared_ptr<NewApiDio> client;
  try {
    // A failed client read is treated as no client, and no client always starts a fresh load.
    client = container_->read(NewApiDioProvider)->client();
  } catch (const std::exception&) {
    client.reset();
  }
  // A load is reused only while a task exists and was started for this same client object. A
  // different client, or none, starts another load.
  if (!task_.valid() || !client || loadedFor_.lock() != client) {
    loadedFor_ = client;
    task_ = SharedTask<VexMoraLegalUrls>::start(LoadVexMoraLegalUrls(*container_));
  }
  // Copying the handle keeps this load alive for this caller even if a later call replaces task_.
  const SharedTask<VexMoraLegalUrls> task = task_;
  co_return co_await task.wait();
}

const ProviderKey<VexMoraLegalUrlsSource> vexMoraLegalUrlsProvider{
    "vexMoraLegalUrlsProvider", [](StateContainer& c) { return std::make_shared<VexMoraLegalUrlsSource>(c); }};

}  // namespace vexmora
