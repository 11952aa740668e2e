#pragma once
// The one HTTP client of the service's account, console, status, price, dashboard and purchase
// endpoints.
//
//   std::shared_ptr<NewApiDio> dio = container.read(NewApiDioProvider)->client();
//   http::HttpResponse r = co_await dio->get("/api/user/self");
//   r = co_await dio->postJson("/api/user/login", boost::json::object{{"username", u}, {"password", p}});
//   r = co_await dio->get("/api/user/self", NewApiRequestOptions::accepting(NewApiAcceptBelow600));
//
// Every request carries the service origin as base, "content-type: application/json", the
// app's User-Agent (read again per request), the stored cookies and, when a user is signed in,
// "New-Api-User" with the user id the client was built with (not on the login, register and
// status paths). Statuses below 500 are answers (override per request with validateStatus);
// 500 and above and every transport failure throw NewApiDioException.
// Reactions on every request: any HTTP answer clears the network-restricted banner; an answer
// that says the login is gone starts the one-shot login cleanup without waiting for it; a
// failure that means the service is unreachable raises the banner and is reported.
//
// NewApiDioProvider hands out the current client: it is rebuilt when the resolved origin or the
// signed-in user changes and after InvalidateNewApiDio(); a client already handed out keeps its
// origin and user. Everything runs on the main event loop.
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http_client/dio_exception.h"
#include "core/state/state_container.h"

namespace vexmora {

class NewApiCookieJar;

// A failed service request: the DioException with the headers the request was sent with.
class NewApiDioException : public http::DioException {
 public:
  NewApiDioException(http::DioException base, std::map<std::string, std::string> requestHeaders)
      : http::DioException(std::move(base)), requestHeaders_(std::move(requestHeaders)) {}
  // Names as sent ("Authorization", "New-Api-User", ...).
  const std::map<std::string, std::string>& requestHeaders() const { return requestHeaders_; }

 private:
  std::map<std::string, std::string> requestHeaders_;
};

using NewApiStatusRule = std::function<bool(int status)>;
bool NewApiAcceptBelow500(int status);
bool NewApiAcceptBelow600(int status);

struct NewApiRequestOptions {
  std::vector<std::pair<QString, QString>> query;   // appended to the path, in order
  std::map<std::string, std::string> headers;       // extra or replaced headers
  NewApiStatusRule validateStatus = nullptr;        // default: below 500

  static NewApiRequestOptions accepting(NewApiStatusRule rule) {
    NewApiRequestOptions options;
    options.validateStatus = std::move(rule);
    return options;
  }
};

// A transport failure that means the service cannot be reached, as crash reporting gets it.
struct NewApiNetworkFailureReport {
  std::string kind;  // "tls_certificate_verify_failed", "dns_host_lookup_failed", "connection_unreachable"
  std::exception_ptr cause;
  std::optional<std::string> host;
  std::string method;
  std::string path;
};

// What the client tells its neighbours. The home page installs the banner callbacks; the
// report goes to crash reporting unless a test replaces it.
struct NewApiDioHooks {
  std::function<void()> clearOnSuccessfulRequest;
  std::function<void()> reportReachabilityFailure;
  std::function<void(const NewApiNetworkFailureReport&)> reportNetworkFailure;
};

struct NewApiDioTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds receive{60000};  // the longest silence while the answer arrives
};

// Which reactions apply to a path.
bool ShouldSkipNewApiUserHeader(const QString& path);
bool ShouldSkipUnauthorizedAutoRelogin(const QString& path);
// Status 401, or a JSON object body whose non-null "message" contains "未登录", "无权" or
// "access token" (case-insensitively).
bool IsNewApiUnauthorizedResponse(int status, const QByteArray& body);
// The report kind of a reachability failure.
std::string NewApiNetworkFailureKind(const http::DioException& error);

class NewApiDio : public std::enable_shared_from_this<NewApiDio> {
 public:
  struct Settings {
    QString baseUrl;
    QString userId;  // trimmed; empty: no "New-Api-User"
    std::shared_ptr<NewApiCookieJar> cookieJar;
    std::function<std::string()> userAgent;
    std::shared_ptr<NewApiDioHooks> hooks;
    std::function<void()> onUnauthorized;  // starts the login cleanup; must not block
    NewApiDioTimeouts timeouts;
  };

  explicit NewApiDio(Settings settings);
  ~NewApiDio();
  NewApiDio(const NewApiDio&) = delete;
  NewApiDio& operator=(const NewApiDio&) = delete;

  const QString& baseUrl() const { return settings_.baseUrl; }
  const QString& userId() const { return settings_.userId; }
  const std::shared_ptr<NewApiCookieJar>& cookieJar() const { return settings_.cookieJar; }

  // `path` is relative to the origin ("/api/user/self", may carry a query); `body` is sent as is.
  QCoro::Task<http::HttpResponse> request(std::string method, QString path, std::optional<QByteArray> body = {},
                                          NewApiRequestOptions options = {});
  QCoro::Task<http::HttpResponse> get(QString path, NewApiRequestOptions options = {});
  QCoro::Task<http::HttpResponse> deleteResource(QString path, NewApiRequestOptions options = {});
  QCoro::Task<http::HttpResponse> postJson(QString path, const boost::json::value& body,
                                           NewApiRequestOptions options = {});
  QCoro::Task<http::HttpResponse> putJson(QString path, const boost::json::value& body,
                                          NewApiRequestOptions options = {});
  // POST without a body.
  QCoro::Task<http::HttpResponse> post(QString path, NewApiRequestOptions options = {});

 private:
  QUrl urlFor(const QString& path, const std::vector<std::pair<QString, QString>>& query) const;
  void onAnswer(const QUrl& url, int status, const QByteArray& body) const;
  void onFailure(const NewApiDioException& error) const;

  Settings settings_;
  std::unique_ptr<QNetworkAccessManager> manager_;
};

// The value of NewApiDioProvider.
class NewApiDioSource : public QObject {
  Q_OBJECT
 public:
  explicit NewApiDioSource(StateContainer& container);
  // The current client, built on demand; throws when the cookie jar cannot be created.
  std::shared_ptr<NewApiDio> client();
  void invalidate();

 Q_SIGNALS:
  // The next client() will be a new client (origin, user or an explicit invalidation).
  void changed();

 private:
  StateContainer* container_;
  std::shared_ptr<NewApiDio> current_;
};

extern const ProviderKey<NewApiDioHooks> NewApiDioHooksProvider;
extern const ProviderKey<NewApiDioTimeouts> NewApiDioTimeoutsProvider;
extern const ProviderKey<NewApiDioSource> NewApiDioProvider;

// Drops the current client so that the next request uses a fresh one.
void InvalidateNewApiDio(StateContainer& container);

}  // namespace vexmora
