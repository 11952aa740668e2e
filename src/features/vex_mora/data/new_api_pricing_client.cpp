/*
 * Fetches the service's price list and display settings and keeps the result as a cached value in
 * the state container that is dropped whenever a watched value changes. NewApiPricing::value
 * starts at most one shared fetch per invalidation. fetch uses the shared signed-in client when a
 * user id is stored, and a fresh signed-out NewApiPricingClient otherwise. Both paths read
 * /api/pricing and reject a non-200 answer, a non-object body or "success": false, then parse the
 * list. They then try /api/status and attach its settings only when that read succeeds. The
 * signed-out get wraps one Qt reply in its own connect and receive timers.
 */
#include "features/vex_mora/data/new_api_pricing_client.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>

#include <boost/json.hpp>

#include <stdexcept>

#include "core/http_client/dio_exception.h"
#include "core/json/json_writer.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/config/vex_mora_config_loader.h"
#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/new_api_dio.h"

namespace vexmora {
namespace {

// Names a JSON kind for error messages; the three numeric kinds all read as "number".
std::string kindOf(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::null: return "null";
    case boost::json::kind::object: return "object";
  }
  return "unknown";
}

// The body as a JSON object; `rootLabel` names the root in the message of a wrong kind.
boost::json::object decodeObject(const QByteArray& body, const std::string& rootLabel) {
  bool ok = false;
  boost::json::value parsed = json::parse(std::string_view(body.constData(), static_cast<size_t>(body.size())), &ok);
  // A parse that clears ok becomes a FormatError naming the root label.
  if (!ok) throw http::FormatError("invalid JSON in " + rootLabel);
  if (!parsed.is_object()) throw http::FormatError("unexpected " + rootLabel + ": " + kindOf(parsed));
  return std::move(parsed.get_object());
}

void throwWhenRefused(const boost::json::object& root) {
  const auto* success = root.if_contains("success");
  // Only an explicit boolean false refuses the answer: a missing, non-boolean or true "success"
  // passes.
  if (!success || !success->is_bool() || success->get_bool()) return;
  const auto* message = root.if_contains("message");
  // A non-null "message" becomes the error text; otherwise the fixed text "pricing success=false"
  // is used.
  if (message && !message->is_null()) throw http::FormatError(VexMoraJsonText(*message));
  throw http::FormatError("pricing success=false");
}

// The error carries the whole response, so callers can read its status and body.
http::DioException statusError(const std::string& method, const QUrl& url, const http::HttpResponse& response) {
  return http::DioException(http::DioExceptionType::badResponse, http::DioRequestOptions{method, url},
                            "HTTP " + std::to_string(response.statusCode), nullptr, response);
}

}  // namespace

// Pairs the response with the parsed request URL, so fetchPricing can name that URL in
// statusError.
struct NewApiPricingClient::Answer {
  http::HttpResponse response;
  QUrl url;
};

NewApiPricingClient::NewApiPricingClient(Timeouts timeouts)
    : timeouts_(timeouts), manager_(std::make_unique<QNetworkAccessManager>()) {
  // Like every client of the app: straight to the service, no system proxy; and no cookies.
  manager_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  manager_->setCookieJar(nullptr);
}

NewApiPricingClient::~NewApiPricingClient() = default;

QString NewApiPricingClient::normalizeBaseUrl(const QString& text) {
  QString out = text.trimmed();
  while (out.endsWith(QLatin1Char('/'))) out.chop(1);
  return out;
}

QCoro::Task<NewApiPricingClient::Answer> NewApiPricingClient::get(QString urlText) {
  // TolerantMode lets Qt correct minor mistakes in a typed origin instead of rejecting it.
  const QUrl url(urlText, QUrl::TolerantMode);
  const http::DioRequestOptions options{"GET", url};
  QNetworkRequest request(url);
  request.setRawHeader("Accept", "application/json");
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  QNetworkReply* reply = manager_->get(request);

  // Shared by the timer and signal lambdas. connecting stays true until the first sign of
  // progress, and that decides which limit a time-out reports.
  struct State {
    bool connecting = true;
    bool timedOut = false;
    bool timedOutConnecting = false;
    QList<QSslError> sslErrors;
  };
  auto state = std::make_shared<State>();
  QTimer timer;
  timer.setSingleShot(true);
  const auto receiveTimeout = timeouts_.receive;
  // The flags are set before abort, because abort finishes the reply and resumes the co_await
  // below, which reads them.
  QObject::connect(&timer, &QTimer::timeout, reply, [state, reply] {
    state->timedOut = true;
    state->timedOutConnecting = state->connecting;
    reply->abort();
  });
  // Each progress signal restarts the timer with the receive limit, so the limit bounds the
  // longest silence, not the whole download. With 45000 ms, data arriving every 10 s never times
  // out.
  auto receiving = [state, &timer, receiveTimeout] {
    state->connecting = false;
    timer.start(receiveTimeout);
  };
  QObject::connect(reply, &QNetworkReply::requestSent, reply, receiving);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, receiving);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, receiving);
  QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                   [state](const QList<QSslError>& errors) { state->sslErrors += errors; });

  // The first phase is bounded by the connect limit until requestSent, metadata or data arrives.
  timer.start(timeouts_.connect);
  co_await reply;
  timer.stop();
  // Disconnecting before this frame moves on stops the lambdas that refer to the local timer from
  // running later.
  reply->disconnect();
  // deleteLater runs on every exit, including the throws below, because the reply is still read
  // for attributes and the body until then.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> cleanup(reply, [](QNetworkReply* r) { r->deleteLater(); });

  if (state->timedOut) {
    // Example: a silence after requestSent reports the receive limit, "45000 ms" by default.
    const auto limit = state->timedOutConnecting ? timeouts_.connect : receiveTimeout;
    const std::string text = std::to_string(limit.count()) + " ms";
    if (state->timedOutConnecting)
      throw http::DioException(http::DioExceptionType::connectionTimeout, options,
                               "The connection took longer than " + text + " and was aborted.");
    throw http::DioException(http::DioExceptionType::receiveTimeout, options,
                             "No data was received for " + text + "; the request was aborted.");
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No HTTP status means the request failed below HTTP; the SSL errors collected above go into the
  // exception.
  if (!status.isValid()) throw http::dioExceptionFromReply(*reply, options, state->sslErrors);
  http::HttpResponse response = http::responseFromReply(*reply);
  // The body is read before the status check, so a refused answer still carries it.
  response.data = reply->readAll();
  // Only 2xx passes. A 404 with message "Not Found" throws "HTTP status 404 Not Found".
  if (response.statusCode < 200 || response.statusCode > 299) {
    std::string message = "HTTP status " + std::to_string(response.statusCode);
    if (!response.statusMessage.empty()) message += " " + response.statusMessage;
    throw http::DioException(http::DioExceptionType::badResponse, options, message, nullptr, std::move(response));
  }
  Answer answer{std::move(response), url};
  co_return answer;
}

QCoro::Task<PricingApiResponse> NewApiPricingClient::fetchPricing(QString baseUrl) {
  const QString base = normalizeBaseUrl(baseUrl);
  // An origin that is blank or only slashes fails before any request.
  if (base.isEmpty()) throw std::invalid_argument("empty base url");

  Answer pricing = co_await get(base + QStringLiteral("/api/pricing"));
  // get already rejects non-2xx; this also rejects 201 or 204 as "HTTP <code>".
  if (pricing.response.statusCode != 200) throw statusError("GET", pricing.url, pricing.response);
  const boost::json::object root = decodeObject(pricing.response.data, "JSON root");
  throwWhenRefused(root);
  // The normalized base goes into the list so that icon paths resolve against it.
  PricingApiResponse list = PricingApiResponse::fromJson(root, base);

  try {
    Answer status = co_await get(base + QStringLiteral("/api/status"));
    // A non-200 answer, a body that is not an object, or tryParse returning none for success=false
    // leaves status empty. No error from this read escapes.
    if (status.response.statusCode == 200)
      list.status = NewApiStatusDto::tryParse(decodeObject(status.response.data, "JSON root"));
  } catch (const std::exception&) {
    // Prices fall back to their defaults without the display settings.
  }
  co_return list;
}

QCoro::Task<PricingApiResponse> NewApiPricingClient::fetchPricingWithDio(std::shared_ptr<NewApiDio> client) {
  const QString path = QStringLiteral("/api/pricing");
  http::HttpResponse pricing = co_await client->get(path, NewApiRequestOptions::accepting(NewApiAcceptBelow500));
  // Whatever the accepting option lets through is checked here: anything but 200, or an empty
  // body, becomes statusError with the full URL.
  if (pricing.statusCode != 200 || pricing.data.isEmpty())
    throw statusError("GET", QUrl(client->baseUrl() + path, QUrl::TolerantMode), pricing);
  // The label names the path, so a wrong root reads "unexpected /api/pricing JSON root: array".
  const boost::json::object root = decodeObject(pricing.data, "/api/pricing JSON root");
  throwWhenRefused(root);
  // The base is normalized so that trailing slashes on the client's base do not double when icon
  // paths are joined.
  PricingApiResponse list = PricingApiResponse::fromJson(root, normalizeBaseUrl(client->baseUrl()));

  try {
    http::HttpResponse status =
        co_await client->get(QStringLiteral("/api/status"), NewApiRequestOptions::accepting(NewApiAcceptBelow500));
    if (status.statusCode == 200 && !status.data.isEmpty()) {
      // NewApiDecodeJsonObject yields nothing instead of throwing for a bad body, and that leaves
      // status unset.
      if (auto object = NewApiDecodeJsonObject(status.data)) list.status = NewApiStatusDto::tryParse(*object);
    }
  } catch (const std::exception&) {
    // As signed out: the list stands without the display settings.
  }
  co_return list;
}

void NewApiPricingRefresh::bump() {
  // The counter only grows. Each bump emits changed, and NewApiPricing receives it as invalidate.
  ++value_;
  Q_EMIT changed();
}

NewApiPricing::NewApiPricing(StateContainer& container) : container_(container) {
  connect(container.read(newApiPricingRefreshProvider).get(), &NewApiPricingRefresh::changed, this,
          &NewApiPricing::invalidate);
  connect(container.read(Preferences::newApiAuthUserId).get(), &PreferencesNotifierBase::stateChanged, this,
          &NewApiPricing::invalidate);
  connect(container.read(NewApiDioProvider).get(), &NewApiDioSource::changed, this, &NewApiPricing::invalidate);
  // Listens on this container and on each ancestor, so an update of newApiResolvedBaseUrlProvider
  // in any of these scopes invalidates.
  for (StateContainer* scope = &container; scope; scope = scope->parent()) {
    connect(scope->notifier(), &StateContainerSignals::providerUpdated, this, [this](const QString& name) {
      if (name == QLatin1String("newApiResolvedBaseUrlProvider")) invalidate();
    });
  }
}

void NewApiPricing::invalidate() {
  // Several watched values often change together (a sign-in also rebuilds the client): the
  // next read fetches once for all of them.
  current_ = {};
  // No fetch starts here; changed only tells readers to call value() again.
  Q_EMIT changed();
}

QCoro::Task<std::optional<PricingApiResponse>> NewApiPricing::value() {
  // Concurrent readers share one task: only the first read after an invalidation starts fetch, and
  // later readers await the same result or error.
  if (!current_.valid()) current_ = SharedTask<std::optional<PricingApiResponse>>::start(fetch());
  // The local copy is what this reader awaits, even if invalidate resets current_ during the wait.
  auto task = current_;
  co_return co_await task.wait();
}

QCoro::Task<std::optional<PricingApiResponse>> NewApiPricing::fetch() {
  // Everything read from the container is read before the first suspension: the provider may
  // be disposed while the request runs.
  const QString origin = *container_.read(newApiResolvedBaseUrlProvider);
  // A blank origin yields none without any request.
  if (origin.trimmed().isEmpty()) co_return std::nullopt;
  // A stored non-blank user id selects the shared signed-in client; otherwise a signed-out client
  // uses the container's time-outs.
  if (!container_.read(Preferences::newApiAuthUserId)->state().trimmed().isEmpty()) {
    auto client = container_.read(NewApiDioProvider)->client();
    PricingApiResponse list = co_await NewApiPricingClient::fetchPricingWithDio(std::move(client));
    co_return std::optional<PricingApiResponse>(std::move(list));
  }
  // Held in the coroutine frame so the client outlives fetchPricing, as its header requires.
  auto anonymous = std::make_shared<NewApiPricingClient>(*container_.read(newApiPricingTimeoutsProvider));
  PricingApiResponse list = co_await anonymous->fetchPricing(origin);
  co_return std::optional<PricingApiResponse>(std::move(list));
}

const ProviderKey<NewApiPricingRefresh> newApiPricingRefreshProvider{
    "newApiPricingRefreshProvider", [](StateContainer&) { return std::make_shared<NewApiPricingRefresh>(); }};

const ProviderKey<NewApiPricing> newApiPricingProvider{
    "newApiPricingProvider", [](StateContainer& c) { return std::make_shared<NewApiPricing>(c); }, true};

const ProviderKey<NewApiPricingClient::Timeouts> newApiPricingTimeoutsProvider{
    "newApiPricingTimeoutsProvider",
    [](StateContainer&) { return std::make_shared<NewApiPricingClient::Timeouts>(); }};

}  // namespace vexmora
