/*
 * Owns the process-wide crash-reporting state and the bridge from the logger to the hub.
 * startOnLaunch fills the options with apply and builds the hub, whose constructor calls the log
 * integration so it learns its hub. It then marks reporting started and registers that same
 * integration as a log printer. Records then pass through onLog, which hops to the hub's thread,
 * and handle, which turns them into events and breadcrumbs by level. All state lives in one
 * function-local static, which resetForTesting clears.
 */
#include "core/analytics/sentry_app_options.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "core/analytics/sentry_filter.h"
#include "core/logger/logger_controller.h"

#ifndef VEXMORA_IDENTITY_SENTRY_DSN
#define VEXMORA_IDENTITY_SENTRY_DSN ""
#endif
#ifndef VEXMORA_IDENTITY_APP_NAME
#define VEXMORA_IDENTITY_APP_NAME "VexMora"
#endif
#ifndef VEXMORA_IDENTITY_VERSION
#define VEXMORA_IDENTITY_VERSION "0.0.0"
#endif
#ifndef VEXMORA_IDENTITY_BUILD_NUMBER
#define VEXMORA_IDENTITY_BUILD_NUMBER ""
#endif

namespace vexmora {
namespace {

// started turns true only after the hub is built, so a throwing DSN leaves it false. diagnostics
// records that the printer was added, so it is added at most once.
struct SentryState {
  bool started = false;
  bool diagnostics = false;
  std::optional<std::string> dsn;
  std::shared_ptr<SentryLoggyIntegration> integration;
  std::unique_ptr<SentryHub> hub;
};

SentryState& state() {
  static SentryState s;
  return s;
}

}  // namespace

// ---- log integration ----

void SentryLoggyIntegration::call(SentryHub& hub, SentryOptions& options) {
  hub_ = &hub;
  // This name appears in every event's sdk integrations list.
  options.sdkIntegrations.push_back("LoggyIntegration");
}

SentryEvent sentryEventFromRecord(const logging::LogRecord& record) {
  SentryEvent event;
  event.timestamp = recordTimeUtc(record);
  event.logger = record.loggerName;
  // A log level with no Sentry counterpart falls back to error here, while breadcrumbs fall back
  // to info.
  event.level = sentryLevelFromLog(record.level).value_or(SentryLevel::error);
  event.message = record.message;
  // Records carry error text only, so the throwable has no exception_ptr, and the payload later
  // splits this text into type and value.
  event.throwable = SentryThrowable{nullptr, record.error, record.stackTrace};
  event.extra["LogRecord.sequenceNumber"] = record.sequenceNumber;
  return event;
}

SentryBreadcrumb sentryBreadcrumbFromRecord(const logging::LogRecord& record) {
  SentryBreadcrumb crumb;
  crumb.message = record.message;
  crumb.category = "log";
  crumb.type = "debug";
  crumb.timestamp = recordTimeUtc(record);
  crumb.level = sentryLevelFromLog(record.level).value_or(SentryLevel::info);
  if (record.error) crumb.data["LogRecord.error"] = *record.error;
  if (record.stackTrace) crumb.data["LogRecord.stackTrace"] = *record.stackTrace;
  crumb.data["LogRecord.loggerName"] = record.loggerName;
  crumb.data["LogRecord.sequenceNumber"] = record.sequenceNumber;
  return crumb;
}

void SentryLoggyIntegration::onLog(const logging::LogRecord& record) {
  if (!hub_) return;
  // The hub's network client lives on its own thread; records from elsewhere are handed over.
  if (QThread::currentThread() != hub_->thread()) {
    // The record is copied into the queued call because the caller's record may not outlive it.
    // Using hub_ as the context drops the call if the hub is destroyed first.
    QMetaObject::invokeMethod(hub_, [this, record] { handle(record); }, Qt::QueuedConnection);
    return;
  }
  handle(record);
}

void SentryLoggyIntegration::handle(const logging::LogRecord& record) {
  if (!hub_ || !canSendEventText(record.error)) return;
  const int level = static_cast<int>(record.level);
  // Off records are dropped before the level thresholds below are compared.
  if (record.level == logging::Level::Off) return;
  SentryHint hint{record};
  // An Error record becomes both an event and a breadcrumb, while one from Info up to Error
  // becomes only a breadcrumb. The capture comes first, so an event's breadcrumbs never include
  // its own record.
  if (level >= static_cast<int>(minEventLevel)) hub_->captureEvent(sentryEventFromRecord(record), hint);
  if (level >= static_cast<int>(minBreadcrumbLevel)) hub_->addBreadcrumb(sentryBreadcrumbFromRecord(record), hint);
}

// ---- process-wide options ----

std::string SentryAppOptions::dsn() { return state().dsn.value_or(VEXMORA_IDENTITY_SENTRY_DSN); }

void SentryAppOptions::setDsn(std::string dsn) { state().dsn = std::move(dsn); }

std::shared_ptr<SentryLoggyIntegration> SentryAppOptions::loggyIntegration() {
  // Created lazily and shared, so the hub's integration and the logger's printer are one object.
  if (!state().integration) state().integration = std::make_shared<SentryLoggyIntegration>();
  return state().integration;
}

void SentryAppOptions::apply(SentryOptions& options, const std::shared_ptr<SentryLoggyIntegration>& integration) {
  options.dsn = dsn();
  options.debug = false;
  // An engaged but empty name makes prepareAndSend overwrite every event's server name with empty
  // text.
  options.serverName = std::string();  // no machine name leaves the machine
  options.attachThreads = true;
  options.tracesSampleRate = 0.2;
  options.integrations.push_back(integration);
  options.beforeSend = [](SentryEvent event, const SentryHint& hint) { return sentryBeforeSend(std::move(event), hint); };
  const std::string build = VEXMORA_IDENTITY_BUILD_NUMBER;
  options.release = std::string(VEXMORA_IDENTITY_APP_NAME) + "@" + VEXMORA_IDENTITY_VERSION + (build.empty() ? "" : "+" + build);
  options.dist = build;
}

QCoro::Task<void> SentryAppOptions::startOnLaunch() {
  // Since started is set only after the hub is built, a call that threw on a malformed DSN leaves
  // a later call free to retry.
  if (state().started) co_return;
  SentryOptions options;
  apply(options, loggyIntegration());
  state().hub = std::make_unique<SentryHub>(std::move(options));
  state().started = true;
  enableOperationalDiagnostics();
}

void SentryAppOptions::enableOperationalDiagnostics() {
  if (!state().started || state().diagnostics) return;
  auto controller = logging::LoggerController::instance();
  // Without a logger controller the printer is not added and diagnostics stay off, so a later call
  // can still add it.
  if (!controller) return;
  controller->addPrinter(loggyIntegration());
  state().diagnostics = true;
}

bool SentryAppOptions::started() { return state().started; }
bool SentryAppOptions::diagnosticsEnabled() { return state().diagnostics; }
SentryHub* SentryAppOptions::hub() { return state().hub.get(); }

void SentryAppOptions::resetForTesting() {
  state().started = false;
  state().diagnostics = false;
  state().dsn.reset();
  // Detaching makes a printer the logger still holds drop its records rather than reach the
  // destroyed hub.
  if (state().integration) state().integration->detach();  // a logger may still hold it
  state().integration.reset();
  state().hub.reset();
}

bool handlePlatformDispatcherError(const std::string& error, std::optional<std::string> stackTrace) {
  logging::Logger::logPlatformDispatcherError(error, stackTrace);
  // This event bypasses the log path and is marked unhandled. The payload reports that as
  // mechanism onerror, handled false, and a crashed thread.
  if (SentryAppOptions::started() && SentryAppOptions::hub()) {
    SentryEvent event;
    event.level = SentryLevel::fatal;
    event.unhandled = true;
    event.throwable = SentryThrowable{nullptr, error, std::move(stackTrace)};
    SentryAppOptions::hub()->captureEvent(std::move(event));
  }
  return true;
}

}  // namespace vexmora
