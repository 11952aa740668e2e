/*
 * Sends upstream requests through a pool of Qt network managers and wraps each reply for coroutine
 * code. UpstreamClient::send picks the first manager that has fewer than six running requests for
 * the request's scheme, host and port, and creates a new manager when none qualifies. It counts
 * the request until its reply finishes or is destroyed, and a manager that drops to zero in flight
 * starts its idle timer, which flushes its connection cache. UpstreamCall watches one reply's
 * signals and resumes a single awaiting coroutine through a queued call. waitForHead must run
 * before nextChunk or readAllInto, because those rely on the headers it captures and the
 * GzipInflater it may create.
 */
#include "core/vex_mora/local_proxy/upstream_client.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include "core/vex_mora/local_proxy/signal_wait.h"

#include <zlib.h>

#include <stdexcept>

#include "core/vex_mora/local_proxy/gateway_http.h"

namespace vexmora::local_proxy {
namespace {

// A manager is passed over for a host once its count for that host reaches this number.
constexpr int kConnectionsPerHost = 6;

// The gateway relays for many tools; cookies of one upstream answer must never ride along on
// another tool's request.
class NoCookies : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  // Returns no cookies for any URL and refuses every cookie an answer sets, so the jar never holds
  // anything to attach.
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

QString hostKey(const QUrl& url) {
  return url.scheme() + QLatin1Char('/') + url.host() + QLatin1Char(':') +
         QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

}  // namespace

// One QNetworkAccessManager with its own bookkeeping. inUse counts running requests per host key,
// inFlight counts all of them, and replies keeps guarded pointers so closeWithForce can abort
// whatever is still alive.
struct UpstreamClient::Manager {
  std::unique_ptr<QNetworkAccessManager> nam = std::make_unique<QNetworkAccessManager>();
  std::map<QString, int> inUse;
  int inFlight = 0;
  std::vector<QPointer<QNetworkReply>> replies;
  // Qt keeps idle connections pooled with no limit of its own that can be set; a manager that
  // has nothing in flight has only idle connections, so flushing its cache closes exactly those.
  QTimer idle;
  explicit Manager(std::chrono::milliseconds idleClose) {
    nam->setCookieJar(new NoCookies(nam.get()));
    // Redirects are not followed, so a 3xx reaches the caller as an ordinary answer.
    nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    idle.setSingleShot(true);
    idle.setInterval(idleClose);
    // Each send stops the timer and the last release restarts it, so the cache is flushed only
    // after a full idle interval. The inFlight check skips the flush if a request is running
    // again.
    QObject::connect(&idle, &QTimer::timeout, nam.get(), [this] {
      if (inFlight == 0) nam->clearConnectionCache();
    });
  }
};

UpstreamClient::UpstreamClient(std::chrono::milliseconds idleClose) : idleClose_(idleClose) {}

UpstreamClient::~UpstreamClient() { closeWithForce(); }

// Managers are tried in creation order. With 13 concurrent streams to one host, the first two
// managers carry six each and a third is created for the thirteenth. Managers are removed only by
// closeWithForce.
QNetworkReply* UpstreamClient::send(const QNetworkRequest& request, const QByteArray& method, const QByteArray& body) {
  const QString key = hostKey(request.url());
  Manager* chosen = nullptr;
  for (auto& m : managers_)
    if (m->inUse[key] < kConnectionsPerHost) {
      chosen = m.get();
      break;
    }
  if (!chosen) {
    managers_.push_back(std::make_unique<Manager>(idleClose_));
    chosen = managers_.back().get();
  }
  QNetworkReply* reply = nullptr;
  // Any other method, and a GET that has a body, goes through sendCustomRequest, which carries the
  // body.
  if (method == "GET" && body.isEmpty())
    reply = chosen->nam->get(request);
  else if (method == "HEAD")
    reply = chosen->nam->head(request);
  else
    reply = chosen->nam->sendCustomRequest(request, method, body);
  ++chosen->inUse[key];
  ++chosen->inFlight;
  chosen->idle.stop();
  // Replies that are already deleted are pruned on each send, so the list does not keep growing
  // with every request a manager has served.
  std::erase_if(chosen->replies, [](const QPointer<QNetworkReply>& r) { return r.isNull(); });
  chosen->replies.emplace_back(reply);
  // Both finished and destroyed can fire for one reply. The shared flag lets only the first of
  // them undo the counts, so inUse and inFlight drop exactly once per request.
  auto released = std::make_shared<bool>(false);
  auto release = [chosen, key, released] {
    if (*released) return;
    *released = true;
    --chosen->inUse[key];
    if (--chosen->inFlight == 0) chosen->idle.start();
  };
  QObject::connect(reply, &QNetworkReply::finished, chosen->nam.get(), release);
  QObject::connect(reply, &QObject::destroyed, chosen->nam.get(), release);
  return reply;
}

void UpstreamClient::closeWithForce() {
  // managers_ is empty from here on, so anything sent while the aborts run gets a new manager
  // instead of one being torn down.
  auto managers = std::move(managers_);
  managers_.clear();
  for (auto& m : managers) {
    for (auto& r : m->replies)
      if (r) {
        // Aborting first lets finished run the release while its Manager still exists.
        r->abort();
        // The release lambdas point at the Manager, which is destroyed when this function returns,
        // while its network manager lives on until deleteLater. Disconnecting keeps a later
        // destroyed signal from reaching them.
        QObject::disconnect(r, nullptr, m->nam.get(), nullptr);
      }
  }
  // The replies belong to their managers; let the awaiting code see them finish first.
  for (auto& m : managers) m->nam.release()->deleteLater();
}

// ---------------------------------------------------------------------------------------------

struct GzipInflater::State {
  // zlib requires a zeroed stream (default allocators) before inflateInit2.
  z_stream z{};
  // Set when a gzip member ends, so the next input byte starts a new member.
  bool ended = false;
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer with the largest window. A failed
  // init throws, so every constructed inflater has a stream for the destructor's inflateEnd.
  if (inflateInit2(&state_->z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("gzip decoder unavailable");
}

GzipInflater::~GzipInflater() { inflateEnd(&state_->z); }

// Decodes all given bytes in rounds of 64 KiB of output and returns everything produced. Empty
// input returns empty without touching the stream. A chunk that ends mid-member leaves zlib's
// state ready for the next call.
QByteArray GzipInflater::feed(const QByteArray& compressed) {
  QByteArray out;
  if (compressed.isEmpty()) return out;
  auto& z = state_->z;
  // zlib only reads through next_in; the cast merely satisfies its non-const pointer type.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char buffer[65536];
  while (z.avail_in > 0) {
    if (state_->ended) {
      // A further gzip member follows (concatenated streams).
      inflateReset(&z);
      state_->ended = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible and is not fatal; all other non-OK codes are
    // corrupt data.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw std::runtime_error(std::string("gzip decoding failed: ") + (z.msg ? z.msg : "corrupt data"));
    out.append(buffer, static_cast<qsizetype>(sizeof buffer - z.avail_out));
    if (rc == Z_STREAM_END) state_->ended = true;
    // No progress with output space still free means this chunk has nothing more to give, so the
    // call stops and keeps the state. A full buffer loops to drain more output instead.
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Failures of the transfer itself; the HTTP-status "errors" of Qt are ordinary answers here.
bool isTransportError(QNetworkReply::NetworkError e) {
  // Qt numbers connection errors 1–99, proxy errors 101–199, content errors 201–299, protocol
  // errors 301–399 and server errors 401–499. Content and server errors, which Qt raises for HTTP
  // 4xx and 5xx statuses, therefore count as answers here.
  const int code = static_cast<int>(e);
  return (code >= 1 && code < 200) || (code >= 301 && code < 400);
}
}  // namespace

// Every reply signal that can change what a waiter sees funnels into wake. The connect timer runs
// from the start of the socket connect until the request is sent, and the header timer runs until
// waitForHead returns. Each timer, and a client disconnect, sets its own flag before aborting, so
// the waiter can tell why the reply ended.
UpstreamCall::UpstreamCall(QNetworkReply* reply, std::shared_ptr<HttpExchange> client,
                           std::chrono::milliseconds headerTimeout, std::chrono::milliseconds connectTimeout)
    : reply_(reply), client_(std::move(client)), connectTimeout_(connectTimeout) {
  auto wake = [this] { this->wake(); };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, this, wake);
  QObject::connect(reply, &QNetworkReply::readyRead, this, wake);
  QObject::connect(reply, &QNetworkReply::finished, this, wake);
  QObject::connect(reply, &QObject::destroyed, this, wake);
  QObject::connect(reply, &QNetworkReply::socketStartedConnecting, this, [this] { connectTimer_.start(connectTimeout_); });
  QObject::connect(reply, &QNetworkReply::requestSent, this, [this] { connectTimer_.stop(); });
  connectTimer_.setSingleShot(true);
  QObject::connect(&connectTimer_, &QTimer::timeout, this, [this] {
    connectTimedOut_ = true;
    if (reply_) reply_->abort();
  });
  headerTimer_.setSingleShot(true);
  QObject::connect(&headerTimer_, &QTimer::timeout, this, [this] {
    timedOut_ = true;
    if (reply_) reply_->abort();
  });
  headerTimer_.start(headerTimeout);
  QObject::connect(client_.get(), &HttpExchange::clientDisconnected, this, [this] {
    clientGone_ = true;
    if (reply_) reply_->abort();
  });
  // The client may have left before the signal was connected; checking after connecting covers
  // both orders.
  clientGone_ = client_->clientGone();
  if (clientGone_) reply->abort();
}

// Disconnects first so that the abort's finished signal cannot reach wake on an object being
// destroyed.
UpstreamCall::~UpstreamCall() {
  if (reply_) {
    QObject::disconnect(reply_, nullptr, this, nullptr);
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
}

// Posts at most one resume at a time, and only while a coroutine is waiting. Signals that arrive
// before it runs fold into that one resume, and the resumed loop rechecks every condition.
void UpstreamCall::wake() {
  if (!waiter_ || resumePosted_) return;
  resumePosted_ = true;
  // Dropped with this object, and so with the coroutine frame that owns it.
  QMetaObject::invokeMethod(
      this,
      [this] {
        resumePosted_ = false;
        // waiter_ is cleared before resuming, so the next co_await nextChange can store a new
        // handle.
        if (auto handle = std::exchange(waiter_, {})) handle.resume();
      },
      Qt::QueuedConnection);
}

bool UpstreamCall::hasStatus() const {
  return reply_ && reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

int UpstreamCall::status() const {
  return reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

std::string UpstreamCall::errorText() const {
  // The connect-timeout flag wins over the reply's own error string, which after the abort would
  // only describe the abort. For example, 60000 ms reads as "after 60s".
  if (connectTimedOut_) return "Connection to the upstream timed out after " + std::to_string(connectTimeout_.count() / 1000) + "s";
  if (!reply_) return "Upstream client closed";
  return reply_->errorString().toStdString();
}

// Returns the first match only, so a repeated header yields only its first value. Before
// waitForHead fills the list, every lookup finds nothing.
std::optional<std::string> UpstreamCall::header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers_)
    if (k == lowerName) return v;
  return std::nullopt;
}

QCoro::Task<UpstreamCall::Head> UpstreamCall::waitForHead() {
  // Waits until a status arrives, the reply ends or is deleted, the header timer fires, or the
  // client leaves. The checks that follow run in this order, so a departed client outranks a
  // time-out, and a connect time-out shows up as failed.
  while (!clientGone_ && !timedOut_ && !hasStatus() && reply_ && !reply_->isFinished())
    co_await nextChange();
  headerTimer_.stop();
  if (clientGone_) co_return Head::clientGone;
  if (timedOut_) co_return Head::timedOut;
  if (!hasStatus()) co_return Head::failed;
  headers_.clear();
  for (const auto& [name, value] : reply_->rawHeaderPairs())
    headers_.emplace_back(name.toLower().toStdString(), value.toStdString());
  const auto encoding = header("content-encoding");
  if (encoding && QByteArray::fromStdString(*encoding).trimmed().toLower() == "gzip")
    inflater_ = std::make_unique<GzipInflater>();
  co_return Head::received;
}

// Input that decodes to nothing, such as part of a gzip header, loops back instead of returning an
// empty chunk. Buffered bytes are drained before a finished reply ends the body or throws its
// transport error.
QCoro::Task<std::optional<QByteArray>> UpstreamCall::nextChunk() {
  for (;;) {
    if (clientGone_) throw ClientGoneError();
    if (!reply_) throw std::runtime_error("Upstream client closed");
    if (reply_->bytesAvailable() > 0) {
      QByteArray raw = reply_->readAll();
      QByteArray decoded = inflater_ ? inflater_->feed(raw) : raw;
      if (!decoded.isEmpty()) co_return decoded;
      continue;
    }
    if (reply_->isFinished()) {
      if (isTransportError(reply_->error())) throw std::runtime_error(errorText());
      co_return std::nullopt;
    }
    co_await nextChange();
  }
}

// The limit is checked after appending, so `into` may hold up to one chunk beyond the limit when
// this throws.
QCoro::Task<void> UpstreamCall::readAllInto(QByteArray& into, qsizetype limit) {
  while (auto chunk = co_await nextChunk()) {
    into.append(*chunk);
    if (into.size() > limit) throw std::runtime_error("upstream body exceeds " + std::to_string(limit) + " bytes");
  }
}

}  // namespace vexmora::local_proxy
