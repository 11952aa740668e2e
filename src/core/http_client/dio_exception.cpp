/*
 * Converts failed Qt network replies into DioException values and supplies the naming and text
 * helpers used to print them. dioExceptionFromReply first treats a reply with a non-2xx HTTP
 * status as badResponse and attaches the response. Otherwise networkErrorKinds maps the Qt error
 * code to an exception kind and a NetworkCause, and the cause picks the inner error type that
 * wraps the reply's error text. errorText and errorTypeName turn any held or caught error into
 * printable text, which the DioException constructor uses for its summary.
 */
#include "core/http_client/dio_exception.h"

#include <QMetaEnum>
#include <QSslCertificate>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace vexmora::http {

// Names match the enumerator spellings; the trailing return covers values outside the enum.
std::string_view dioExceptionTypeName(DioExceptionType type) {
  switch (type) {
    case DioExceptionType::connectionTimeout: return "connectionTimeout";
    case DioExceptionType::sendTimeout: return "sendTimeout";
    case DioExceptionType::receiveTimeout: return "receiveTimeout";
    case DioExceptionType::badCertificate: return "badCertificate";
    case DioExceptionType::badResponse: return "badResponse";
    case DioExceptionType::cancel: return "cancel";
    case DioExceptionType::connectionError: return "connectionError";
    case DioExceptionType::unknown: return "unknown";
  }
  return "unknown";
}

NetworkErrorKinds networkErrorKinds(QNetworkReply::NetworkError code) {
  using E = QNetworkReply::NetworkError;
  using T = DioExceptionType;
  using C = NetworkCause;
  // Each listed code maps to a fixed pair; any code not listed gets the unknown kind with cause
  // other.
  switch (code) {
    // A failed reply without an error code only ever means a status outside 2xx.
    case E::NoError: return {T::badResponse, C::none};

    case E::ConnectionRefusedError: return {T::connectionError, C::connectionRefused};
    case E::RemoteHostClosedError: return {T::connectionError, C::connectionClosed};
    case E::HostNotFoundError: return {T::connectionError, C::hostLookup};
    case E::TimeoutError: return {T::connectionTimeout, C::timedOut};
    case E::OperationCanceledError: return {T::cancel, C::none};
    // A failed TLS handshake is reported as badCertificate, which the TLS tests treat as a
    // verification failure.
    case E::SslHandshakeFailedError: return {T::badCertificate, C::tlsHandshake};
    // Session and background-request failures join temporary failures as networkUnreachable, which
    // counts as a reachability failure.
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError: return {T::connectionError, C::networkUnreachable};
    // Redirect problems are not connection failures, so they get the unknown kind with a protocol
    // cause.
    case E::TooManyRedirectsError:
    case E::InsecureRedirectError: return {T::unknown, C::protocol};
    // Qt folds the socket errors it has no code for (ENETUNREACH, EHOSTUNREACH, no usable
    // interface) into this one; all of them mean the host cannot be reached.
    case E::UnknownNetworkError: return {T::connectionError, C::networkUnreachable};

    // No proxy is ever configured; listed so the table is complete.
    case E::ProxyConnectionRefusedError: return {T::connectionError, C::connectionRefused};
    case E::ProxyConnectionClosedError: return {T::connectionError, C::connectionClosed};
    case E::ProxyNotFoundError: return {T::connectionError, C::hostLookup};
    case E::ProxyTimeoutError: return {T::connectionTimeout, C::timedOut};
    case E::ProxyAuthenticationRequiredError:
    case E::UnknownProxyError: return {T::connectionError, C::other};

    // Codes Qt derives from HTTP statuses.
    case E::ContentAccessDenied:
    case E::ContentOperationNotPermittedError:
    case E::ContentNotFoundError:
    case E::AuthenticationRequiredError:
    case E::ContentReSendError:
    case E::ContentConflictError:
    case E::ContentGoneError:
    case E::UnknownContentError:
    case E::InternalServerError:
    case E::OperationNotImplementedError:
    case E::ServiceUnavailableError:
    // All these codes give badResponse with cause none, so dioExceptionFromReply attaches no inner
    // error for them.
    case E::UnknownServerError: return {T::badResponse, C::none};

    // Unknown schemes, invalid operations and protocol failures get the protocol cause, which
    // wraps the error as an HttpProtocolError.
    case E::ProtocolUnknownError:
    case E::ProtocolInvalidOperationError:
    case E::ProtocolFailure: return {T::unknown, C::protocol};
  }
  return {T::unknown, C::other};
}

// what() includes the OS detail, so message "refused" with osError "E" gives "refused (OS Error:
// E)". message_ keeps the bare text.
NetworkError::NetworkError(QNetworkReply::NetworkError code, const std::string& message,
                           std::optional<std::string> osError)
    : std::runtime_error(osError ? message + " (OS Error: " + *osError + ")" : message),
      code_(code),
      message_(message),
      osError_(std::move(osError)) {}

std::string errorTypeName(const std::exception& error) {
  // Known types report fixed names; all others fall back to the RTTI name.
  if (auto* network = dynamic_cast<const NetworkError*>(&error)) return std::string(network->typeName());
  if (dynamic_cast<const FormatError*>(&error)) return "FormatError";
  if (dynamic_cast<const DioException*>(&error)) return "DioException";
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free as the deleter. Status 0 means success;
  // any other status returns the mangled name.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string errorText(const std::exception_ptr& error) {
  // A null pointer reads as "null" and thrown strings and C strings come back as they are. Any
  // other value that is not a std::exception reads "unknown error".
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown error";
  }
}

DioException::DioException(DioExceptionType type, DioRequestOptions options, std::optional<std::string> message,
                           std::exception_ptr error, std::optional<HttpResponse> response)
    : type_(type),
      options_(std::move(options)),
      message_(std::move(message)),
      error_(std::move(error)),
      response_(std::move(response)) {
  // For example, kind badResponse with message "HTTP status 404" gives "DioException
  // [badResponse]: HTTP status 404"; an inner error adds a line "Error: <its text>".
  text_ = "DioException [" + std::string(dioExceptionTypeName(type_)) + "]: " + message_.value_or("null");
  if (error_) text_ += "\nError: " + errorText(error_);
}

HttpResponse responseFromReply(QNetworkReply& reply) {
  HttpResponse response;
  // A reply without a status attribute gets statusCode 0 through toInt.
  response.statusCode = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  response.statusMessage = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
  response.realUri = reply.url();
  for (const auto& [name, value] : reply.rawHeaderPairs()) {
    // Header names are lowercased so lookups ignore case, and repeated names append to one list.
    auto& values = response.headers[name.toLower().toStdString()];
    // Qt joins repeated headers; Set-Cookie with line breaks, the others with ", ".
    if (name.compare("set-cookie", Qt::CaseInsensitive) == 0) {
      for (const QByteArray& part : value.split('\n')) values.push_back(part.toStdString());
    } else {
      values.push_back(value.toStdString());
    }
  }
  return response;
}

namespace {

std::string codeName(QNetworkReply::NetworkError code) {
  const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
  // Gives the enum key followed by its integer value in parentheses, or "NetworkError" when the
  // value has no key.
  return std::string(key ? key : "NetworkError") + " (" + std::to_string(static_cast<int>(code)) + ")";
}

// Builds "O=<organization>, CN=<common name>" from the issuer and skips empty fields; several
// values of one field are joined by spaces.
std::string issuerOf(const QSslCertificate& certificate) {
  std::string issuer;
  auto add = [&](const char* label, QSslCertificate::SubjectInfo info) {
    const QStringList values = certificate.issuerInfo(info);
    if (values.isEmpty()) return;
    if (!issuer.empty()) issuer += ", ";
    issuer += label;
    issuer += values.join(" ").toStdString();
  };
  add("O=", QSslCertificate::Organization);
  add("CN=", QSslCertificate::CommonName);
  return issuer;
}

// Null when Qt reported no SSL errors. Otherwise the error strings are joined by "; ", followed by
// the issuer of the first error that carries a certificate.
std::optional<std::string> tlsDetails(const QList<QSslError>& sslErrors) {
  if (sslErrors.isEmpty()) return std::nullopt;
  std::string text;
  std::string issuer;
  for (const QSslError& error : sslErrors) {
    if (!text.empty()) text += "; ";
    text += error.errorString().toStdString();
    if (issuer.empty() && !error.certificate().isNull()) issuer = issuerOf(error.certificate());
  }
  if (!issuer.empty()) text += " [issuer: " + issuer + "]";
  return text;
}

}  // namespace

DioException dioExceptionFromReply(QNetworkReply& reply, const DioRequestOptions& options,
                                   const QList<QSslError>& sslErrors) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A valid HTTP status outside 200..299, 3xx included, takes precedence over the Qt error code
  // and carries the full response and body.
  if (status.isValid()) {
    const int code = status.toInt();
    if (code < 200 || code > 299) {
      HttpResponse response = responseFromReply(reply);
      response.data = reply.readAll();
      std::string message = "HTTP status " + std::to_string(code);
      if (!response.statusMessage.empty()) message += " " + response.statusMessage;
      return DioException(DioExceptionType::badResponse, options, message, nullptr, std::move(response));
    }
  }
  // Reached with no status or with a 2xx status; the message is Qt's error string.
  const QNetworkReply::NetworkError code = reply.error();
  const NetworkErrorKinds kinds = networkErrorKinds(code);
  const std::string message = reply.errorString().toStdString();
  std::exception_ptr inner;
  // The cause chooses the inner error. TLS handshakes keep the SSL details, socket-level causes
  // get the code name as the third argument, protocol causes get an HttpProtocolError, other gets
  // a plain NetworkError, and none gets no inner error.
  switch (kinds.cause) {
    case NetworkCause::none: break;
    case NetworkCause::tlsHandshake:
      inner = std::make_exception_ptr(TlsHandshakeError(code, message, tlsDetails(sslErrors)));
      break;
    case NetworkCause::hostLookup:
    case NetworkCause::connectionRefused:
    case NetworkCause::networkUnreachable:
    case NetworkCause::connectionClosed:
    case NetworkCause::timedOut: inner = std::make_exception_ptr(SocketError(code, message, codeName(code))); break;
    case NetworkCause::protocol: inner = std::make_exception_ptr(HttpProtocolError(code, message)); break;
    case NetworkCause::other: inner = std::make_exception_ptr(NetworkError(code, message)); break;
  }
  // This path attaches no HttpResponse.
  return DioException(kinds.type, options, message, inner);
}

}  // namespace vexmora::http
