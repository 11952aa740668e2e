/*
 * Converts between the crash reporter's severity levels and the logger's, and makes the id and
 * timestamp text that an event carries. Each helper is a free function with no shared state.
 */
#include "core/analytics/sentry_event.h"

#include <QTimeZone>
#include <QUuid>

namespace vexmora {

std::string sentryLevelName(SentryLevel level) {
  switch (level) {
    case SentryLevel::debug: return "debug";
    case SentryLevel::info: return "info";
    case SentryLevel::warning: return "warning";
    case SentryLevel::error: return "error";
    case SentryLevel::fatal: return "fatal";
  }
  // Reached only for a value outside the five enumerators, which is reported as "error".
  return "error";
}

std::optional<SentryLevel> sentryLevelFromLog(logging::Level level) {
  switch (level) {
    case logging::Level::All:
    case logging::Level::Debug: return SentryLevel::debug;
    case logging::Level::Info: return SentryLevel::info;
    case logging::Level::Warning: return SentryLevel::warning;
    case logging::Level::Error: return SentryLevel::error;
    // Off yields no level; the same happens for any value outside the listed cases.
    case logging::Level::Off: return std::nullopt;
  }
  return std::nullopt;
}

// Id128 gives 32 hex digits with no braces or hyphens, which is the form of the eventId field.
std::string newSentryEventId() { return QUuid::createUuid().toString(QUuid::Id128).toStdString(); }

std::string sentryTimestamp(const QDateTime& utc) {
  // Converting to UTC first turns a local-time input into UTC before formatting; ISODateWithMs
  // keeps milliseconds and ends UTC times in "Z".
  return utc.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

QDateTime recordTimeUtc(const logging::LogRecord& record) { return record.time.toUTC(); }

}  // namespace vexmora
