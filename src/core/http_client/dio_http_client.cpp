/*
 * Runs plain GET requests and file downloads through one QNetworkAccessManager, with retries,
 * time-outs and cancellation. get and download fill a shared Request, and send loops over attempt
 * and the retry policy. attempt turns one QNetworkReply into an Outcome that holds either a
 * response or a DioException. Its signal handlers share a State object with the code that runs
 * after the reply finishes; that code reads which abort happened, whether the connection phase was
 * still open, the collected TLS errors and any file failure. Each failed attempt is printed
 * through printFailure before send decides whether to retry.
 */
#include "core/http_client/dio_http_client.h"

#include "core/async/shared_task.h"
#include "core/diagnostics/diagnostics.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <array>

namespace vexmora::http {

// Idempotent: the first call sets the flag and emits cancelled once, and later calls emit nothing,
// so listeners abort a reply at most once.
void CancelToken::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  Q_EMIT cancelled();
}

// A linear search over 18 fixed status codes; any code not listed, including 0, yields false.
bool isRetryableStatus(int status) {
  static constexpr std::array<int, 18> kStatuses{408, 429, 440, 460, 499, 500, 502, 503, 504,
                                                 520, 521, 522, 523, 524, 525, 527, 598, 599};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

bool shouldRetry(const DioException& error) {
  switch (error.type()) {
    case DioExceptionType::badResponse: {
      const auto& response = error.response();
      // A badResponse with no answer or with status 0 is retried, as is a listed status such as
      // 503; a 404 is not.
      return !response || response->statusCode == 0 || isRetryableStatus(response->statusCode);
    }
    case DioExceptionType::cancel: return false;
    default: break;
  }
  // For every other kind the inner error decides. Rethrowing it is how its dynamic type is tested:
  // a FormatError (an undecodable body) is final, while any other cause, or none, is retried.
  if (error.error()) {
    try {
      std::rethrow_exception(error.error());
    } catch (const FormatError&) {
      return false;
    } catch (...) {
    }
  }
  return true;
}

// Waits grow with the retry number but stay within 1..3 s: 0 -> 1 s, 2 -> 2 s, 7 -> 3 s.
std::chrono::milliseconds retryDelay(int retryNumber) { return std::chrono::seconds(std::clamp(retryNumber, 1, 3)); }

namespace {

// The authority as written: after "scheme://", up to the first "/", "?" or "#".
std::optional<std::string> userInfoAsWritten(const QString& url) {
  const qsizetype schemeEnd = url.indexOf(QLatin1String("://"));
  if (schemeEnd < 0) return std::nullopt;
  const qsizetype start = schemeEnd + 3;
  qsizetype end = url.size();
  for (QChar stop : {QChar('/'), QChar('?'), QChar('#')}) {
    const qsizetype at = url.indexOf(stop, start);
    if (at >= 0) end = std::min(end, at);
  }
  const qsizetype at = url.lastIndexOf(QChar('@'), end - 1);
  if (at < start) return std::nullopt;
  const QString userInfo = url.mid(start, at - start);
  // An '@' directly after "://" leaves an empty user-info, which yields no credential.
  if (userInfo.isEmpty()) return std::nullopt;
  return userInfo.toStdString();
}

// Used only for the diagnostic lines, keeping credentials out of what is printed.
std::string printable(const QUrl& url) { return urlWithoutUserInfo(url).toString().toStdString(); }

}  // namespace

std::optional<std::string> basicAuthorizationFromUrl(const QString& url) {
  const auto userInfo = userInfoAsWritten(url);
  if (!userInfo) return std::nullopt;
  // The bytes are encoded exactly as typed in the URL text rather than as QUrl decodes them, so
  // percent escapes stay in the credential.
  return "Basic " + QByteArray::fromStdString(*userInfo).toBase64().toStdString();
}

QUrl urlWithoutUserInfo(const QUrl& url) {
  QUrl copy = url;
  // An empty user-info clears both the user name and the password of the copy; the argument itself
  // is unchanged.
  copy.setUserInfo(QString());
  return copy;
}

// Everything one request needs across all of its attempts; send takes it as shared const, so every
// retry reuses the same values.
struct DioHttpClient::Request {
  QUrl target;  // user-info removed; it travels in "authorization"
  DioRequestOptions options;
  std::optional<std::string> authorization;
  std::string userAgent;
  std::shared_ptr<CancelToken> cancelToken;
  QString downloadPath;  // empty: keep the body in memory
  BodyCheck check;
};

// attempt sets exactly one of the two: a 2xx response that passed the body check, or the failure
// to raise or retry.
struct DioHttpClient::Outcome {
  std::optional<HttpResponse> response;
  std::optional<DioException> failure;
};

DioHttpClient::DioHttpClient(bool debug, std::chrono::milliseconds timeout, std::string userAgent)
    : debug_(debug),
      timeout_(timeout),
      userAgent_(std::move(userAgent)),
      manager_(std::make_unique<QNetworkAccessManager>()),
      retryWait_([](std::chrono::milliseconds wait) { return vexmora::delay(wait); }) {
  manager_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

DioHttpClient::~DioHttpClient() = default;

QCoro::Task<HttpResponse> DioHttpClient::get(QString url, BodyCheck check) {
  auto request = std::make_shared<Request>();
  // The authorization is built from the raw string, not from parsed, so the credential keeps the
  // user-info as typed while the request URL loses it.
  const QUrl parsed(url);
  request->target = urlWithoutUserInfo(parsed);
  request->options = {"GET", request->target};
  request->authorization = basicAuthorizationFromUrl(url);
  request->userAgent = userAgent_;
  request->check = std::move(check);
  co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> DioHttpClient::download(QString url, QString targetPath,
                                                  std::shared_ptr<CancelToken> cancelToken,
                                                  std::optional<std::string> userAgent) {
  auto request = std::make_shared<Request>();
  const QUrl parsed(url);
  request->target = urlWithoutUserInfo(parsed);
  request->options = {"GET", request->target};
  request->authorization = basicAuthorizationFromUrl(url);
  request->userAgent = userAgent.value_or(userAgent_);
  request->cancelToken = std::move(cancelToken);
  request->downloadPath = std::move(targetPath);
  co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> DioHttpClient::send(std::shared_ptr<const Request> request) {
  // retries counts the failed attempts so far. With kMaxRetries at 3, a request makes at most 4
  // attempts with waits of 1 s, 2 s and 3 s between them, and the fourth failure is thrown.
  for (int retries = 0;; ++retries) {
    Outcome outcome = co_await attempt(request);
    if (outcome.response) co_return std::move(*outcome.response);
    DioException failure = std::move(*outcome.failure);
    if (retries >= kMaxRetries || !shouldRetry(failure)) throw failure;
    co_await retryWait_(retryDelay(retries + 1));
    // A cancellation during the wait ends the loop with the previous failure instead of starting
    // another attempt.
    if (request->cancelToken && request->cancelToken->isCancelled()) throw failure;
  }
}

QCoro::Task<DioHttpClient::Outcome> DioHttpClient::attempt(std::shared_ptr<const Request> request) {
  const auto& options = request->options;
  // A token that is already cancelled yields a cancel failure without touching the network.
  if (request->cancelToken && request->cancelToken->isCancelled()) {
    Outcome outcome{std::nullopt, DioException(DioExceptionType::cancel, options, "The request was cancelled.")};
    printFailure(*outcome.failure);
    co_return outcome;
  }

  QNetworkRequest netRequest(request->target);
  netRequest.setRawHeader("User-Agent", QByteArray::fromStdString(request->userAgent));
  if (request->authorization) netRequest.setRawHeader("authorization", QByteArray::fromStdString(*request->authorization));
  // A plain client: no cookies kept between requests.
  netRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  netRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

  enum class Abort { none, timeout, cancel };
  // Shared with every signal handler through a shared_ptr: each handler records what happened, and
  // the code after co_await reads it once the reply has finished. connecting stays true until the
  // first sign of progress.
  struct State {
    bool connecting = true;
    Abort abort = Abort::none;
    bool timedOutConnecting = false;
    QList<QSslError> sslErrors;
    std::unique_ptr<QSaveFile> file;
    std::optional<std::string> fileError;
  };
  auto state = std::make_shared<State>();

  QNetworkReply* reply = manager_->get(netRequest);
  // One single-shot timer covers every phase. Each progress signal restarts it, so it measures the
  // longest silence rather than the total time: with a 15 s time-out, a download that receives
  // data every 10 s never times out.
  QTimer timer;
  timer.setSingleShot(true);
  timer.setInterval(timeout_);

  QObject::connect(&timer, &QTimer::timeout, reply, [state, reply] {
    state->abort = Abort::timeout;
    // connecting is still true only if no progress signal has arrived, so the time-out then counts
    // as a connection time-out rather than a receive time-out.
    state->timedOutConnecting = state->connecting;
    reply->abort();
  });
  auto progressed = [state, &timer] {
    state->connecting = false;
    timer.start();
  };
  QObject::connect(reply, &QNetworkReply::requestSent, reply, progressed);
  QObject::connect(reply, &QNetworkReply::encrypted, reply, progressed);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, progressed);
  // Collected for dioExceptionFromReply, which receives them together with the failed reply.
  QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                   [state](const QList<QSslError>& errors) { state->sslErrors += errors; });
  const bool toFile = !request->downloadPath.isEmpty();
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [state, reply, progressed, toFile, request] {
    progressed();
    // Once a file error is recorded, later chunks are ignored; for in-memory requests the body
    // stays in the reply until it finishes.
    if (!toFile || state->fileError) return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) return;  // an error body stays in the reply for the exception
    // The file is created on the first 2xx chunk, after its parent folders are made. QSaveFile
    // writes to a temporary file, so nothing appears at the target until commit.
    if (!state->file) {
      QDir().mkpath(QFileInfo(request->downloadPath).absolutePath());
      state->file = std::make_unique<QSaveFile>(request->downloadPath);
      if (!state->file->open(QIODevice::WriteOnly)) {
        state->fileError = "cannot write " + request->downloadPath.toStdString() + ": " +
                           state->file->errorString().toStdString();
        reply->abort();
        return;
      }
    }
    // A negative count means the disk write failed; aborting the reply stops further chunks, and
    // the recorded text becomes the failure.
    if (state->file->write(reply->readAll()) < 0) {
      state->fileError = "cannot write " + request->downloadPath.toStdString() + ": " +
                         state->file->errorString().toStdString();
      reply->abort();
    }
  });
  QMetaObject::Connection cancelConnection;
  // The connection is kept so that it can be dropped once the reply finishes, before a later
  // cancel could reach the finished reply.
  if (request->cancelToken) {
    cancelConnection = QObject::connect(request->cancelToken.get(), &CancelToken::cancelled, reply, [state, reply] {
      state->abort = Abort::cancel;
      reply->abort();
    });
  }

  timer.start();
  // Suspends until the reply finishes, whether it completed or was aborted by the timer, the token
  // or a file error.
  co_await reply;
  timer.stop();
  QObject::disconnect(cancelConnection);
  // Dropping every connection of the reply keeps its handlers, one of which refers to the local
  // timer, from running after this frame is left.
  reply->disconnect();
  // deleteLater defers the deletion, so the reply's status, headers and body can still be read
  // below.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> cleanup(reply, [](QNetworkReply* r) { r->deleteLater(); });

  Outcome outcome;
  // With a 15 s time-out, this text reads "15000 ms".
  const std::string timeoutText = std::to_string(timeout_.count()) + " ms";
  // Order matters: a file error, a cancel and a time-out each abort the reply themselves, so they
  // are checked before the reply's own error, which after an abort only reports a cancelled
  // operation.
  if (state->fileError) {
    outcome.failure.emplace(DioExceptionType::unknown, options, *state->fileError,
                            std::make_exception_ptr(std::runtime_error(*state->fileError)));
  } else if (state->abort == Abort::cancel) {
    outcome.failure.emplace(DioExceptionType::cancel, options, "The request was cancelled.");
  } else if (state->abort == Abort::timeout) {
    if (state->timedOutConnecting) {
      outcome.failure.emplace(DioExceptionType::connectionTimeout, options,
                              "The connection took longer than " + timeoutText + " and was aborted.");
    } else {
      outcome.failure.emplace(DioExceptionType::receiveTimeout, options,
                              "No data was received for " + timeoutText + "; the request was aborted.");
    }
  } else {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.toInt();
    // A transport error, a missing status (no HTTP answer) or any status outside 200..299 becomes
    // the exception built from the reply.
    if (reply->error() != QNetworkReply::NoError || !status.isValid() || code < 200 || code > 299) {
      outcome.failure.emplace(dioExceptionFromReply(*reply, options, state->sslErrors));
    } else {
      HttpResponse response = responseFromReply(*reply);
      if (toFile) {
        // A 2xx answer with an empty body never reaches readyRead's file creation, so the file is
        // created here, and commit then leaves an empty file at the target.
        if (!state->file) {
          QDir().mkpath(QFileInfo(request->downloadPath).absolutePath());
          state->file = std::make_unique<QSaveFile>(request->downloadPath);
          state->file->open(QIODevice::WriteOnly);
        }
        // commit moves the temporary file to the target. If it fails, the download fails with kind
        // unknown and a runtime_error of the same text as its inner error.
        if (!state->file->commit()) {
          const std::string text = "cannot write " + request->downloadPath.toStdString() + ": " +
                                   state->file->errorString().toStdString();
          outcome.failure.emplace(DioExceptionType::unknown, options, text,
                                  std::make_exception_ptr(std::runtime_error(text)));
        }
      } else {
        response.data = reply->readAll();
      }
      // The body check runs only on a stored 2xx answer. A FormatError becomes a failure that is
      // not retried, with that error as its inner cause; exceptions of other types are not caught
      // here.
      if (!outcome.failure && request->check) {
        try {
          request->check(response);
        } catch (const FormatError& error) {
          outcome.failure.emplace(DioExceptionType::unknown, options, error.what(), std::current_exception());
        }
      }
      if (!outcome.failure) outcome.response = std::move(response);
    }
  }
  // Any failure discards the temporary file, so a failed download leaves nothing at the target.
  if (state->file && !outcome.response) state->file->cancelWriting();
  if (outcome.failure) printFailure(*outcome.failure);
  co_return outcome;
}

void DioHttpClient::printFailure(const DioException& failure) const {
  // Prints nothing unless debug is on. A badResponse first gets a line with its status, or "null"
  // when there is none or it is 0, then the common line with the method, the URI without user-info
  // and the message.
  if (!debug_) return;
  const auto& options = failure.requestOptions();
  const std::string uri = printable(options.uri);
  if (failure.type() == DioExceptionType::badResponse) {
    const auto& response = failure.response();
    const std::string status = response && response->statusCode ? std::to_string(response->statusCode) : "null";
    diag("DioHttp", "!! <= " + status + " " + options.method + " " + uri);
  }
  diag("DioHttp", "!! " + options.method + " " + uri + " — " + failure.message().value_or("null"));
}

}  // namespace vexmora::http
