#pragma once
// The gateway's console dumps: masked headers, bounded body previews, response lines and
// request summaries. They only print and never fail their caller.
#include <QByteArray>

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/vex_mora/local_proxy/gateway_http.h"

namespace vexmora::local_proxy {

inline constexpr std::string_view kServerTag = "LocalProxyServer";

std::string redactSecret(std::string_view value);
std::string redactHeaderValue(std::string_view name, std::string_view value);
std::string truncateStringForLog(const std::string& text);
std::string truncateUtf8ForLog(const QByteArray& bytes);

void logIncomingRequestHeaders(const HttpHeaderList& headers);
void logIncomingRequestBody(const QByteArray& body);
void logForwardedRequestToUpstream(const QByteArray& outgoingBody, const HttpHeaderList& clientHeaders,
                                   std::string_view method, std::string_view url);
void logUpstreamResponseHeaders(int status, const HttpHeaderList& headers);
void logProxyResponseLine(int status, std::string_view label);
void logStreamedClientResponse(std::string_view path, int status, qint64 totalBytes, bool truncated);
// A converted "/v1/messages" body prints the conversion summary, anything else the generic one.
void logRequestPayloadSummary(bool converted, const QByteArray& outgoingBody, const QByteArray& clientBody,
                              std::string_view requestPath);

boost::json::object summarizeGenericRequestPayload(const boost::json::object& body);

// Text helpers shared by the gateway.
std::string trimmed(std::string_view s);
std::string lowerAscii(std::string_view s);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
// UTF-16 length, the unit in which the gateway counts characters.
qsizetype utf16Length(std::string_view utf8);
// Lenient decode: malformed sequences become U+FFFD.
std::string decodeUtf8Lenient(const QByteArray& bytes);
bool isValidUtf8(const QByteArray& bytes);

}  // namespace vexmora::local_proxy
