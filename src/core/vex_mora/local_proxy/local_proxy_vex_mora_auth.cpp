/*
 * Decides whether a service key is accepted: the trimmed key must start with "sk-" in any case,
 * then a recent answer comes from a bounded least-recently-used cache, else the caller joins or
 * starts the one check running for that key. A check accepts keys registered on this device,
 * otherwise asks origin + "/v1/models" with the key as bearer token, bypassing any proxy and
 * limiting connect, head and body time separately. A 2xx answer accepts and registers the key so
 * later checks stay local; a failure before that refuses.
 */
#include "core/vex_mora/local_proxy/local_proxy_vex_mora_auth.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <exception>
#include <list>
#include <map>
#include <unordered_map>

#include "core/async/shared_task.h"
#include "core/diagnostics/diagnostics.h"
#include "core/vex_mora/local_proxy/local_proxy_storage.h"
#include "core/vex_mora/local_proxy/signal_wait.h"

namespace vexmora::local_proxy {
namespace {

constexpr char kTag[] = "LocalProxyVexMoraAuth";

std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool hasServiceKeyPrefix(const std::string& key) {
  return QString::fromStdString(key).startsWith(QLatin1String("sk-"), Qt::CaseInsensitive);
}

// Trailing slashes are all removed after trimming, so " x// " becomes "x".
std::string normOrigin(const std::string& origin) {
  QString o = QString::fromStdString(origin).trimmed();
  while (o.endsWith(QLatin1Char('/'))) o.chop(1);
  return o.toStdString();
}

}  // namespace

// Collects what a reply has done so far, so that a waiter that resumes late misses nothing.
class ReplyProgress : public QObject {
  Q_OBJECT
 public:
  // The flags latch each stage, so waitUntil can test them before waiting and never miss a signal
  // sent earlier; the head counts only once a status code is set.
  explicit ReplyProgress(QNetworkReply* reply) {
    connect(reply, &QNetworkReply::requestSent, this, [this] { mark(sent); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
      if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) mark(head);
    });
    connect(reply, &QNetworkReply::readyRead, this, [reply] { reply->readAll(); });  // discarded
    connect(reply, &QNetworkReply::finished, this, [this] { mark(finished); });
  }
  bool sent = false;
  bool head = false;
  bool finished = false;

 Q_SIGNALS:
  void progressed();

 private:
  void mark(bool& flag) {
    flag = true;
    Q_EMIT progressed();
  }
};

struct LocalProxyVexMoraAuth::State {
  struct CacheEntry {
    bool accepted = false;
    std::chrono::steady_clock::time_point expiresAt;
  };
  using CacheList = std::list<std::pair<std::string, CacheEntry>>;

  std::string origin;
  std::shared_ptr<LocalProxyStorage> storage;
  Options options;
  std::map<std::string, SharedTask<bool>> inFlight;
  CacheList cacheOrder;  // least recently used first
  std::unordered_map<std::string, CacheList::iterator> cache;

  std::chrono::steady_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  // An expired entry is dropped on read; a live one moves to the back as the most recently used.
  // At exactly expiresAt an entry is still live.
  std::optional<bool> readCache(const std::string& key) {
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    if (it->second->second.expiresAt < now()) {
      cacheOrder.erase(it->second);
      cache.erase(it);
      return std::nullopt;
    }
    cacheOrder.splice(cacheOrder.end(), cacheOrder, it->second);
    return it->second->second.accepted;
  }

  // Accepted and refused answers get their own lifetimes; rewriting a key refreshes it, and past
  // kMaxCacheEntries the front entries, least recently used, are evicted.
  void writeCache(const std::string& key, bool accepted) {
    const auto lifetime = accepted ? std::chrono::steady_clock::duration(kAcceptedLifetime)
                                   : std::chrono::steady_clock::duration(kRefusedLifetime);
    const CacheEntry entry{accepted, now() + lifetime};
    if (auto it = cache.find(key); it != cache.end()) {
      it->second->second = entry;
      cacheOrder.splice(cacheOrder.end(), cacheOrder, it->second);
    } else {
      cacheOrder.emplace_back(key, entry);
      cache.emplace(key, std::prev(cacheOrder.end()));
    }
    while (cache.size() > kMaxCacheEntries) {
      cache.erase(cacheOrder.front().first);
      cacheOrder.pop_front();
    }
  }
};

namespace {

using State = LocalProxyVexMoraAuth::State;

// Waits until `done()` holds or the time runs out; false on time-out.
template <typename Done>
QCoro::Task<bool> waitUntil(ReplyProgress* progress, Done done, std::chrono::milliseconds budget) {
  // One deadline covers all wakeups: with a 1000 ms budget and a progress signal at 400 ms that
  // does not satisfy done(), the next wait gets about 600 ms.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return false;
    const bool fired = co_await waitForSignal(progress, &ReplyProgress::progressed, left);
    // A timed-out wait still succeeds if the condition became true meanwhile.
    if (!fired && !done()) co_return false;
  }
  co_return true;
}

QCoro::Task<bool> remoteValidate(std::shared_ptr<State> s, std::string key) {
  const std::string origin = normOrigin(s->origin);
  // No origin means no network call and a refusal.
  if (origin.empty()) {
    diag(kTag, "Remote validate skipped: empty newApiOrigin");
    co_return false;
  }
  const QUrl url(QString::fromStdString(origin + "/v1/models"), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // Only http or https URLs with a host are tried; user info is stripped from the logged URL.
  if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    diag(kTag, "Remote validate error: Invalid URL: " + url.toString(QUrl::RemoveUserInfo).toStdString());
    co_return false;
  }

  // A client of its own, closed with everything in it whatever the outcome.
  auto manager = std::make_unique<QNetworkAccessManager>();
  // Goes straight to the origin, ignoring any system proxy.
  manager->setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(url);
  request.setRawHeader("authorization", QByteArray("Bearer ") + QByteArray::fromStdString(key));
  QNetworkReply* reply = manager->get(request);
  auto progress = std::make_unique<ReplyProgress>(reply);
  ReplyProgress* p = progress.get();

  bool accepted = false;
  std::string failure;
  // Each wait is built in a local: GCC 12 mishandles lambdas inside a co_await expression.
  auto openWait = waitUntil(p, [p] { return p->sent || p->head || p->finished; }, s->options.connectTimeout);
  // Opening counts as done once the request is sent or anything later has happened, so a reply
  // that finishes at once passes all three stages.
  const bool opened = co_await std::move(openWait);
  if (!opened) {
    failure = "Connecting timed out after " + std::to_string(s->options.connectTimeout.count()) + "ms";
  } else {
    auto headWait = waitUntil(p, [p] { return p->head || p->finished; }, s->options.headTimeout);
    const bool headed = co_await std::move(headWait);
    if (!headed) {
      failure = "Receiving the response head timed out after " + std::to_string(s->options.headTimeout.count()) + "ms";
    } else {
      auto bodyWait = waitUntil(p, [p] { return p->finished; }, s->options.bodyTimeout);
      // The body wait's outcome is not checked; whatever status has arrived by then decides.
      co_await std::move(bodyWait);
      const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      if (status.isValid()) {
        const int code = status.toInt();
        // 200 to 299 inclusive accepts, so 204 is accepted and 401 refused with a diagnostic; a
        // reply without a status code records its error text instead.
        accepted = code >= 200 && code <= 299;
        if (!accepted) diag(kTag, "Remote validate HTTP " + std::to_string(code));
      } else {
        failure = reply->errorString().toStdString();
        if (failure.empty()) failure = "no answer";
      }
    }
  }
  if (!failure.empty()) diag(kTag, "Remote validate error: " + failure);
  // The progress object goes first so its handlers are disconnected before abort can emit signals;
  // reply and manager are deleted later by the event loop.
  progress.reset();
  reply->abort();
  reply->deleteLater();
  manager.release()->deleteLater();
  co_return accepted;
}

QCoro::Task<bool> validateUncached(std::shared_ptr<State> s, std::string key) {
  // A registered key is accepted without the network, and that answer is cached.
  if (co_await s->storage->isVexMoraKeyRegistered(key)) {
    s->writeCache(key, true);
    co_return true;
  }
  bool accepted = false;
  // Exceptions from the request count as a refusal.
  try {
    accepted = co_await remoteValidate(s, key);
  } catch (...) {
    diag(kTag, "Remote validate error: " + errorText(std::current_exception()));
  }
  if (!accepted) {
    // Refusals are cached too, so within the refused lifetime a repeated bad key does not reach
    // the network.
    s->writeCache(key, false);
    co_return false;
  }
  // The answer is cached before registering; a failed registration is logged and the key is still
  // accepted.
  s->writeCache(key, true);
  try {
    co_await s->storage->registerVexMoraKey(key);
  } catch (...) {
    diag(kTag, "register after remote ok failed: " + errorText(std::current_exception()));
  }
  co_return true;
}

// Clears its own in-flight record before anyone waiting on it resumes.
QCoro::Task<bool> runCheck(std::shared_ptr<State> s, std::string key) {
  // Any exception, such as one from the storage lookup, becomes a cached refusal.
  bool result = false;
  try {
    result = co_await validateUncached(s, key);
  } catch (...) {
    diag(kTag, "Remote validate error: " + errorText(std::current_exception()));
    s->writeCache(key, false);
  }
  // The record is erased before the result is returned, so a later call with no cached answer
  // starts a new check instead of joining a finished one.
  s->inFlight.erase(key);
  co_return result;
}

}  // namespace

LocalProxyVexMoraAuth::LocalProxyVexMoraAuth(std::string origin, std::shared_ptr<LocalProxyStorage> storage)
    : LocalProxyVexMoraAuth(std::move(origin), std::move(storage), Options{}) {}

LocalProxyVexMoraAuth::LocalProxyVexMoraAuth(std::string origin, std::shared_ptr<LocalProxyStorage> storage,
                                             Options options)
    : state_(std::make_shared<State>()) {
  state_->origin = std::move(origin);
  state_->storage = std::move(storage);
  state_->options = std::move(options);
}

LocalProxyVexMoraAuth::~LocalProxyVexMoraAuth() = default;

const std::string& LocalProxyVexMoraAuth::origin() const { return state_->origin; }

QCoro::Task<bool> LocalProxyVexMoraAuth::validateVexMoraKey(std::string key) {
  // Copying the State pointer keeps it alive across the await even if this object is destroyed.
  auto s = state_;
  const std::string k = QString::fromStdString(key).trimmed().toStdString();
  if (k.empty() || !hasServiceKeyPrefix(k)) co_return false;
  if (const std::optional<bool> cached = s->readCache(k)) co_return *cached;
  SharedTask<bool> check;
  // Concurrent calls for the same key share one check and so one network request; all of them get
  // its result.
  if (auto it = s->inFlight.find(k); it != s->inFlight.end()) {
    check = it->second;
  } else {
    auto task = runCheck(s, k);
    check = SharedTask<bool>::start(std::move(task));
    // A check that ended without suspending has already cleared its (absent) record.
    if (!check.isDone()) s->inFlight.emplace(k, check);
  }
  const bool accepted = co_await check.wait();
  co_return accepted;
}

}  // namespace vexmora::local_proxy

#include "local_proxy_vex_mora_auth.moc"
