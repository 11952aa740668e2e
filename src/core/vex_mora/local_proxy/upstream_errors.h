#pragma once
// How upstream failures reach the tool: one normalised error object whatever the upstream sent,
// the retry spacing for transient statuses, and the time-out rule for image requests.
#include <QByteArray>
#include <QDateTime>

#include <chrono>
#include <optional>
#include <string>

namespace vexmora::local_proxy {

// {"error":{"message","type","param":null,"code"}} from an upstream body of any shape.
QByteArray normalizeUpstreamErrorBody(const QByteArray& body, int status);
// The normalised object of a time-out (504).
QByteArray normalizedTimeoutBody(const std::string& message);

// 429 with a usable Retry-After waits what it says; otherwise 500 ms, then 1500 ms.
std::chrono::milliseconds retryDelayForUpstreamFailure(int status, const std::optional<std::string>& retryAfter,
                                                       int attemptIndex,
                                                       const QDateTime& nowUtc = QDateTime::currentDateTimeUtc());
// A Retry-After wait longer than this is cut to it, so one answer cannot park a request for hours.
inline constexpr std::chrono::milliseconds kMaxRetryAfterDelay{60000};

// An HTTP date in any of the three HTTP/1.1 forms, as UTC.
std::optional<QDateTime> parseHttpDate(const std::string& text);

bool looksLikeImageRequestBody(const QByteArray& body);

}  // namespace vexmora::local_proxy
