#pragma once
// Crash reporting of the process: started once at the start-up step "sentry".
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>

#include "core/analytics/sentry_client.h"
#include "core/logger/logger.h"

namespace vexmora {

// Both an integration of the hub and a log printer: error records become events, records
// from Info up become breadcrumbs.
class SentryLoggyIntegration : public SentryIntegration, public logging::LogPrinter {
 public:
  static constexpr logging::Level minBreadcrumbLevel = logging::Level::Info;
  static constexpr logging::Level minEventLevel = logging::Level::Error;

  void call(SentryHub& hub, SentryOptions& options) override;
  void onLog(const logging::LogRecord& record) override;
  SentryHub* hub() const { return hub_; }
  void detach() { hub_ = nullptr; }

 private:
  void handle(const logging::LogRecord& record);
  SentryHub* hub_ = nullptr;
};

SentryEvent sentryEventFromRecord(const logging::LogRecord& record);
SentryBreadcrumb sentryBreadcrumbFromRecord(const logging::LogRecord& record);

class SentryAppOptions {
 public:
  // Initialises the hub with apply() and the log integration, sets the started flag and
  // adds the log printer. A second call does nothing; a malformed DSN throws.
  static QCoro::Task<void> startOnLaunch();
  static void apply(SentryOptions& options, const std::shared_ptr<SentryLoggyIntegration>& integration);

  // The build's DSN (empty: reporting runs but nothing is sent).
  static std::string dsn();
  static void setDsn(std::string dsn);  // before startOnLaunch (tests, other builds)

  static std::shared_ptr<SentryLoggyIntegration> loggyIntegration();
  static void enableOperationalDiagnostics();

  static bool started();
  static bool diagnosticsEnabled();
  static SentryHub* hub();

  // Forgets the started state, the hub and the integration (tests only).
  static void resetForTesting();
};

// The platform-error handler that crash reporting adds: logs on "app", then, when reporting
// has started, captures the error as unhandled. Returns true (handled).
bool handlePlatformDispatcherError(const std::string& error, std::optional<std::string> stackTrace);

}  // namespace vexmora
