/*
 * Implements the hub: it parses the DSN into an envelope endpoint, merges a capture's scope into
 * its event, runs the before-send callback, and serialises and posts the envelope. captureEvent
 * and captureException build a scope and call prepareAndSend, which ends in send. send records
 * each reply in pending_; the reply's finished handler prunes it and queues drained once none
 * remain, which flush waits on. Breadcrumbs collect in the hub, and a copy rides on each later
 * event. A hub without a DSN has no network manager and drops every event and breadcrumb.
 */
#include "core/analytics/sentry_client.h"

#include <QCoro/QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>

#include <stdexcept>

#include <boost/json.hpp>

#include "core/analytics/error_kinds.h"
#include "core/json/json_writer.h"

namespace vexmora {
namespace {

// Reported both in each payload's sdk object and in the client field of the auth header.
constexpr const char* kSdkName = "vexmora.sentry";
constexpr const char* kSdkVersion = "1.0.0";

boost::json::array framesFromText(const std::string& stackTrace) {
  // Sentry lists frames oldest first; a printed trace starts with the newest.
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Using <= lets a last line without a trailing newline be read. A trailing newline yields one
  // empty segment, which is skipped along with other blank lines. For "a\nb\n" the frames are b,
  // then a.
  while (start <= stackTrace.size()) {
    std::size_t end = stackTrace.find('\n', start);
    if (end == std::string::npos) end = stackTrace.size();
    std::string line = stackTrace.substr(start, end - start);
    if (!line.empty() && line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  boost::json::array frames;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) frames.push_back(boost::json::object{{"function", *it}});
  return frames;
}

// "SocketException: refused" -> type SocketException, value refused.
std::pair<std::string, std::string> splitErrorText(const std::string& text) {
  const auto colon = text.find(": ");
  // The prefix counts as a type only when it is non-empty and has no space. So "Connection reset:
  // peer" becomes type Error, with the whole text as its value.
  if (colon != std::string::npos && colon > 0 && text.substr(0, colon).find(' ') == std::string::npos)
    return {text.substr(0, colon), text.substr(colon + 2)};
  return {"Error", text};
}

}  // namespace

SentryDsn SentryDsn::parse(const std::string& text) {
  // The user part is the public key, and scheme, key and host are all required.
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "https" && scheme != "http") || url.userName().isEmpty() || url.host().isEmpty())
    throw std::invalid_argument("invalid crash-report DSN");
  QString path = url.path();
  while (path.endsWith('/')) path.chop(1);
  const qsizetype slash = path.lastIndexOf('/');
  const QString project = slash < 0 ? QString() : path.mid(slash + 1);
  bool numeric = false;
  project.toULongLong(&numeric);
  // An empty path gives an empty project, which fails the numeric check and throws as well.
  if (!numeric) throw std::invalid_argument("invalid crash-report DSN: project id");
  SentryDsn dsn;
  dsn.scheme = scheme.toStdString();
  dsn.publicKey = url.userName().toStdString();
  dsn.host = url.host().toStdString();
  dsn.port = url.port(-1);
  dsn.pathPrefix = path.left(slash).toStdString();
  dsn.projectId = project.toStdString();
  return dsn;
}

std::string SentryDsn::envelopeUrl() const {
  // A host holding a colon is an IPv6 literal and needs brackets. The port is written only when
  // the DSN gave one.
  std::string url = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (port >= 0) url += ":" + std::to_string(port);
  return url + pathPrefix + "/api/" + projectId + "/envelope/";
}

SentryHub::SentryHub(SentryOptions options) : options_(std::move(options)) {
  if (!options_.dsn.empty()) {
    // Parsing happens only for a non-empty DSN, so without one enabled() is false and network_
    // stays null. A malformed DSN throws from here.
    dsn_ = SentryDsn::parse(options_.dsn);
    network_ = new QNetworkAccessManager(this);
  }
  // The loop walks a copy because each call gets options_ by reference and may change its
  // integration list.
  auto integrations = options_.integrations;
  for (auto& integration : integrations) integration->call(*this, options_);
}

SentryHub::~SentryHub() = default;

std::string SentryHub::captureEvent(SentryEvent event, const SentryHint& hint,
                                    const std::function<void(SentryScope&)>& configure) {
  SentryScope scope;
  if (configure) configure(scope);
  return prepareAndSend(std::move(event), hint, scope);
}

std::string SentryHub::captureException(SentryThrowable throwable, const std::function<void(SentryScope&)>& configure) {
  SentryEvent event;
  event.throwable = std::move(throwable);
  event.level = SentryLevel::error;
  // Level error is only the default; a scope level set by configure overrides it in
  // prepareAndSend.
  return captureEvent(std::move(event), {}, configure);
}

void SentryHub::addBreadcrumb(SentryBreadcrumb breadcrumb, const SentryHint&) {
  if (!enabled()) return;
  breadcrumbs_.push_back(std::move(breadcrumb));
  // Only the newest maxBreadcrumbs survive: with 100 kept and one more added, the oldest is
  // erased.
  if (breadcrumbs_.size() > options_.maxBreadcrumbs)
    breadcrumbs_.erase(breadcrumbs_.begin(), breadcrumbs_.begin() + (breadcrumbs_.size() - options_.maxBreadcrumbs));
}

std::string SentryHub::prepareAndSend(SentryEvent event, const SentryHint& hint, const SentryScope& scope) {
  if (!enabled()) return {};
  if (event.eventId.empty()) event.eventId = newSentryEventId();
  if (!event.timestamp.isValid()) event.timestamp = QDateTime::currentDateTimeUtc();
  // Scope values win over the event's own. Level and a non-empty fingerprint replace, tags append
  // after the event's, and contexts overwrite keys of the same name.
  if (scope.level) event.level = *scope.level;
  for (const auto& tag : scope.tags) event.tags.push_back(tag);
  for (const auto& context : scope.contexts) event.contexts[context.key()] = context.value();
  if (!scope.fingerprint.empty()) event.fingerprint = scope.fingerprint;
  if (options_.serverName) event.serverName = *options_.serverName;
  // This is a snapshot of the breadcrumbs so far, so a breadcrumb added after this capture is not
  // in it.
  event.breadcrumbs = breadcrumbs_;
  // beforeSend runs last so it sees the finished event. An empty result drops the event, and the
  // caller gets an empty id.
  if (options_.beforeSend) {
    auto kept = options_.beforeSend(std::move(event), hint);
    if (!kept) return {};
    event = std::move(*kept);
  }
  send(event);
  return event.eventId;
}

boost::json::object SentryHub::eventPayload(const SentryEvent& event) const {
  boost::json::object payload;
  payload["event_id"] = event.eventId;
  payload["timestamp"] = sentryTimestamp(event.timestamp);
  payload["platform"] = "native";
  payload["level"] = sentryLevelName(event.level);
  if (event.logger) payload["logger"] = *event.logger;
  if (event.message) payload["message"] = boost::json::object{{"formatted", *event.message}};
  if (event.throwable.present()) {
    std::string type;
    std::string value;
    if (event.throwable.exception) {
      type = errorTypeName(event.throwable.exception);
      value = errorText(event.throwable.exception);
    } else {
      // Text-only throwables, such as those built from log records, take their type and value from
      // the text's leading name.
      std::tie(type, value) = splitErrorText(*event.throwable.text);
    }
    boost::json::object exception{{"type", type}, {"value", value}};
    // Unhandled events are reported with mechanism onerror and handled false; all others as
    // generic and handled.
    exception["mechanism"] = boost::json::object{{"type", event.unhandled ? "onerror" : "generic"},
                                                 {"handled", !event.unhandled}};
    if (event.throwable.stackTrace)
      exception["stacktrace"] = boost::json::object{{"frames", framesFromText(*event.throwable.stackTrace)}};
    payload["exception"] = boost::json::object{{"values", boost::json::array{exception}}};
  }
  if (options_.attachThreads) {
    boost::json::object thread{{"id", reinterpret_cast<std::uintptr_t>(QThread::currentThreadId())},
                               {"current", true},
                               {"crashed", event.unhandled}};
    // A trace goes on the thread only when the throwable is not present, so it is never listed
    // under both.
    if (!event.throwable.present() && event.throwable.stackTrace)
      thread["stacktrace"] = boost::json::object{{"frames", framesFromText(*event.throwable.stackTrace)}};
    payload["threads"] = boost::json::object{{"values", boost::json::array{thread}}};
  }
  // Always written, even when empty, as is environment.
  payload["server_name"] = event.serverName;
  if (event.user) {
    boost::json::object user;
    if (event.user->id) user["id"] = *event.user->id;
    if (event.user->username) user["username"] = *event.user->username;
    if (event.user->email) user["email"] = *event.user->email;
    if (event.user->ipAddress) user["ip_address"] = *event.user->ipAddress;
    payload["user"] = user;
  }
  if (!event.tags.empty()) {
    boost::json::object tags;
    for (const auto& [k, v] : event.tags) tags[k] = v;
    payload["tags"] = tags;
  }
  if (!event.contexts.empty()) payload["contexts"] = event.contexts;
  if (!event.extra.empty()) payload["extra"] = event.extra;
  if (!event.fingerprint.empty()) {
    boost::json::array fp;
    for (const auto& f : event.fingerprint) fp.push_back(boost::json::string(f));
    payload["fingerprint"] = fp;
  }
  if (!event.breadcrumbs.empty()) {
    boost::json::array values;
    for (const auto& b : event.breadcrumbs) {
      boost::json::object crumb{{"timestamp", sentryTimestamp(b.timestamp)},
                                {"message", b.message},
                                {"category", b.category},
                                {"type", b.type},
                                {"level", sentryLevelName(b.level)}};
      if (!b.data.empty()) crumb["data"] = b.data;
      values.push_back(crumb);
    }
    payload["breadcrumbs"] = boost::json::object{{"values", values}};
  }
  if (!options_.release.empty()) payload["release"] = options_.release;
  if (!options_.dist.empty()) payload["dist"] = options_.dist;
  payload["environment"] = options_.environment;
  boost::json::array integrations;
  for (const auto& name : options_.sdkIntegrations) integrations.push_back(boost::json::string(name));
  payload["sdk"] = boost::json::object{{"name", kSdkName}, {"version", kSdkVersion}, {"integrations", integrations}};
  return payload;
}

std::string SentryHub::envelope(const SentryEvent& event) const {
  const std::string body = json::write(eventPayload(event));
  const boost::json::object header{{"event_id", event.eventId},
                                   {"sent_at", sentryTimestamp(QDateTime::currentDateTimeUtc())}};
  // length is the body's byte count, which frames the item within the envelope.
  const boost::json::object item{{"type", "event"}, {"length", body.size()}, {"content_type", "application/json"}};
  // The envelope is three newline-terminated lines: envelope header, item header and event body.
  return json::write(header) + "\n" + json::write(item) + "\n" + body + "\n";
}

void SentryHub::send(const SentryEvent& event) {
  // Reached only through prepareAndSend after enabled(), so dsn_ and network_ are set.
  QNetworkRequest request(QUrl(QString::fromStdString(dsn_->envelopeUrl())));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-sentry-envelope");
  const std::string auth = std::string("Sentry sentry_version=7, sentry_client=") + kSdkName + "/" + kSdkVersion +
                           ", sentry_key=" + dsn_->publicKey;
  request.setRawHeader("X-Sentry-Auth", QByteArray::fromStdString(auth));
  QNetworkReply* reply = network_->post(request, QByteArray::fromStdString(envelope(event)));
  // QPointer entries turn null if a reply is destroyed elsewhere, and both flush and the finished
  // handler prune those.
  pending_.emplace_back(reply);
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    // Removes this reply along with any destroyed ones before testing whether the list is empty.
    std::erase_if(pending_, [reply](const QPointer<QNetworkReply>& p) { return p.isNull() || p.data() == reply; });
    reply->deleteLater();
    // Queued: a flush resumed inside this very emission would outlive its own awaiter.
    if (pending_.empty()) QMetaObject::invokeMethod(this, &SentryHub::drained, Qt::QueuedConnection);
  });
}

QCoro::Task<void> SentryHub::flush() {
  while (true) {
    // Finished replies are pruned too, since their handlers may not have run yet. Without a DSN
    // the list is empty and flush returns at once.
    std::erase_if(pending_, [](const QPointer<QNetworkReply>& p) { return p.isNull() || p->isFinished(); });
    if (pending_.empty()) co_return;
    // After each drained the loop checks again, since envelopes sent in the meantime may have
    // refilled the list.
    co_await qCoro(this, &SentryHub::drained);
  }
}

}  // namespace vexmora
