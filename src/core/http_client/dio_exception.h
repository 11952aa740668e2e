#pragma once
// The error model of every HTTP client in the app (general client here; the service client,
// the gateway's upstream client and the chat client build on the same types).
//
//   DioException            what a failed request raises: kind(), message(), error() (the inner
//                           cause, may be null), requestOptions() (method, URI without user-info)
//                           and, for DioExceptionType::badResponse, response() with the status.
//   NetworkError            the inner cause made from a QNetworkReply::NetworkError code; its
//                           subclasses SocketError, TlsHandshakeError and HttpProtocolError tell
//                           crash reporting and the diagnostics what the runtime failed at.
//   FormatError             inner cause of an answer that could not be decoded (never retried).
//   networkErrorKinds(code) THE table from Qt's error codes to (DioExceptionType, NetworkCause).
//                           Qt gives codes, not texts, so every classifier reads the cause from
//                           here instead of matching the runtime's words.
//   dioExceptionFromReply   builds the exception of a finished, failed reply with that table.
#include <QByteArray>
#include <QNetworkReply>
#include <QSslError>
#include <QUrl>

#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexmora::http {

enum class DioExceptionType {
  connectionTimeout,
  sendTimeout,
  receiveTimeout,
  badCertificate,
  badResponse,
  cancel,
  connectionError,
  unknown,
};

// "connectionTimeout", "badResponse", ...: the names the diagnostic texts use.
std::string_view dioExceptionTypeName(DioExceptionType type);

// What the network layer failed at, independent of the runtime's wording.
enum class NetworkCause {
  none,                // no transport failure (an HTTP answer, a cancellation)
  hostLookup,          // the name did not resolve
  connectionRefused,   // nobody listens on the port
  networkUnreachable,  // no route / offline / interface gone
  connectionClosed,    // the peer closed before answering
  timedOut,            // the socket layer gave up waiting
  tlsHandshake,        // TLS handshake or certificate verification failed
  protocol,            // malformed HTTP, redirect trouble, unsupported scheme
  other,
};

struct NetworkErrorKinds {
  DioExceptionType type = DioExceptionType::unknown;
  NetworkCause cause = NetworkCause::other;
  bool operator==(const NetworkErrorKinds&) const = default;
};

NetworkErrorKinds networkErrorKinds(QNetworkReply::NetworkError code);

// The runtime error under a DioException. what() is the text form: Qt's error text and, when
// there is one, " (OS Error: <osError>)".
class NetworkError : public std::runtime_error {
 public:
  NetworkError(QNetworkReply::NetworkError code, const std::string& message,
               std::optional<std::string> osError = std::nullopt);
  QNetworkReply::NetworkError code() const { return code_; }
  NetworkCause cause() const { return networkErrorKinds(code_).cause; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& osError() const { return osError_; }
  virtual std::string_view typeName() const { return "NetworkError"; }

 private:
  QNetworkReply::NetworkError code_;
  std::string message_;
  std::optional<std::string> osError_;
};

class SocketError : public NetworkError {
 public:
  using NetworkError::NetworkError;
  std::string_view typeName() const override { return "SocketError"; }
};

// osError lists the certificate problems the verification reported and the peer's issuer.
class TlsHandshakeError : public NetworkError {
 public:
  using NetworkError::NetworkError;
  std::string_view typeName() const override { return "TlsHandshakeError"; }
};

class HttpProtocolError : public NetworkError {
 public:
  using NetworkError::NetworkError;
  std::string_view typeName() const override { return "HttpProtocolError"; }
};

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runtime type name of any error for diagnostics ("SocketError", "FormatError", demangled
// names of other exceptions).
std::string errorTypeName(const std::exception& error);
// Text form of an inner error; "null" for none.
std::string errorText(const std::exception_ptr& error);

struct DioRequestOptions {
  std::string method;
  QUrl uri;  // as requested, user-info removed
};

struct HttpResponse {
  int statusCode = 0;
  std::string statusMessage;
  QByteArray data;  // empty for downloads (the body went to the file)
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  QUrl realUri;  // after redirects
  QString text() const { return QString::fromUtf8(data); }
};

class DioException : public std::exception {
 public:
  DioException(DioExceptionType type, DioRequestOptions options, std::optional<std::string> message = std::nullopt,
               std::exception_ptr error = nullptr, std::optional<HttpResponse> response = std::nullopt);

  DioExceptionType type() const { return type_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::exception_ptr& error() const { return error_; }
  const DioRequestOptions& requestOptions() const { return options_; }
  const std::optional<HttpResponse>& response() const { return response_; }
  // "DioException [<kind>]: <message>" and, with an inner error, "\nError: <its text>".
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  DioExceptionType type_;
  DioRequestOptions options_;
  std::optional<std::string> message_;
  std::exception_ptr error_;
  std::optional<HttpResponse> response_;
  std::string text_;
};

// The exception for a finished reply that failed at the transport level or with a status
// outside 2xx. Time-outs and cancellations are decided by the caller that aborted the reply.
DioException dioExceptionFromReply(QNetworkReply& reply, const DioRequestOptions& options,
                                   const QList<QSslError>& sslErrors = {});

HttpResponse responseFromReply(QNetworkReply& reply);

}  // namespace vexmora::http
