/*
 * Implements the service's HTTP client and the source that caches it. request() joins the origin
 * and path, sets the default headers and the jar's cookies by hand, and watches the reply with one
 * timer that first enforces the connect limit and then the receive limit. Once the reply ends,
 * Set-Cookie answers go to the jar, an accepted status returns the response after onAnswer, and
 * anything else becomes a NewApiDioException that passes through onFailure before it is thrown.
 * NewApiDioSource keeps one client and drops it when the stored user id or the resolved origin
 * provider changes.
 */
#include "features/vex_mora/data/new_api_dio.h"

#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include <QCoro/QCoroNetworkReply>

#include <boost/json/value.hpp>

#include "core/analytics/report.h"
#include "core/app_info/app_info.h"
#include "core/http_client/dio_error_diagnostics.h"
#include "core/http_client/dio_http_client.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/config/vex_mora_config_loader.h"
#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/auth_session_manager.h"
#include "features/vex_mora/data/new_api_cookie_jar.h"

namespace vexmora {

// The default rule: 4xx answers are returned for the caller to read, only 5xx throw.
bool NewApiAcceptBelow500(int status) { return status < 500; }
bool NewApiAcceptBelow600(int status) { return status < 600; }

// The Apple login path is not in this list, while ShouldSkipUnauthorizedAutoRelogin lists it.
bool ShouldSkipNewApiUserHeader(const QString& path) {
  return path.endsWith(QLatin1String("/user/login")) || path.contains(QLatin1String("/user/login/google")) ||
         path.endsWith(QLatin1String("/user/register")) || path == QLatin1String("/api/status") ||
         path == QLatin1String("/api/uptime/status");
}

// E.g. a 401 on "/api/user/login" for a wrong password is returned without starting the login
// cleanup.
bool ShouldSkipUnauthorizedAutoRelogin(const QString& path) {
  return path.endsWith(QLatin1String("/user/login")) || path.contains(QLatin1String("/user/login/google")) ||
         path.contains(QLatin1String("/user/login/apple")) || path.endsWith(QLatin1String("/user/register")) ||
         path.endsWith(QLatin1String("/user/logout"));
}

// Any status is checked, so a 200 whose body is {"message":"Access Token expired"} counts too; a
// body that is not a JSON object, or has no message, never does.
bool IsNewApiUnauthorizedResponse(int status, const QByteArray& body) {
  if (status == 401) return true;
  const auto object = NewApiDecodeJsonObject(body);
  if (!object) return false;
  const auto* message = object->if_contains("message");
  if (!message || message->is_null()) return false;
  const QString text = QString::fromStdString(VexMoraJsonText(*message)).toLower();
  return text.contains(QStringLiteral("未登录")) || text.contains(QStringLiteral("无权")) ||
         text.contains(QLatin1String("access token"));
}

// Checked in order, so a TLS certificate failure wins over a DNS one; the DNS test looks at both
// the wrapped error and the message.
std::string NewApiNetworkFailureKind(const http::DioException& error) {
  if (http::IsTlsCertificateVerificationFailure(error)) return "tls_certificate_verify_failed";
  if (http::IsDnsHostLookupFailure(error.error()) || http::IsDnsHostLookupFailure(error.message()))
    return "dns_host_lookup_failed";
  return "connection_unreachable";
}

NewApiDio::NewApiDio(Settings settings)
    : settings_(std::move(settings)), manager_(std::make_unique<QNetworkAccessManager>()) {
  // Trimmed here as well, so a blank or padded id never reaches "New-Api-User".
  settings_.userId = settings_.userId.trimmed();
  // Like every client of the app: straight to the service, no system proxy.
  manager_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

NewApiDio::~NewApiDio() = default;

QUrl NewApiDio::urlFor(const QString& path, const std::vector<std::pair<QString, QString>>& query) const {
  QUrl url(settings_.baseUrl + path, QUrl::TolerantMode);
  if (!query.empty()) {
    // Items are added after any query already in the path, in the given order.
    QUrlQuery q(url);
    for (const auto& [name, value] : query) q.addQueryItem(name, value);
    url.setQuery(q);
  }
  return url;
}

QCoro::Task<http::HttpResponse> NewApiDio::get(QString path, NewApiRequestOptions options) {
  return request("GET", std::move(path), std::nullopt, std::move(options));
}

QCoro::Task<http::HttpResponse> NewApiDio::deleteResource(QString path, NewApiRequestOptions options) {
  return request("DELETE", std::move(path), std::nullopt, std::move(options));
}

QCoro::Task<http::HttpResponse> NewApiDio::post(QString path, NewApiRequestOptions options) {
  return request("POST", std::move(path), std::nullopt, std::move(options));
}

QCoro::Task<http::HttpResponse> NewApiDio::postJson(QString path, const boost::json::value& body,
                                                    NewApiRequestOptions options) {
  return request("POST", std::move(path), NewApiJsonBody(body), std::move(options));
}

QCoro::Task<http::HttpResponse> NewApiDio::putJson(QString path, const boost::json::value& body,
                                                   NewApiRequestOptions options) {
  return request("PUT", std::move(path), NewApiJsonBody(body), std::move(options));
}

QCoro::Task<http::HttpResponse> NewApiDio::request(std::string method, QString path, std::optional<QByteArray> body,
                                                   NewApiRequestOptions options) {
  auto self = shared_from_this();  // the client lives until its request ends
  const QUrl url = urlFor(path, options.query);
  // Errors and reports record the URL with its user info stripped.
  const http::DioRequestOptions requestOptions{method, http::urlWithoutUserInfo(url)};

  QNetworkRequest netRequest(url);
  // Mirrors every header set, so a thrown NewApiDioException can show what was sent.
  std::map<std::string, std::string> sentHeaders;
  auto setHeader = [&](const std::string& name, const std::string& value) {
    netRequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    sentHeaders[name] = value;
  };
  setHeader("content-type", "application/json");
  // Without a userAgent function the header is sent empty.
  setHeader("User-Agent", settings_.userAgent ? settings_.userAgent() : std::string());
  if (!settings_.userId.isEmpty() && !ShouldSkipNewApiUserHeader(url.path()))
    setHeader("New-Api-User", settings_.userId.toStdString());
  // Set after the defaults, so a caller header with the same name replaces a default one.
  for (const auto& [name, value] : options.headers) setHeader(name, value);
  // Cookies are handled here, not by the access manager, so one jar serves every client.
  netRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  netRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  // Without a jar no cookies are sent and none are stored.
  if (settings_.cookieJar) {
    const QByteArray cookies = settings_.cookieJar->cookieHeaderFor(url);
    if (!cookies.isEmpty()) netRequest.setRawHeader("Cookie", cookies);
  }

  QNetworkReply* reply = nullptr;
  // Only GET and DELETE without a body use the dedicated calls; everything else, POST without a
  // body included, goes through sendCustomRequest with an empty body.
  if (method == "GET" && !body)
    reply = manager_->get(netRequest);
  else if (method == "DELETE" && !body)
    reply = manager_->deleteResource(netRequest);
  else
    reply = manager_->sendCustomRequest(netRequest, QByteArray::fromStdString(method), body.value_or(QByteArray()));

  // Shared with the reply's handlers: connecting stays true until upload progress or the first
  // sign of the answer, and decides which timeout an expiry is reported as.
  struct State {
    bool connecting = true;
    bool timedOut = false;
    bool timedOutConnecting = false;
    QList<QSslError> sslErrors;
  };
  auto state = std::make_shared<State>();
  // Lives on the coroutine frame; the handlers capture it by reference, which holds because all
  // reply connections are dropped right after the reply ends.
  QTimer timer;
  timer.setSingleShot(true);
  const auto receiveTimeout = settings_.timeouts.receive;
  // On expiry it records the phase and aborts the reply, which ends the co_await below.
  QObject::connect(&timer, &QTimer::timeout, reply, [state, reply] {
    state->timedOut = true;
    state->timedOutConnecting = state->connecting;
    reply->abort();
  });
  // Sending has no time limit; waiting for the answer has.
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [state, &timer] {
    state->connecting = false;
    timer.stop();
  });
  // Each sign of the answer restarts the window, so with the 60000 ms default only 60 s without
  // any data aborts; a long answer that keeps arriving never times out.
  auto receiving = [state, &timer, receiveTimeout] {
    state->connecting = false;
    timer.start(receiveTimeout);
  };
  QObject::connect(reply, &QNetworkReply::requestSent, reply, receiving);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, receiving);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, receiving);
  // Collected so that a reply ending without a status can be classified as a certificate failure.
  QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                   [state](const QList<QSslError>& errors) { state->sslErrors += errors; });

  timer.start(settings_.timeouts.connect);
  co_await reply;
  timer.stop();
  // Also cuts the timer handlers, which reference this frame's timer.
  reply->disconnect();
  // The reply is deleted only after this function has read its headers and body.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> cleanup(reply, [](QNetworkReply* r) { r->deleteLater(); });

  std::optional<http::DioException> failure;
  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Checked first because a timer abort also ends the reply; the message names the limit that ran
  // out, e.g. "30000 ms" while connecting.
  if (state->timedOut) {
    const std::string limit =
        std::to_string((state->timedOutConnecting ? settings_.timeouts.connect : receiveTimeout).count()) + " ms";
    if (state->timedOutConnecting)
      failure.emplace(http::DioExceptionType::connectionTimeout, requestOptions,
                      "The connection took longer than " + limit + " and was aborted.");
    else
      failure.emplace(http::DioExceptionType::receiveTimeout, requestOptions,
                      "No data was received for " + limit + "; the request was aborted.");
  } else if (statusAttribute.isValid()) {
    const int status = statusAttribute.toInt();
    // Cookies are stored for every answer with a status, before the status rule, so a rejected 5xx
    // answer can still set them.
    if (settings_.cookieJar) {
      const auto cookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
      if (!cookies.isEmpty()) settings_.cookieJar->setCookiesFromUrl(cookies, reply->url());
    }
    http::HttpResponse response = http::responseFromReply(*reply);
    response.data = reply->readAll();
    // A caller's rule replaces the default entirely; NewApiAcceptBelow600 returns 5xx answers as
    // well.
    const NewApiStatusRule& accept = options.validateStatus ? options.validateStatus : NewApiStatusRule(NewApiAcceptBelow500);
    if (accept(status)) {
      // Only accepted answers clear the banner and are checked for a lost login.
      onAnswer(url, status, response.data);
      co_return response;
    }
    // E.g. 502 with reason "Bad Gateway" gives "HTTP status 502 Bad Gateway"; the response stays
    // on the exception.
    std::string message = "HTTP status " + std::to_string(status);
    if (!response.statusMessage.empty()) message += " " + response.statusMessage;
    failure.emplace(http::DioExceptionType::badResponse, requestOptions, message, nullptr, std::move(response));
  } else {
    // No timeout and no status: the http client builds the transport error from the reply and the
    // collected TLS errors.
    failure.emplace(http::dioExceptionFromReply(*reply, requestOptions, state->sslErrors));
  }

  NewApiDioException error(std::move(*failure), std::move(sentHeaders));
  // Runs before the throw, so the banner and the report happen even when the caller catches the
  // error.
  onFailure(error);
  throw error;
}

void NewApiDio::onAnswer(const QUrl& url, int status, const QByteArray& body) const {
  // Any accepted answer, whatever its status, clears the banner.
  if (settings_.hooks && settings_.hooks->clearOnSuccessfulRequest) settings_.hooks->clearOnSuccessfulRequest();
  // The cleanup is started without waiting for it, once for every such answer.
  if (!ShouldSkipUnauthorizedAutoRelogin(url.path()) && IsNewApiUnauthorizedResponse(status, body) &&
      settings_.onUnauthorized)
    settings_.onUnauthorized();
}

void NewApiDio::onFailure(const NewApiDioException& error) const {
  // Failures that do not mean the service is unreachable change neither the banner nor the report.
  if (!http::IsNewApiReachabilityFailure(error)) return;
  if (!settings_.hooks) return;
  if (settings_.hooks->reportReachabilityFailure) settings_.hooks->reportReachabilityFailure();
  if (!settings_.hooks->reportNetworkFailure) return;
  const QUrl& uri = error.requestOptions().uri;
  NewApiNetworkFailureReport report;
  report.kind = NewApiNetworkFailureKind(error);
  // The cause is the wrapped error when there is one, otherwise a copy of this error's
  // DioException part.
  report.cause = error.error() ? error.error() : std::make_exception_ptr(static_cast<const http::DioException&>(error));
  report.host = uri.host().toStdString();
  report.method = error.requestOptions().method;
  report.path = uri.path().toStdString();
  settings_.hooks->reportNetworkFailure(report);
}

NewApiDioSource::NewApiDioSource(StateContainer& container) : container_(&container) {
  auto userId = container.read(Preferences::newApiAuthUserId);
  // A new stored user id drops the client, so the next one sends the new "New-Api-User".
  QObject::connect(userId.get(), &PreferencesNotifierBase::stateChanged, this, [this] { invalidate(); });
  // The origin is watched by provider name, so this string must match the provider's registered
  // name.
  QObject::connect(container.notifier(), &StateContainerSignals::providerUpdated, this, [this](const QString& name) {
    if (name == QLatin1String("newApiResolvedBaseUrlProvider")) invalidate();
  });
}

// Reuses the cached client only when origin, trimmed user id and jar all still match, so a change
// the signals missed still yields a new client.
std::shared_ptr<NewApiDio> NewApiDioSource::client() {
  auto jar = container_->read(NewApiCookieJarProvider);
  const QString baseUrl = *container_->read(newApiResolvedBaseUrlProvider);
  const QString userId = container_->read(Preferences::newApiAuthUserId)->state().trimmed();
  if (current_ && current_->baseUrl() == baseUrl && current_->userId() == userId && current_->cookieJar() == jar)
    return current_;
  NewApiDio::Settings settings;
  settings.baseUrl = baseUrl;
  settings.userId = userId;
  settings.cookieJar = std::move(jar);
  StateContainer* container = container_;
  // Read through the container on every request rather than fixed when the client is built.
  settings.userAgent = [container] { return currentUserAgent(*container); };
  settings.hooks = container_->read(NewApiDioHooksProvider);
  settings.onUnauthorized = [container] { container->read(AuthSessionManagerProvider)->StartUnauthorizedCleanup(); };
  // Copied at build time; a later change of the provider affects only later clients.
  settings.timeouts = *container_->read(NewApiDioTimeoutsProvider);
  current_ = std::make_shared<NewApiDio>(std::move(settings));
  return current_;
}

void NewApiDioSource::invalidate() {
  // Clients already handed out keep their settings; only the next client() call builds a new one.
  current_.reset();
  Q_EMIT changed();
}

const ProviderKey<NewApiDioHooks> NewApiDioHooksProvider{
    "NewApiDioHooksProvider", [](StateContainer&) {
      // The banner callbacks stay empty until installed; only the report is set here.
      auto hooks = std::make_shared<NewApiDioHooks>();
      hooks->reportNetworkFailure = [](const NewApiNetworkFailureReport& r) {
        ReportVexMoraNetworkFailureUnawaited(r.kind, r.cause, r.host, r.method, r.path);
      };
      return hooks;
    }};

const ProviderKey<NewApiDioTimeouts> NewApiDioTimeoutsProvider{
    "NewApiDioTimeoutsProvider", [](StateContainer&) { return std::make_shared<NewApiDioTimeouts>(); }};

const ProviderKey<NewApiDioSource> NewApiDioProvider{
    "NewApiDioProvider", [](StateContainer& c) { return std::make_shared<NewApiDioSource>(c); }};

void InvalidateNewApiDio(StateContainer& container) {
  // Does not create the source when nothing has read it yet, so an early call has no effect.
  if (container.exists(NewApiDioProvider)) container.read(NewApiDioProvider)->invalidate();
}

}  // namespace vexmora
