#pragma once
// The parts of a Sentry event this client produces, and their JSON form.
#include <QDateTime>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/logger/logger.h"

namespace vexmora {

enum class SentryLevel { debug, info, warning, error, fatal };
std::string sentryLevelName(SentryLevel level);
// All and Debug give debug, Info info, Warning warning, Error error, Off none.
std::optional<SentryLevel> sentryLevelFromLog(logging::Level level);

struct SentryUser {
  std::optional<std::string> id;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> ipAddress;
  bool operator==(const SentryUser&) const = default;
};

struct SentryBreadcrumb {
  std::string message;
  std::string category;
  std::string type;
  QDateTime timestamp;  // UTC
  SentryLevel level = SentryLevel::info;
  boost::json::object data;
};

// What an event was made from: an error object, or the text of one (log records).
struct SentryThrowable {
  std::exception_ptr exception;
  std::optional<std::string> text;
  std::optional<std::string> stackTrace;
  bool present() const { return exception || text; }
};

struct SentryEvent {
  std::string eventId;  // 32 hex digits
  QDateTime timestamp;  // UTC
  std::optional<std::string> logger;
  SentryLevel level = SentryLevel::error;
  std::optional<std::string> message;
  SentryThrowable throwable;
  std::optional<SentryUser> user;
  std::string serverName;
  std::vector<std::pair<std::string, std::string>> tags;
  boost::json::object contexts;
  boost::json::object extra;
  std::vector<std::string> fingerprint;
  std::vector<SentryBreadcrumb> breadcrumbs;
  bool unhandled = false;
};

// Passed along with an event or breadcrumb (a log record under "record").
struct SentryHint {
  std::optional<logging::LogRecord> record;
};

std::string newSentryEventId();
std::string sentryTimestamp(const QDateTime& utc);
// A record's local time (with its microseconds) in UTC.
QDateTime recordTimeUtc(const logging::LogRecord& record);

}  // namespace vexmora
