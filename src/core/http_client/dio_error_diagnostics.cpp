/*
 * Classifies failed HTTP requests as DNS, TLS-verification or reachability failures and renders
 * diagnostic text for the console. Each test checks typed errors first (NetworkError cause,
 * TlsHandshakeError, DioException kind) and recurses into a DioException's inner error. Only then
 * does it search the lowercased error text for known runtime phrases. The exception_ptr overloads
 * rethrow to reach the object form and fall back to text matching when the held value is not a
 * std::exception. FormatDioErrorDiagnostics builds the lines that LogDioErrorDiagnostics passes to
 * diag() under a tag cut out of the prefix.
 */
#include "core/http_client/dio_error_diagnostics.h"

#include "core/diagnostics/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <vector>

namespace vexmora::http {
namespace {

// Each byte goes through unsigned char so std::tolower stays defined for bytes above 127; the
// needle lists are written in lowercase to match.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool containsAny(const std::string& lowered, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return lowered.find(n) != std::string::npos; });
}

bool textImpliesDnsFailure(const std::string& text) {
  return containsAny(lower(text), {"failed host lookup", "nodename nor servname", "no address associated with hostname",
                                   "name or service not known"});
}

bool messageImpliesTlsVerifyFailure(const std::string& text) {
  return containsAny(lower(text), {"certificate_verify_failed", "handshakeexception", "application verification failure",
                                   "handshake error in client"});
}

// Rethrows the held value and returns onException's result for a std::exception, and fallback
// otherwise. fallback is an argument computed before the call, so the callers' text matching runs
// even when its result is not used.
template <typename F>
auto withException(const std::exception_ptr& error, F&& onException, decltype(onException(std::declval<const std::exception&>())) fallback)
    -> decltype(fallback) {
  if (!error) return fallback;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return onException(e);
  } catch (...) {
    return fallback;
  }
}

// Null for an empty pointer or for any held value that is not caught as a NetworkError.
const NetworkError* asNetworkError(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const NetworkError& e) {
    // The object lives as long as the exception_ptr that holds it.
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// For example, message "x" with an inner error whose text is "y" gives "x y". A missing message
// reads "null", and so does a missing inner error, through errorText.
std::string joinedMessageAndInner(const DioException& exception) {
  return exception.message().value_or("null") + " " + errorText(exception.error());
}

// Hint for a certificate issued by an HTTPS-inspecting firewall whose CA the system does not
// trust; TlsVerificationFailureUserHint picks it from the error text.
const std::string kFirewallHint =
    "检测到企业防火墙/HTTPS 解密证书（如 Fortinet），系统未信任该 CA；请在网络设置中关闭 HTTPS 检查，"
    "或将签发 CA 安装到「系统」钥匙串并设为始终信任。";
// Fallback hint for every other certificate verification failure.
const std::string kGenericHint =
    "HTTPS 证书校验失败：请确认未使用会替换证书的代理/VPN，或联系网络管理员；本地开发可临时使用"
    " -DVEX_MORA_INSECURE_SSL=true（勿用于上架包）。";

}  // namespace

// Checks in order: a NetworkError with cause hostLookup, then a DioException's inner error, then
// the what() text of the value itself.
bool IsDnsHostLookupFailure(const std::exception& value) {
  if (auto* network = dynamic_cast<const NetworkError*>(&value)) {
    if (network->cause() == NetworkCause::hostLookup) return true;
  }
  if (auto* dio = dynamic_cast<const DioException*>(&value)) {
    if (dio->error() && IsDnsHostLookupFailure(dio->error())) return true;
  }
  return textImpliesDnsFailure(value.what());
}

bool IsDnsHostLookupFailure(const std::exception_ptr& value) {
  if (!value) return false;
  return withException(value, [](const std::exception& e) { return IsDnsHostLookupFailure(e); },
                       textImpliesDnsFailure(errorText(value)));
}

// An absent message is never a DNS failure.
bool IsDnsHostLookupFailure(const std::optional<std::string>& text) { return text && textImpliesDnsFailure(*text); }

bool IsTlsCertificateVerificationFailure(const std::exception& error) {
  // Any TlsHandshakeError counts, whatever its text says.
  if (dynamic_cast<const TlsHandshakeError*>(&error)) return true;
  auto* dio = dynamic_cast<const DioException*>(&error);
  if (!dio) return messageImpliesTlsVerifyFailure(error.what());
  // For a DioException the kind badCertificate decides first, then the inner error, then the
  // joined message and inner text.
  if (dio->type() == DioExceptionType::badCertificate) return true;
  if (dio->error() && IsTlsCertificateVerificationFailure(dio->error())) return true;
  return messageImpliesTlsVerifyFailure(joinedMessageAndInner(*dio));
}

bool IsTlsCertificateVerificationFailure(const std::exception_ptr& error) {
  if (!error) return false;
  return withException(error, [](const std::exception& e) { return IsTlsCertificateVerificationFailure(e); },
                       messageImpliesTlsVerifyFailure(errorText(error)));
}

// Apart from TLS failures, only the connectionError and unknown kinds can mean the service is
// unreachable; a timeout or a badResponse never counts.
bool IsNewApiReachabilityFailure(const DioException& exception) {
  if (IsTlsCertificateVerificationFailure(exception)) return true;
  if (exception.type() != DioExceptionType::connectionError && exception.type() != DioExceptionType::unknown) {
    return false;
  }
  // DNS is checked on both the inner error and the message text.
  if (IsDnsHostLookupFailure(exception.error()) || IsDnsHostLookupFailure(exception.message())) return true;
  if (const NetworkError* network = asNetworkError(exception.error())) {
    const NetworkCause cause = network->cause();
    if (cause == NetworkCause::connectionRefused || cause == NetworkCause::networkUnreachable) return true;
  }
  // Last resort for inner errors that carry no matching cause: match the phrases in the joined
  // message and inner text.
  return containsAny(lower(joinedMessageAndInner(exception)), {"network is unreachable", "connection refused"});
}

bool IsNewApiReachabilityFailure(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const DioException& e) {
    return IsNewApiReachabilityFailure(e);
  } catch (...) {
    return false;
  }
}

// An invalid URI yields nothing; otherwise the whole URI is returned, not only its host.
std::optional<QUrl> HostFromDioRequestOptions(const DioRequestOptions& options) {
  if (!options.uri.isValid()) return std::nullopt;
  return options.uri;
}

std::optional<std::string> TlsVerificationFailureUserHint(const std::exception& error) {
  if (!IsTlsCertificateVerificationFailure(error)) return std::nullopt;
  const std::string text = lower(error.what());
  // The hint is chosen from the error's own lowercased text: a mention of the firewall vendor or
  // of "certificate authority" picks the firewall hint.
  if (containsAny(text, {"fortinet", "certificate authority"})) return kFirewallHint;
  return kGenericHint;
}

std::optional<std::string> TlsVerificationFailureUserHint(const std::exception_ptr& error) {
  if (!IsTlsCertificateVerificationFailure(error)) return std::nullopt;
  const std::string text = lower(errorText(error));
  if (containsAny(text, {"fortinet", "certificate authority"})) return kFirewallHint;
  return kGenericHint;
}

// Output looks like "dioType=connectionError\n    message=...\n    underlying=...", with each
// further line indented four spaces; an empty message adds no line.
std::string FormatDioErrorDiagnostics(const DioException& exception) {
  std::vector<std::string> lines;
  lines.push_back("dioType=" + std::string(dioExceptionTypeName(exception.type())));
  if (exception.message() && !exception.message()->empty()) lines.push_back("message=" + *exception.message());
  if (const std::exception_ptr& inner = exception.error()) {
    // The type name stays "Object" when the inner value is not a std::exception.
    std::string type = "Object";
    try {
      std::rethrow_exception(inner);
    } catch (const std::exception& e) {
      type = errorTypeName(e);
    } catch (...) {
    }
    lines.push_back("underlying=" + type + ": " + errorText(inner));
    if (const NetworkError* network = asNetworkError(inner)) {
      // osError is printed for a TLS handshake error only when present, but for a socket error
      // always, as "null" when absent.
      if (dynamic_cast<const TlsHandshakeError*>(network)) {
        if (network->osError()) lines.push_back("osError=" + *network->osError());
      } else if (dynamic_cast<const SocketError*>(network)) {
        lines.push_back("socketOsError=" + network->osError().value_or("null"));
      }
    }
  }
  // The hint line is added only for TLS verification failures.
  if (auto hint = TlsVerificationFailureUserHint(exception)) lines.push_back("hint=" + *hint);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n    ";
    text += lines[i];
  }
  return text;
}

void LogDioErrorDiagnostics(std::string_view prefix, const DioException& exception) {
  // diag() writes "[tag] " itself; keep the exact "<prefix>    diagnostics: " form.
  std::string_view tag = prefix;
  std::string rest;
  // "[LocalProxyProviders]" gives the tag "LocalProxyProviders" and an empty rest, while "[A] b"
  // gives the tag "A" and the rest " b". A prefix without a closing bracket is used whole as the
  // tag.
  if (prefix.size() >= 2 && prefix.front() == '[') {
    const size_t close = prefix.find(']');
    if (close != std::string_view::npos) {
      tag = prefix.substr(1, close - 1);
      rest = std::string(prefix.substr(close + 1));
    }
  }
  std::string message = rest + "    diagnostics: " + FormatDioErrorDiagnostics(exception);
  // Drops one leading space because diag already writes "] ". With an empty rest, the printed line
  // is "[tag]" followed by four spaces and then "diagnostics:".
  if (!message.empty() && message.front() == ' ') message.erase(0, 1);
  diag(tag, message);
}

}  // namespace vexmora::http
