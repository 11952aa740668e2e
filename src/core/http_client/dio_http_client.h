#pragma once
// DioHttpClient: the general-purpose HTTP client for plain downloads from arbitrary URLs.
//
//   DioHttpClient client(/*debug*/ false, std::chrono::seconds(15), userAgent);
//   HttpResponse r = co_await client.get("https://host/list.json");     // throws DioException
//   co_await client.download(url, "/path/file", cancelToken, "Custom-UA");
//
// Behaviour every request shares:
//   - connections are always direct: system and environment proxies are ignored;
//   - one time-out for connecting, sending and receiving (receiving: the longest silence);
//   - user-info in the URL ("https://user:pw@host/") becomes "authorization: Basic
//     base64(user-info as written)" and is not sent in the URL itself;
//   - "User-Agent" is the constructor's unless a download names its own;
//   - 2xx is an answer, anything else a DioException of kind badResponse carrying the answer;
//   - failed requests are retried up to 3 times (retry policy below), after waits of 1 s, 2 s,
//     3 s. Tests replace the waits with setRetryWait().
//   - with debug on, failures print "[DioHttp] !! ..." lines (URLs without their user-info).
// The client must outlive the requests it runs. Everything runs on the main event loop.
#include "core/http_client/dio_exception.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vexmora::http {

// Cancels the request it is given to; once cancelled it stays cancelled.
class CancelToken : public QObject {
  Q_OBJECT
 public:
  void cancel();
  bool isCancelled() const { return cancelled_; }
 Q_SIGNALS:
  void cancelled();

 private:
  bool cancelled_ = false;
};

// Retry policy, shared with any client that wants the same ladder.
inline constexpr int kMaxRetries = 3;
bool isRetryableStatus(int status);  // 408, 429, 440, 460, 499, 500, 502-504, 520-525, 527, 598, 599
bool shouldRetry(const DioException& error);
std::chrono::milliseconds retryDelay(int retryNumber);  // 1 -> 1 s, 2 -> 2 s, 3 -> 3 s

// Base64 "Basic" credential of the user-info written in `url`, or nothing without user-info.
std::optional<std::string> basicAuthorizationFromUrl(const QString& url);
// `url` without its user-info, for requests and for printing.
QUrl urlWithoutUserInfo(const QUrl& url);

class DioHttpClient {
 public:
  using RetryWait = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;
  // Runs on the body of a 2xx answer; throwing FormatError turns the answer into a
  // DioException of kind unknown that is not retried.
  using BodyCheck = std::function<void(const HttpResponse&)>;

  DioHttpClient(bool debug, std::chrono::milliseconds timeout, std::string userAgent);
  ~DioHttpClient();
  DioHttpClient(const DioHttpClient&) = delete;
  DioHttpClient& operator=(const DioHttpClient&) = delete;

  const std::string& userAgent() const { return userAgent_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  QCoro::Task<HttpResponse> get(QString url, BodyCheck check = {});
  // Streams the body into `targetPath` (parent folders are created; a failed download leaves
  // no file behind). `userAgent` replaces the default header for this request.
  QCoro::Task<HttpResponse> download(QString url, QString targetPath, std::shared_ptr<CancelToken> cancelToken = {},
                                     std::optional<std::string> userAgent = std::nullopt);

  void setRetryWait(RetryWait wait) { retryWait_ = std::move(wait); }

 private:
  struct Request;
  struct Outcome;
  QCoro::Task<HttpResponse> send(std::shared_ptr<const Request> request);
  QCoro::Task<Outcome> attempt(std::shared_ptr<const Request> request);
  void printFailure(const DioException& failure) const;

  bool debug_;
  std::chrono::milliseconds timeout_;
  std::string userAgent_;
  std::unique_ptr<QNetworkAccessManager> manager_;
  RetryWait retryWait_;
};

}  // namespace vexmora::http
