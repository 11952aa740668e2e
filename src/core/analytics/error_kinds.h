#pragma once
// Kinds of errors that crash reporting must recognise. Lower layers derive their exceptions
// from these bases (the HTTP client's errors from HttpClientException, and so on), so the
// send filter can drop them without knowing the layers above it.
//
// Log records carry an error's text only; every base here therefore starts its what() with
// its own name ("SocketException: ..."), the form the filter recognises in a record.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexmora {

// Exceptions of the HTTP client stack the service and general HTTP clients are built on.
class HttpClientException : public std::runtime_error {
 public:
  explicit HttpClientException(const std::string& message) : std::runtime_error("HttpClientException: " + message) {}
};

// Socket-level failures: connection refused, host lookup failed and the like.
class SocketException : public std::runtime_error {
 public:
  explicit SocketException(const std::string& message) : std::runtime_error("SocketException: " + message) {}
};

// Failures of the HTTP protocol layer itself (malformed answers, closed streams).
class HttpException : public std::runtime_error {
 public:
  explicit HttpException(const std::string& message) : std::runtime_error("HttpException: " + message) {}
};

class TlsHandshakeException : public std::runtime_error {
 public:
  explicit TlsHandshakeException(const std::string& message) : std::runtime_error("HandshakeException: " + message) {}
};

// Marker of a failure the app anticipates (a failure-union case); never reported.
class ExpectedFailure {
 public:
  virtual ~ExpectedFailure() = default;
};

// Marker of a failure-union case that wraps an unexpected error; judged by what it wraps.
class UnexpectedFailure {
 public:
  virtual ~UnexpectedFailure() = default;
  virtual std::exception_ptr wrappedError() const = 0;
  // The wrapped error's text, for wrappers that only hold text (a log failure).
  virtual std::optional<std::string> wrappedErrorText() const { return std::nullopt; }
};

// An exception that carries a failure-union value: thrown where a failure becomes an error.
template <typename Failure>
class FailureException : public std::runtime_error, public Failure {
 public:
  FailureException(Failure failure, const std::string& text) : std::runtime_error(text), Failure(std::move(failure)) {}
};

// The text form of an error object, as a log record would carry it.
std::string errorText(const std::exception_ptr& error);
// The type name of an error object, demangled ("std::runtime_error").
std::string errorTypeName(const std::exception_ptr& error);

}  // namespace vexmora
