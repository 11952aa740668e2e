#pragma once
// The login state of the service account and what happens when the service says it is gone.
//
// Signed in means: the preference "new_api_auth_user_id" holds a non-empty id. Two roads drop
// or restore it:
//   - the shared client's answer interceptor starts HandleUnauthorizedCleanup() by itself;
//   - screens hand a caught error to VexMoraHandleUnauthorizedAndRelogin(container, error, ctx),
//     which checks the login with the service, signs in again with the saved login and only
//     then opens the login page.
// The cleanup, the silent re-login and the unauthorized handling are single-flight: callers
// that arrive while one runs wait for it instead of starting another.
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/async/shared_task.h"
#include "core/http_client/dio_exception.h"
#include "core/state/state_container.h"

namespace vexmora {

enum class AuthSessionStatus { authenticated, unauthenticated };
// "AuthSessionStatus.authenticated"
std::string authSessionStatusText(AuthSessionStatus status);

// The navigation a login handler needs; the router's view context implements it.
class AuthNavigationContext {
 public:
  virtual ~AuthNavigationContext() = default;
  virtual bool isMounted() const = 0;
  virtual QString currentLocationPath() const = 0;
  virtual void pushNamed(const QString& routeName) = 0;
};

inline constexpr char kVexMoraLoginPath[] = "/vex-mora/login";
inline constexpr char kVexMoraLoginRouteName[] = "vexMoraLogin";

class AuthSessionManager {
 public:
  explicit AuthSessionManager(StateContainer& container);

  bool IsLoggedIn() const;

  // Deletes the cookies, forgets the remote provider base URLs, drops the client, clears the
  // stored user and raises AuthSessionEventTickProvider.
  QCoro::Task<void> MarkUnauthenticated();
  // Whether the service still accepts the login; refreshes the stored id, name and avatar.
  // Never fails.
  QCoro::Task<bool> EnsureSessionValidOnce();
  // Signs in with the saved login when nobody is signed in. Failures answer false.
  QCoro::Task<bool> TrySilentLoginWithSavedCredentials();
  // `context` may be null (no navigation).
  QCoro::Task<void> HandleUnauthorized(std::exception_ptr error, std::shared_ptr<AuthNavigationContext> context);
  QCoro::Task<bool> EnsureLoggedInOrNavigate(std::shared_ptr<AuthNavigationContext> context);
  void NavigateToLoginIfPossible(const std::shared_ptr<AuthNavigationContext>& context) const;

  // The one-shot cleanup of a lost login (MarkUnauthenticated, single-flight).
  QCoro::Task<void> HandleUnauthorizedCleanup();
  // Starts it without waiting; errors stay inside.
  void StartUnauthorizedCleanup();

  // Whether a cleanup, a silent re-login or an unauthorized handling is running.
  bool busy() const;

  // The saved password fills in from the keychain; it is read again `attempts` times, `interval`
  // apart, while it reads empty.
  void setSavedPasswordPolling(std::chrono::milliseconds interval, int attempts) {
    passwordPollInterval_ = interval;
    passwordPollAttempts_ = attempts;
  }

 private:
  QCoro::Task<void> markUnauthenticatedOnce();
  QCoro::Task<bool> silentLoginOnce();
  QCoro::Task<void> handleOnce(std::shared_ptr<AuthNavigationContext> context);

  StateContainer* container_;
  SharedTask<void> cleanupSlot_;
  SharedTask<bool> silentLoginSlot_;
  SharedTask<void> handlerSlot_;
  std::chrono::milliseconds passwordPollInterval_{40};
  int passwordPollAttempts_ = 25;
};

// Raised by one each time MarkUnauthenticated runs.
extern const ProviderKey<qint64> AuthSessionEventTickProvider;

// The login status the router follows: authenticated while the trimmed user id is non-empty.
class AuthSessionStatusNotifier : public QObject {
  Q_OBJECT
 public:
  explicit AuthSessionStatusNotifier(StateContainer& container);
  AuthSessionStatus status() const { return status_; }
 Q_SIGNALS:
  void statusChanged();

 private:
  void recompute();
  StateContainer* container_;
  AuthSessionStatus status_;
};

extern const ProviderKey<AuthSessionManager> AuthSessionManagerProvider;
// The same object under the name the screens use.
extern const ProviderKey<AuthSessionManager>& NewApiAuthStateProvider;
extern const ProviderKey<AuthSessionStatusNotifier> AuthSessionStatusProvider;

// Whether an error means the login is gone. Any error may be passed (null gives false).
bool NewApiIsUnauthorizedError(const std::exception_ptr& error);
bool NewApiIsUnauthorizedError(const std::exception& error);
inline bool VexMoraIsNewApiUnauthorizedError(const std::exception_ptr& error) { return NewApiIsUnauthorizedError(error); }
// A relay request ("/v1/...") refused for its service key, which is not a lost login.
bool NewApiIsRelaySkApiKeyHttpError(const http::DioException& error);

// What a screen calls with a caught error; nothing happens unless the error is unauthorized.
QCoro::Task<void> VexMoraHandleUnauthorizedAndRelogin(StateContainer& container, std::exception_ptr error,
                                                      std::shared_ptr<AuthNavigationContext> fallbackContext = nullptr);

// The marker error of screens that find the login missing themselves.
class VexMoraUnauthorizedMarker : public std::runtime_error {
 public:
  VexMoraUnauthorizedMarker() : std::runtime_error("Unauthorized") {}
};

}  // namespace vexmora
