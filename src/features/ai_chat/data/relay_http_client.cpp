/*
 * Wraps each QNetworkReply in a RelayReply, which turns Qt's reply signals into one changed()
 * signal. The reply collects body bytes in a buffer that the caller drains with takeBody(), and
 * two single-shot timers enforce a connect time-out and a silence time-out. RelayHttpClient builds
 * the request: the target is resolved against the base URL, the JSON and Bearer defaults can be
 * overridden by name, and cookies are off. It starts the request on its own QNetworkAccessManager
 * and keeps weak pointers so close(true) can cancel what still runs. Every ending passes through
 * onFinished, which records the outcome once; send() then throws that failure or returns status,
 * headers and the whole body.
 */
#include "features/ai_chat/data/relay_http_client.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

#include <stdexcept>

#include "core/async/signal_wait.h"
#include "features/ai_chat/data/relay_bearer.h"

namespace vexmora::ai_chat {
namespace {

// Formats a duration for the time-out messages, e.g. 30000 ms gives "30000 ms".
std::string millisText(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// True when the error code comes from the HTTP status itself (no error, or a kind mapped to
// badResponse) rather than from the transport; onFinished uses it to tell a non-2xx answer from a
// broken one.
bool isStatusDerived(QNetworkReply::NetworkError code) {
  return code == QNetworkReply::NoError || http::networkErrorKinds(code).type == http::DioExceptionType::badResponse;
}

}  // namespace

QString normalizeRelayBaseUrl(const QString& url) {
  QString u = url.trimmed();
  while (u.endsWith(QLatin1Char('/'))) u.chop(1);
  return u;
}

RelayReply::RelayReply(QNetworkReply* reply, http::DioRequestOptions options, RelayClientTimeouts timeouts)
    : reply_(reply), options_(std::move(options)), timeouts_(timeouts) {
  // The connect timer runs from construction until the first sign of progress; after that the
  // receive timer restarts on every event, so it measures silence, not total time.
  connectTimer_.setSingleShot(true);
  receiveTimer_.setSingleShot(true);
  connect(&connectTimer_, &QTimer::timeout, this, [this] { abortWith(Abort::connectTimeout); });
  connect(&receiveTimer_, &QTimer::timeout, this, [this] { abortWith(Abort::receiveTimeout); });
  // A sent request or a finished TLS handshake counts as progress and ends the connect phase.
  connect(reply, &QNetworkReply::requestSent, this, &RelayReply::onProgress);
  connect(reply, &QNetworkReply::encrypted, this, &RelayReply::onProgress);
  connect(reply, &QNetworkReply::metaDataChanged, this, &RelayReply::onHeaders);
  connect(reply, &QNetworkReply::readyRead, this, &RelayReply::onReadyRead);
  // SSL errors are kept so they can go into the exception if the request fails.
  connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) { sslErrors_ += errors; });
  connect(reply, &QNetworkReply::finished, this, &RelayReply::onFinished);
  connectTimer_.start(timeouts_.connect);
}

RelayReply::~RelayReply() {
  if (reply_) {
    // Disconnecting first keeps the abort below from reaching onFinished and emitting changed on
    // an object being destroyed; the QNetworkReply itself is freed later through the event loop.
    QObject::disconnect(reply_, nullptr, this, nullptr);
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
}

void RelayReply::onProgress() {
  connectTimer_.stop();
  // The receive timer is not restarted once the reply has ended.
  if (!finished_) receiveTimer_.start(timeouts_.receive);
}

void RelayReply::onHeaders() {
  if (!reply_) return;
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // The head is captured once, at the first status seen; its body is cleared because bytes are
  // kept in pending_ and handed out by takeBody().
  if (status.isValid() && response_.statusCode == 0) {
    http::HttpResponse head = http::responseFromReply(*reply_);
    head.data.clear();
    response_ = std::move(head);
  }
  onProgress();
  Q_EMIT changed();
}

void RelayReply::onReadyRead() {
  if (!reply_) return;
  // Makes sure status and headers are captured before the first bytes are reported, in case no
  // metaDataChanged came before.
  if (response_.statusCode == 0) onHeaders();
  pending_ += reply_->readAll();
  onProgress();
  Q_EMIT changed();
}

void RelayReply::onFinished() {
  // abortWith may call this after Qt's own finished signal already did, so the outcome must not be
  // recorded twice.
  if (finished_ || !reply_) return;
  connectTimer_.stop();
  receiveTimer_.stop();
  // A reply that ends without metaDataChanged or readyRead still gets its status and headers here.
  if (response_.statusCode == 0 && reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    http::HttpResponse head = http::responseFromReply(*reply_);
    head.data.clear();
    response_ = std::move(head);
  }
  // Bytes still buffered in the reply are drained before it is released.
  if (reply_->isOpen()) pending_ += reply_->readAll();
  using T = http::DioExceptionType;
  // A recorded abort reason wins over whatever error code the abort left in the reply.
  switch (abort_) {
    case Abort::cancel: failure_.emplace(T::cancel, options_, "The request was cancelled."); break;
    case Abort::connectTimeout:
      failure_.emplace(T::connectionTimeout, options_,
                       "The connection took longer than " + millisText(timeouts_.connect) + " and was aborted.");
      break;
    case Abort::receiveTimeout:
      failure_.emplace(T::receiveTimeout, options_,
                       "No data was received for " + millisText(timeouts_.receive) + "; the request was aborted.");
      break;
    case Abort::none: {
      const QNetworkReply::NetworkError code = reply_->error();
      const int status = response_.statusCode;
      // An answer with a status is an answer, also when it is not 2xx; a transport failure in the
      // middle of a 2xx body is a failure.
      const bool answered = status != 0 && (isStatusDerived(code) || status < 200 || status > 299);
      if (!answered) failure_.emplace(http::dioExceptionFromReply(*reply_, options_, sslErrors_));
      break;
    }
  }
  // finished_ is set before changed so waiters see the end; once the QNetworkReply is deleted the
  // QPointer reply_ turns null, which the destructor checks.
  finished_ = true;
  reply_->deleteLater();
  Q_EMIT changed();
}

void RelayReply::abortWith(Abort reason) {
  if (finished_ || !reply_) return;
  abort_ = reason;
  reply_->abort();  // emits finished at once
  // If the abort did not reach onFinished synchronously, it is called directly so the outcome is
  // recorded anyway.
  if (!finished_) onFinished();
}

void RelayReply::cancel() { abortWith(Abort::cancel); }

QByteArray RelayReply::takeBody() {
  QByteArray out;
  // Swapping hands over the bytes without a copy and leaves pending_ empty, so each byte is
  // returned once.
  out.swap(pending_);
  return out;
}

http::HttpResponse RelayReply::response() const { return response_; }

QCoro::Task<void> RelayReply::waitForChange() {
  // After the end, changed is not emitted again, so waiting would never resume.
  if (finished_) co_return;
  co_await waitForSignal(this, &RelayReply::changed);
}

QCoro::Task<void> RelayReply::waitForHeaders() {
  // The QPointer ends the loop if the reply is deleted while suspended, instead of touching a dead
  // object.
  QPointer<RelayReply> self(this);
  while (self && !self->hasHeaders()) co_await self->waitForChange();
}

QCoro::Task<void> RelayReply::waitForFinished() {
  QPointer<RelayReply> self(this);
  while (self && !self->finished_) co_await self->waitForChange();
}

RelayHttpClient::RelayHttpClient(QString baseUrl, QString bearer, RelayClientTimeouts timeouts)
    : baseUrl_(std::move(baseUrl)),
      bearer_(std::move(bearer)),
      timeouts_(timeouts),
      manager_(std::make_unique<QNetworkAccessManager>()) {}

// Destroying the client force-closes it, cancelling every reply still tracked.
RelayHttpClient::~RelayHttpClient() { close(true); }

std::unique_ptr<RelayReply> RelayHttpClient::open(const RelayRequest& request) {
  if (closed_) throw std::logic_error("the relay client is closed");
  const bool absolute = request.target.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                        request.target.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
  const QUrl url(absolute ? request.target : baseUrl_ + request.target);

  std::vector<std::pair<QByteArray, QByteArray>> headers{
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + bearer_.toUtf8()}};
  // Caller headers replace defaults by case-insensitive name, taking the caller's spelling; e.g.
  // "authorization" replaces the Bearer default, a new name is appended, and a repeated caller
  // name replaces its earlier value.
  for (const auto& [name, value] : request.headers) {
    bool replaced = false;
    for (auto& header : headers) {
      if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
        header = {name, value};
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(name, value);
  }
  QNetworkRequest netRequest(url);
  for (const auto& [name, value] : headers) netRequest.setRawHeader(name, value);
  // With manual control, cookies are neither loaded into nor saved from these requests.
  netRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  netRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

  QNetworkReply* reply = nullptr;
  // The comparison is case-sensitive: "GET" and "POST" use their dedicated calls, anything else,
  // "get" included, goes through sendCustomRequest with the body.
  if (request.method == "GET")
    reply = manager_->get(netRequest);
  else if (request.method == "POST")
    reply = manager_->post(netRequest, request.body);
  else
    reply = manager_->sendCustomRequest(netRequest, request.method, request.body);

  RelayClientTimeouts timeouts = timeouts_;
  // A per-request receive time-out overrides the client's; the connect time-out is always the
  // client's.
  if (request.receiveTimeout) timeouts.receive = *request.receiveTimeout;
  std::unique_ptr<RelayReply> relayReply(
      new RelayReply(reply, http::DioRequestOptions{request.method.toStdString(), url}, timeouts));
  // Pruning deleted or finished replies on each open keeps the list from growing with every
  // request.
  std::erase_if(running_, [](const QPointer<RelayReply>& r) { return r.isNull() || r->isFinished(); });
  // Only a weak pointer is kept: the caller owns the reply, and close(true) skips any already
  // destroyed.
  running_.emplace_back(relayReply.get());
  return relayReply;
}

QCoro::Task<http::HttpResponse> RelayHttpClient::send(RelayRequest request) {
  std::unique_ptr<RelayReply> reply = open(request);
  co_await reply->waitForFinished();
  // A failure is rethrown; otherwise status, headers and every collected byte form the result,
  // whatever the status.
  if (reply->failure()) throw http::DioException(*reply->failure());
  http::HttpResponse response = reply->response();
  response.data = reply->takeBody();
  co_return response;
}

void RelayHttpClient::close(bool force) {
  closed_ = true;
  // Without force, running requests go on to their end; only further open() calls are refused.
  if (!force) return;
  // The replies are moved out and cancelled from the local list, leaving running_ empty.
  auto running = std::move(running_);
  running_.clear();
  for (const auto& reply : running)
    if (reply) reply->cancel();
}

std::unique_ptr<RelayHttpClient> forkRelayChatDio(const QString& baseUrl, const QString& key,
                                                  RelayClientTimeouts timeouts) {
  // Both inputs are normalised before the check, so a base URL of only spaces and slashes, or a
  // key that normalizeRelayBearerSk turns into an empty string, is rejected.
  const QString url = normalizeRelayBaseUrl(baseUrl);
  if (url.isEmpty()) throw std::invalid_argument("empty base url");
  const QString bearer = normalizeRelayBearerSk(key);
  if (bearer.isEmpty()) throw std::invalid_argument("empty bearer token");
  return std::make_unique<RelayHttpClient>(url, bearer, timeouts);
}

}  // namespace vexmora::ai_chat
