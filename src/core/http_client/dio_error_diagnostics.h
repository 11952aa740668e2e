#pragma once
// Network-error tests and diagnostic texts shared by every HTTP client of the app.
//
//   IsDnsHostLookupFailure(x)               the name did not resolve
//   IsTlsCertificateVerificationFailure(x)  TLS handshake / certificate verification failed
//   IsNewApiReachabilityFailure(e)          the service cannot be reached (TLS failure, or a
//                                           connection error caused by DNS, refusal, no route)
//   HostFromDioRequestOptions(o)            the request URI (take .host()), or nothing
//   TlsVerificationFailureUserHint(x)       the user hint for TLS failures, or nothing
//   FormatDioErrorDiagnostics(e)            multi-line console text
//   LogDioErrorDiagnostics(prefix, e)       prints "<prefix>    diagnostics: <text>"
//
// The tests read the NetworkCause of the inner NetworkError (see networkErrorKinds) and, for
// errors that did not come from Qt, the runtime texts they know ("failed host lookup",
// "connection refused", "certificate_verify_failed", ...), case-insensitively.
// An error argument may be an exception object, an exception_ptr (null means "nothing") or,
// for the DNS test, a message text. None of them throws.
#include "core/http_client/dio_exception.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vexmora::http {

bool IsDnsHostLookupFailure(const std::exception& value);
bool IsDnsHostLookupFailure(const std::exception_ptr& value);
bool IsDnsHostLookupFailure(const std::optional<std::string>& text);

bool IsTlsCertificateVerificationFailure(const std::exception& error);
bool IsTlsCertificateVerificationFailure(const std::exception_ptr& error);

bool IsNewApiReachabilityFailure(const DioException& exception);
// False for anything that is not a DioException.
bool IsNewApiReachabilityFailure(const std::exception_ptr& error);

std::optional<QUrl> HostFromDioRequestOptions(const DioRequestOptions& options);

std::optional<std::string> TlsVerificationFailureUserHint(const std::exception& error);
std::optional<std::string> TlsVerificationFailureUserHint(const std::exception_ptr& error);

std::string FormatDioErrorDiagnostics(const DioException& exception);
// `prefix` is a component tag such as "[LocalProxyProviders]" (the brackets are optional).
void LogDioErrorDiagnostics(std::string_view prefix, const DioException& exception);

}  // namespace vexmora::http
