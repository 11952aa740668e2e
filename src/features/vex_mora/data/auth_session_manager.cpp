/*
 * Tracks whether the user is signed in to the relay and reacts when a request comes back
 * unauthorized. Being signed in means the stored user id preference is not blank.
 * MarkUnauthenticated clears the cookies, the remote base URLs, the HTTP client and the stored
 * user fields, then bumps a tick provider that AuthSessionStatusNotifier watches. Three
 * shared-task slots (cleanup, silent login, handler) let concurrent callers join one running
 * attempt instead of starting another. On an unauthorized error the manager re-checks the session,
 * waits for any cleanup, tries a silent login with saved credentials, and only then signs out and
 * opens the login page.
 */
#include "features/vex_mora/data/auth_session_manager.h"

#include <boost/json/value.hpp>

#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/config/vex_mora_config_loader.h"
#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/new_api_auth_repository.h"
#include "features/vex_mora/data/new_api_cookie_jar.h"
#include "features/vex_mora/data/new_api_dio.h"

namespace vexmora {
namespace {

const logging::Logger& sessionLogger() { return logging::Logger::named("AuthSessionManager"); }

// A slot is running when it holds a task that has not finished; an empty or finished slot lets the
// next caller start a new one.
bool running(const SharedTask<void>& slot) { return slot.valid() && !slot.isDone(); }
bool running(const SharedTask<bool>& slot) { return slot.valid() && !slot.isDone(); }

QString trimmedText(const boost::json::object& object, std::string_view key) {
  return QString::fromStdString(VexMoraTextOrEmpty(object, key)).trimmed();
}

// Expects text that is already lowered; matches either of two fixed markers or "access token".
bool containsMarker(const QString& lowered) {
  return lowered.contains(QStringLiteral("未登录")) || lowered.contains(QStringLiteral("无权")) ||
         lowered.contains(QLatin1String("access token"));
}

// The text of any thrown value: what() for std::exception, the string itself for thrown strings,
// and empty for anything else.
std::string errorTextOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string authSessionStatusText(AuthSessionStatus status) {
  return status == AuthSessionStatus::authenticated ? "AuthSessionStatus.authenticated"
                                                    : "AuthSessionStatus.unauthenticated";
}

AuthSessionManager::AuthSessionManager(StateContainer& container) : container_(&container) {}

bool AuthSessionManager::IsLoggedIn() const {
  // A user id made only of whitespace counts as signed out.
  return !container_->read(Preferences::newApiAuthUserId)->state().trimmed().isEmpty();
}

QCoro::Task<void> AuthSessionManager::MarkUnauthenticated() {
  StateContainer* c = container_;
  // A cookie failure is only logged, so the rest of the sign-out still runs.
  try {
    c->read(NewApiCookieJarProvider)->deleteAllCookies();
  } catch (const std::exception& e) {
    sessionLogger().warning(std::string("cookies not deleted: ") + e.what());
  }
  VexMoraConfigLoader::ClearRemoteByokProviderBaseUrls();
  InvalidateNewApiDio(*c);
  // Each write through its notifier, so that watchers (the router, the client) see it.
  co_await c->read(Preferences::newApiAuthUserId)->update(QString());
  co_await c->read(Preferences::newApiAuthUsername)->update(QString());
  co_await c->read(Preferences::newApiAuthAvatarUrl)->update(QString());
  // Stores a new value, e.g. 3 becomes 4, so that listeners keyed on this provider's name,
  // AuthSessionStatusNotifier among them, recompute.
  const qint64 tick = *c->read(AuthSessionEventTickProvider);
  c->set(AuthSessionEventTickProvider, std::make_shared<qint64>(tick + 1));
}

QCoro::Task<bool> AuthSessionManager::EnsureSessionValidOnce() {
  // When not signed in, no request is made.
  if (!IsLoggedIn()) co_return false;
  StateContainer* c = container_;
  try {
    auto dio = c->read(NewApiDioProvider)->client();
    // The options accept statuses below 600, so a non-200 answer reaches the check below and
    // returns false.
    const http::HttpResponse response = co_await dio->get("/api/user/self", NewApiRequestOptions::accepting(NewApiAcceptBelow600));
    if (response.statusCode != 200) co_return false;
    const auto body = NewApiDecodeJsonObject(response.data);
    if (!body) co_return false;
    const NewApiEnvelope envelope = NewApiEnvelope::FromObject(*body);
    const boost::json::object* data = envelope.DataObject();
    // The envelope must report success and carry an object in data; e.g. success with null data
    // still returns false.
    if (!envelope.success || !data) co_return false;

    const QString id = trimmedText(*data, "id");
    if (id.isEmpty()) co_return false;
    auto userId = c->read(Preferences::newApiAuthUserId);
    // Writes only on a change, so unchanged values cause no preference update.
    if (id != userId->state().trimmed()) co_await userId->update(id);

    const QString name = trimmedText(*data, "username");
    auto username = c->read(Preferences::newApiAuthUsername);
    // An empty username or avatar in the answer keeps the stored one, whereas an empty id fails
    // the whole check.
    if (!name.isEmpty() && name != username->state().trimmed()) co_await username->update(name);

    // avatar_url wins whenever the key exists, even if its value is empty; only a missing key
    // falls back to avatar.
    const QString avatar = data->contains("avatar_url") ? trimmedText(*data, "avatar_url") : trimmedText(*data, "avatar");
    auto avatarUrl = c->read(Preferences::newApiAuthAvatarUrl);
    if (!avatar.isEmpty() && avatar != avatarUrl->state().trimmed()) co_await avatarUrl->update(avatar);

    const auto* urls = data->if_contains("byok_provider_base_urls");
    VexMoraConfigLoader::ApplyRemoteByokProviderBaseUrls(urls ? *urls : boost::json::value());
    co_return true;
  } catch (const std::exception& e) {
    sessionLogger().debug(std::string("login check failed: ") + e.what());
  }
  co_return false;
}

QCoro::Task<bool> AuthSessionManager::TrySilentLoginWithSavedCredentials() {
  if (IsLoggedIn()) co_return true;
  // A second caller waits for the running attempt and then reads the login state itself, not that
  // attempt's result.
  if (running(silentLoginSlot_)) {
    const SharedTask<bool> slot = silentLoginSlot_;
    co_await slot.wait();
    co_return IsLoggedIn();
  }
  silentLoginSlot_ = SharedTask<bool>::start(silentLoginOnce());
  const SharedTask<bool> slot = silentLoginSlot_;
  co_return co_await slot.wait();
}

QCoro::Task<bool> AuthSessionManager::silentLoginOnce() {
  StateContainer* c = container_;
  const QString username = c->read(Preferences::vexMoraLastLoginUsername)->state().trimmed();
  auto passwordPreference = c->read(Preferences::vexMoraLastLoginPassword);
  QString password = passwordPreference->state();
  // The saved password may not be loaded yet, so while it is empty it is polled up to
  // passwordPollAttempts_ times, passwordPollInterval_ apart.
  for (int attempt = 0; password.isEmpty() && attempt < passwordPollAttempts_; ++attempt) {
    co_await delay(passwordPollInterval_);
    password = passwordPreference->state();
  }
  // Without a saved username or password, no login request is made.
  if (username.isEmpty() || password.isEmpty()) co_return false;
  try {
    auto repository = c->read(NewApiAuthRepositoryProvider);
    boost::json::object data = co_await repository->LoginWithPassword(password, username);
    co_await repository->PersistSessionFromLoginData(std::move(data));
    // After a new login, the stored avatar URL is cleared.
    co_await c->read(Preferences::newApiAuthAvatarUrl)->update(QString());
  } catch (const std::exception& e) {
    sessionLogger().info(std::string("silent login failed: ") + e.what());
    co_return false;
  }
  // The result is the stored login state, not only whether the login call returned.
  co_return IsLoggedIn();
}

QCoro::Task<void> AuthSessionManager::HandleUnauthorizedCleanup() {
  // Joins a running cleanup or starts one, then waits for it.
  if (!running(cleanupSlot_)) cleanupSlot_ = SharedTask<void>::start(markUnauthenticatedOnce());
  const SharedTask<void> slot = cleanupSlot_;
  co_await slot.wait();
}

void AuthSessionManager::StartUnauthorizedCleanup() {
  // Like HandleUnauthorizedCleanup, but does not wait.
  if (!running(cleanupSlot_)) cleanupSlot_ = SharedTask<void>::start(markUnauthenticatedOnce());
}

bool AuthSessionManager::busy() const {
  return running(cleanupSlot_) || running(silentLoginSlot_) || running(handlerSlot_);
}

QCoro::Task<void> AuthSessionManager::markUnauthenticatedOnce() { co_await MarkUnauthenticated(); }

QCoro::Task<void> AuthSessionManager::HandleUnauthorized(std::exception_ptr error,
                                                         std::shared_ptr<AuthNavigationContext> context) {
  if (!NewApiIsUnauthorizedError(error)) co_return;
  // With no user stored there is nothing to re-check, so it signs out and navigates at once,
  // outside the handler slot.
  if (!IsLoggedIn()) {
    co_await MarkUnauthenticated();
    NavigateToLoginIfPossible(context);
    co_return;
  }
  // While a handler runs, later calls join it, and the navigation context of the first call is the
  // one used.
  if (!running(handlerSlot_)) handlerSlot_ = SharedTask<void>::start(handleOnce(std::move(context)));
  const SharedTask<void> slot = handlerSlot_;
  co_await slot.wait();
}

QCoro::Task<void> AuthSessionManager::handleOnce(std::shared_ptr<AuthNavigationContext> context) {
  // A successful re-check keeps the user signed in and ends the handling.
  if (co_await EnsureSessionValidOnce()) co_return;
  // A 401 to the check has started the cleanup; let it clear the user first, or the silent
  // re-login would still see the old login and do nothing.
  if (running(cleanupSlot_)) {
    const SharedTask<void> cleanup = cleanupSlot_;
    bool failed = false;
    try {
      co_await cleanup.wait();
    } catch (...) {
      failed = true;
    }
    // A failed cleanup is only logged; the silent login is still tried.
    if (failed) sessionLogger().warning("login cleanup failed");
  }
  if (co_await TrySilentLoginWithSavedCredentials()) co_return;
  // Both the re-check and the silent login failed, so it signs out and shows the login page.
  co_await MarkUnauthenticated();
  NavigateToLoginIfPossible(context);
}

void AuthSessionManager::NavigateToLoginIfPossible(const std::shared_ptr<AuthNavigationContext>& context) const {
  // There is no navigation without a context, when its view is not mounted, or when the login path
  // is already shown, so the login page is not pushed twice.
  if (!context || !context->isMounted()) return;
  if (context->currentLocationPath() == QLatin1String(kVexMoraLoginPath)) return;
  context->pushNamed(QString::fromLatin1(kVexMoraLoginRouteName));
}

QCoro::Task<bool> AuthSessionManager::EnsureLoggedInOrNavigate(std::shared_ptr<AuthNavigationContext> context) {
  if (IsLoggedIn()) co_return true;
  // Signs out even when already signed out, so cookies and client state are cleared as well.
  co_await MarkUnauthenticated();
  NavigateToLoginIfPossible(context);
  co_return false;
}

AuthSessionStatusNotifier::AuthSessionStatusNotifier(StateContainer& container)
    : container_(&container), status_(AuthSessionStatus::unauthenticated) {
  // Computed once before the connections are made, so the status starts from the stored user id.
  recompute();
  auto userId = container.read(Preferences::newApiAuthUserId);
  QObject::connect(userId.get(), &PreferencesNotifierBase::stateChanged, this, [this] { recompute(); });
  QObject::connect(container.notifier(), &StateContainerSignals::providerUpdated, this, [this](const QString& name) {
    if (name.toStdString() == AuthSessionEventTickProvider.name) recompute();
  });
}

void AuthSessionStatusNotifier::recompute() {
  const bool signedIn = !container_->read(Preferences::newApiAuthUserId)->state().trimmed().isEmpty();
  const AuthSessionStatus next = signedIn ? AuthSessionStatus::authenticated : AuthSessionStatus::unauthenticated;
  // statusChanged fires only on an actual change; e.g. a tick bump with an unchanged user id emits
  // nothing.
  if (next == status_) return;
  status_ = next;
  Q_EMIT statusChanged();
}

const ProviderKey<qint64> AuthSessionEventTickProvider{
    "AuthSessionEventTickProvider", [](StateContainer&) { return std::make_shared<qint64>(0); }, false,
    [](const qint64& tick) { return std::to_string(tick); }};

const ProviderKey<AuthSessionManager> AuthSessionManagerProvider{
    "AuthSessionManagerProvider", [](StateContainer& c) { return std::make_shared<AuthSessionManager>(c); }};
// An alias: both names reach the same provider and so the same manager.
const ProviderKey<AuthSessionManager>& NewApiAuthStateProvider = AuthSessionManagerProvider;

const ProviderKey<AuthSessionStatusNotifier> AuthSessionStatusProvider{
    "AuthSessionStatusProvider", [](StateContainer& c) { return std::make_shared<AuthSessionStatusNotifier>(c); },
    false, [](const AuthSessionStatusNotifier& n) { return authSessionStatusText(n.status()); }};

// Tells a relay API-key error apart from a session 401. The request must go to a /v1/ path and
// then either carry a bearer sk- key in its Authorization header or get back a body with an error
// field.
bool NewApiIsRelaySkApiKeyHttpError(const http::DioException& error) {
  if (!error.requestOptions().uri.path().toLower().contains(QLatin1String("/v1/"))) return false;
  if (const auto* service = dynamic_cast<const NewApiDioException*>(&error)) {
    const auto& headers = service->requestHeaders();
    auto it = headers.find("Authorization");
    // Both the capitalised and the lower-case header name are looked up.
    if (it == headers.end()) it = headers.find("authorization");
    if (it != headers.end() && QString::fromStdString(it->second).toLower().contains(QLatin1String("bearer sk-")))
      return true;
  }
  if (const auto& response = error.response()) {
    if (const auto body = NewApiDecodeJsonObject(response->data)) {
      const auto* inner = body->if_contains("error");
      if (inner && inner->is_object()) return true;
    } else if (response->data.contains("\"error\"")) {
      return true;
    }
  }
  return false;
}

bool NewApiIsUnauthorizedError(const std::exception& error) {
  if (const auto* dio = dynamic_cast<const http::DioException*>(&error)) {
    if (const auto& response = dio->response()) {
      // A 401 from a relay key call is not a session problem, so it returns false without reaching
      // the text checks below.
      if (response->statusCode == 401) return !NewApiIsRelaySkApiKeyHttpError(*dio);
      // Other statuses count when the body's message contains a marker, e.g. {"message":"access
      // token expired"}.
      if (const auto body = NewApiDecodeJsonObject(response->data)) {
        const auto* message = body->if_contains("message");
        if (message && !message->is_null() &&
            containsMarker(QString::fromStdString(VexMoraJsonText(*message)).toLower()))
          return true;
      }
    }
  }
  // Last resort on the exception text: "401", "unauthorized" or a marker, in any casing.
  const QString text = QString::fromStdString(error.what()).toLower();
  return text.contains(QLatin1String("401")) || text.contains(QLatin1String("unauthorized")) || containsMarker(text);
}

bool NewApiIsUnauthorizedError(const std::exception_ptr& error) {
  // A null exception_ptr is never unauthorized.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return NewApiIsUnauthorizedError(e);
  } catch (...) {
  }
  // Values that are not std::exception, such as thrown strings, are judged by their text alone.
  const QString text = QString::fromStdString(errorTextOf(error)).toLower();
  return text.contains(QLatin1String("401")) || text.contains(QLatin1String("unauthorized")) || containsMarker(text);
}

QCoro::Task<void> VexMoraHandleUnauthorizedAndRelogin(StateContainer& container, std::exception_ptr error,
                                                      std::shared_ptr<AuthNavigationContext> fallbackContext) {
  // Returns before reading the manager when the error is not unauthorized.
  if (!NewApiIsUnauthorizedError(error)) co_return;
  auto manager = container.read(NewApiAuthStateProvider);
  co_await manager->HandleUnauthorized(std::move(error), std::move(fallbackContext));
}

}  // namespace vexmora
