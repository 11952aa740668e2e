#pragma once
// A small client of the Sentry envelope protocol: events are built here, passed through the
// before-send callback and posted to the DSN's envelope endpoint in the background. Without
// a DSN the hub is disabled and nothing leaves the machine.
#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/analytics/sentry_event.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace vexmora {

struct SentryDsn {
  std::string scheme;
  std::string publicKey;
  std::string host;
  int port = -1;
  std::string pathPrefix;  // "" or "/some/path"
  std::string projectId;

  // Throws std::invalid_argument for a text that is not a DSN.
  static SentryDsn parse(const std::string& text);
  std::string envelopeUrl() const;
};

class SentryHub;

class SentryIntegration {
 public:
  virtual ~SentryIntegration() = default;
  virtual void call(SentryHub& hub, struct SentryOptions& options) = 0;
};

struct SentryOptions {
  std::string dsn;
  bool debug = false;
  std::optional<std::string> serverName;
  bool attachThreads = false;
  double tracesSampleRate = 0.0;
  std::string release;
  std::string environment = "production";
  std::string dist;
  std::size_t maxBreadcrumbs = 100;
  std::vector<std::shared_ptr<SentryIntegration>> integrations;
  std::vector<std::string> sdkIntegrations;  // names reported in the event's "sdk"
  std::function<std::optional<SentryEvent>(SentryEvent, const SentryHint&)> beforeSend;
};

// What one capture adds to its event.
struct SentryScope {
  std::optional<SentryLevel> level;
  std::vector<std::pair<std::string, std::string>> tags;
  boost::json::object contexts;
  std::vector<std::string> fingerprint;
  void setTag(std::string key, std::string value) { tags.emplace_back(std::move(key), std::move(value)); }
};

class SentryHub : public QObject {
  Q_OBJECT
 public:
  // Throws std::invalid_argument when the DSN is set but malformed.
  explicit SentryHub(SentryOptions options);
  ~SentryHub() override;

  bool enabled() const { return dsn_.has_value(); }
  const SentryOptions& options() const { return options_; }

  // Builds, filters and queues the event (sending goes on in the background). Returns the
  // event id, or an empty text when the event was dropped.
  std::string captureEvent(SentryEvent event, const SentryHint& hint = {},
                           const std::function<void(SentryScope&)>& configure = {});
  std::string captureException(SentryThrowable throwable, const std::function<void(SentryScope&)>& configure = {});
  void addBreadcrumb(SentryBreadcrumb breadcrumb, const SentryHint& hint = {});

  // Waits until every queued envelope has been answered.
  QCoro::Task<void> flush();

  const std::vector<SentryBreadcrumb>& breadcrumbs() const { return breadcrumbs_; }
  // The event's JSON payload as sent.
  boost::json::object eventPayload(const SentryEvent& event) const;
  std::string envelope(const SentryEvent& event) const;

 Q_SIGNALS:
  void drained();  // every queued envelope has been answered

 private:
  std::string prepareAndSend(SentryEvent event, const SentryHint& hint, const SentryScope& scope);
  void send(const SentryEvent& event);

  SentryOptions options_;
  std::optional<SentryDsn> dsn_;
  std::vector<SentryBreadcrumb> breadcrumbs_;
  QNetworkAccessManager* network_ = nullptr;
  std::vector<QPointer<QNetworkReply>> pending_;
};

}  // namespace vexmora
