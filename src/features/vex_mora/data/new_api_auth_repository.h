#pragma once
// The service's account endpoints: sign-in (password, Google id token, Apple identity token),
// storing the login a sign-in returns, sign-out, account deletion and push registration.
//
//   auto repo = container.read(NewApiAuthRepositoryProvider);
//   boost::json::object data = co_await repo->LoginWithPassword(password, username);
//   co_await repo->PersistSessionFromLoginData(data);   // user id, name, push sync, BYOK URLs
//
// Sign-ins raise NewApiServiceError with the service's message (empty when it gives none, or
// for a malformed answer); transport failures and 5xx keep the HTTP client's error.
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include <boost/json/object.hpp>

#include <memory>
#include <string>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "features/vex_mora/data/social_sign_in.h"

namespace vexmora {

class NewApiDio;

// Triggers of the push registration.
inline constexpr char kPushSyncLogin[] = "login";
inline constexpr char kPushSyncLoginBind[] = "login_bind";
inline constexpr char kPushSyncAppOpen[] = "app_open";
inline constexpr char kPushSyncMacosApnsRegistration[] = "macos_apns_registration";

// Told when the signed-in user changed (a stored login, a logout), so that the gateway's routes,
// the credential list and the primary key are rebuilt for the new user.
class NewApiSessionEvents : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void sessionUserChanged();
};
extern const ProviderKey<NewApiSessionEvents> NewApiSessionEventsProvider;

class NewApiAuthRepository {
 public:
  explicit NewApiAuthRepository(StateContainer& container) : container_(&container) {}

  QCoro::Task<boost::json::object> LoginWithPassword(QString password, QString username);
  QCoro::Task<boost::json::object> LoginWithGoogleIdToken(QString idToken);
  QCoro::Task<boost::json::object> LoginWithAppleIdToken(QString idToken);

  // Stores the user id and name, registers this device for push ("login", then "login_bind";
  // a failure there is logged and does not fail the sign-in), refreshes the provider base
  // URLs from the user record and announces the new user.
  QCoro::Task<void> PersistSessionFromLoginData(boost::json::object data);

  // Never fails; the cookies are kept.
  QCoro::Task<void> Logout();
  // Completes when the service confirmed the deletion and the app signed out; otherwise
  // raises NewApiServiceError ("Delete account failed" without a service message).
  QCoro::Task<void> DeleteAccount();

  std::shared_ptr<GoogleSignIn> BuildGoogleSignIn();

  // Errors (transport, 5xx) reach the caller.
  QCoro::Task<void> SyncMobilePushInfoToCloud(std::string trigger);
  QCoro::Task<QString> EnsurePushDeviceKey();

 private:
  std::shared_ptr<NewApiDio> dio() const;
  QCoro::Task<boost::json::object> signIn(QString path, boost::json::object body);
  QCoro::Task<void> applyByokProviderBaseUrlsFromSelf();

  StateContainer* container_;
};

// A sign-in answer's "data", or NewApiServiceError as the service refused or mangled it.
boost::json::object NewApiParseLoginResponse(const QByteArray& body);

extern const ProviderKey<NewApiAuthRepository> NewApiAuthRepositoryProvider;

struct VexMoraLegalUrls {
  QString privacyUrl;
  QString termsUrl;
  bool operator==(const VexMoraLegalUrls&) const = default;
};
// The defaults: the maker's web site's "/privacy-policy" and "/user-agreement".
VexMoraLegalUrls DefaultVexMoraLegalUrls();
// Reads "/api/status"; never fails.
QCoro::Task<VexMoraLegalUrls> LoadVexMoraLegalUrls(StateContainer& container);

// The pair, loaded once per client (a new client loads it again).
class VexMoraLegalUrlsSource {
 public:
  explicit VexMoraLegalUrlsSource(StateContainer& container) : container_(&container) {}
  QCoro::Task<VexMoraLegalUrls> value();

 private:
  StateContainer* container_;
  std::weak_ptr<NewApiDio> loadedFor_;
  SharedTask<VexMoraLegalUrls> task_;
};
extern const ProviderKey<VexMoraLegalUrlsSource> vexMoraLegalUrlsProvider;

}  // namespace vexmora
