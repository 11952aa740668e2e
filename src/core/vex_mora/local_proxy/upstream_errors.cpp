/*
 * Builds the error answers the gateway relays and paces its retries. normalizeUpstreamErrorBody
 * reads message, type, code and request id from an upstream JSON body, nested under "error" or at
 * the top level, and fills any gaps from the HTTP status. normalizedTimeoutBody runs a timeout
 * object it builds through that same function. retryDelayForUpstreamFailure reads a 429's
 * Retry-After as seconds or as an HTTP date via parseHttpDate, and otherwise falls back to fixed
 * steps.
 */
#include "core/vex_mora/local_proxy/upstream_errors.h"

#include <QLocale>
#include <QTimeZone>

#include <algorithm>

#include <boost/json.hpp>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/gateway_diagnostics.h"

namespace vexmora::local_proxy {
namespace {

// Used only when the upstream body offers no usable message; any status not listed gets the
// generic text.
std::string defaultMessage(int status) {
  switch (status) {
    case 400: return "Upstream rejected the request.";
    case 401: return "Upstream authentication failed.";
    case 403: return "Upstream access was denied.";
    case 404: return "Upstream resource was not found.";
    case 429: return "Upstream rate limit exceeded.";
    case 500: return "Upstream internal server error.";
    case 502: return "Upstream gateway error.";
    case 503: return "Upstream service unavailable.";
    case 504: return "Upstream gateway timeout.";
    default: return "Upstream request failed.";
  }
}

// A trimmed string, or nothing for absent, non-string or blank values, so "message":"  " falls
// back to the default.
std::optional<std::string> nonBlankText(const boost::json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trimmed(std::string_view(v->as_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

// A JSON null counts as absent, so "error":null or "code":null behave as if the key were missing.
const boost::json::value* presentValue(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

// A body that is not a JSON object (empty, HTML, broken text) leaves every field unset. For 503
// that gives {"error":{"message":"Upstream service
// unavailable.","type":"server_error","param":null,"code":"upstream_http_503"}}.
QByteArray normalizeUpstreamErrorBody(const QByteArray& body, int status) {
  std::optional<std::string> message, type, requestId;
  std::optional<boost::json::value> code;
  const auto text = trimmed(decodeUtf8Lenient(body));
  bool ok = false;
  auto parsed = text.empty() ? boost::json::value() : json::parse(text, &ok);
  if (ok && parsed.is_object()) {
    const auto& top = parsed.as_object();
    const auto* err = presentValue(top, "error");
    // Fields come from "error" when it is an object, and otherwise from the top level, which also
    // covers "error" given as a plain string.
    const auto& source = err && err->is_object() ? err->as_object() : top;
    message = nonBlankText(source.if_contains("message"));
    type = nonBlankText(source.if_contains("type"));
    if (const auto* c = presentValue(source, "code")) code = *c;
    const auto* rid = presentValue(top, "request_id");
    if (!rid && err && err->is_object()) rid = presentValue(err->as_object(), "request_id");
    requestId = nonBlankText(rid);
  }
  std::string finalMessage = message.value_or(defaultMessage(status));
  if (requestId) finalMessage += " (request_id: " + *requestId + ")";
  boost::json::object inner;
  inner["message"] = finalMessage;
  // For example, 429 defaults to invalid_request_error and 502 to server_error.
  inner["type"] = type.value_or(status < 500 ? "invalid_request_error" : "server_error");
  inner["param"] = nullptr;
  // An upstream code keeps its JSON type, number or string.
  inner["code"] = code ? *code : boost::json::value("upstream_http_" + std::to_string(status));
  boost::json::object outer;
  outer["error"] = std::move(inner);
  return QByteArray::fromStdString(json::write(outer));
}

QByteArray normalizedTimeoutBody(const std::string& message) {
  boost::json::object inner;
  inner["message"] = message;
  inner["type"] = "server_error";
  inner["code"] = "upstream_timeout";
  boost::json::object outer;
  outer["error"] = std::move(inner);
  // Goes through the same normalisation so it has the same shape; the message, type and code set
  // here survive because they are present.
  return normalizeUpstreamErrorBody(QByteArray::fromStdString(json::write(outer)), 504);
}

std::optional<QDateTime> parseHttpDate(const std::string& raw) {
  // Collapsing whitespace lets asctime's padded day ("Nov  6") match "d", and the C locale reads
  // English names on any system.
  const QString text = QString::fromStdString(raw).simplified();
  const QLocale c = QLocale::c();
  auto utc = [](QDateTime t) {
    // Relabels the parsed wall-clock time as UTC instead of converting it, since every form is
    // given in GMT.
    t.setTimeZone(QTimeZone::utc());
    return t;
  };
  for (const char* format : {"ddd, dd MMM yyyy HH:mm:ss 'GMT'", "ddd MMM d HH:mm:ss yyyy"}) {
    const QDateTime t = c.toDateTime(text, QString::fromLatin1(format));
    if (t.isValid()) return utc(t);
  }
  // The obsolete form with a two-digit year: its weekday would not match the century Qt assumes.
  const auto comma = text.indexOf(QStringLiteral(", "));
  if (comma > 0) {
    QDateTime t = c.toDateTime(text.mid(comma + 2), QStringLiteral("dd-MMM-yy HH:mm:ss 'GMT'"));
    if (t.isValid()) {
      // Qt reads yy as 19yy, so "94" stays 1994 while "25" becomes 1925 and is moved to 2025.
      if (t.date().year() < 1970) t = t.addYears(100);
      return utc(t);
    }
  }
  return std::nullopt;
}

std::chrono::milliseconds retryDelayForUpstreamFailure(int status, const std::optional<std::string>& retryAfter,
                                                       int attemptIndex, const QDateTime& nowUtc) {
  // Only 429 honours Retry-After. A leading '+' is dropped, and all digits means seconds: "5"
  // gives 5000 ms and "120" is cut to 60000.
  if (status == 429 && retryAfter && !trimmed(*retryAfter).empty()) {
    const auto value = trimmed(*retryAfter);
    std::string digits = value;
    if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
    const bool numeric = !digits.empty() &&
                         std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (numeric) {
      // More than 12 digits short-circuits to the cap before stoll sees a number too large to
      // hold.
      if (digits.size() > 12) return kMaxRetryAfterDelay;
      return std::min<std::chrono::milliseconds>(std::chrono::seconds(std::stoll(digits)), kMaxRetryAfterDelay);
    }
    if (auto date = parseHttpDate(value)) {
      // A past date falls through to the step delay; only a header that cannot be parsed at all is
      // logged.
      const auto ms = nowUtc.msecsTo(*date);
      if (ms >= 0) return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(ms), kMaxRetryAfterDelay);
    } else {
      diag(kServerTag, "  Invalid Retry-After header: " + value);
    }
  }
  // Attempt 0 waits 500 ms, and any later attempt waits 1500 ms.
  return attemptIndex == 0 ? std::chrono::milliseconds(500) : std::chrono::milliseconds(1500);
}

// Scans only the first 256 KiB as text, for type or media_type markers written compactly or with
// one space after the colon. Other spacing, or an image past that prefix, is not seen.
bool looksLikeImageRequestBody(const QByteArray& body) {
  if (body.isEmpty()) return false;
  const auto text = decodeUtf8Lenient(body.left(262144));
  for (const char* marker : {"\"type\":\"image\"", "\"type\": \"image\"", "\"type\":\"image_url\"",
                             "\"type\": \"image_url\"", "\"media_type\":\"image/", "\"media_type\": \"image/"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace vexmora::local_proxy
