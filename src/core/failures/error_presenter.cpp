/*
 * Turns errors into ErrorPairs whose headline comes from the text lookup, with an English
 * fallback. The exception_ptr overloads rethrow the error to reach a std::exception and hand it to
 * the object overload. That overload unwraps UnexpectedFailure, lets a Failure present itself,
 * maps a DioException by kind and gives anything else a generic pair. presentShortError keeps only
 * the headline, while presentError puts headline and details into the body under the caller's
 * title.
 */
#include "core/failures/error_presenter.h"

namespace vexmora {

using http::DioException;
using http::DioExceptionType;

ErrorPair DioExceptionPresenter::present(const DioException& exception, const TextLookup& t) {
  switch (exception.type()) {
    case DioExceptionType::connectionTimeout:
    case DioExceptionType::sendTimeout:
    case DioExceptionType::receiveTimeout:
      // Timeouts carry no message, so presentError shows only the headline for them.
      return {lookupText(t, "errors.connection.timeout", "Connection timeout"), std::nullopt};
    case DioExceptionType::badCertificate:
      return {lookupText(t, "errors.connection.badCertificate", "Bad certificate"), exception.message()};
    case DioExceptionType::badResponse:
      return {lookupText(t, "errors.connection.badResponse", "Bad response"), exception.message()};
    case DioExceptionType::connectionError:
      return {lookupText(t, "errors.connection.connectionError", "Connection error"), exception.message()};
    case DioExceptionType::cancel:
    // Cancel and unknown leave the switch and get the shared unexpected-connection pair below.
    case DioExceptionType::unknown: break;
  }
  return {lookupText(t, "errors.connection.unexpected", "Unexpected connection error"), exception.message()};
}

ErrorPair ErrorPresenter::errorToPair(const TextLookup& t, const std::exception& error) {
  if (auto* unexpected = dynamic_cast<const UnexpectedFailure*>(&error)) {
    // Unwrapping recurses through the exception_ptr overload, so nested UnexpectedFailures unwrap
    // in turn. One whose inner error is null falls through and, if it is also a Failure, presents
    // itself.
    if (std::exception_ptr inner = unexpected->error()) return errorToPair(t, inner);
  }
  if (auto* failure = dynamic_cast<const Failure*>(&error)) return failure->present(t);
  if (auto* dio = dynamic_cast<const DioException*>(&error)) return DioExceptionPresenter::present(*dio, t);
  return {lookupText(t, "errors.unexpected", "Unexpected error"), std::string(error.what())};
}

ErrorPair ErrorPresenter::errorToPair(const TextLookup& t, const std::exception_ptr& error) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return errorToPair(t, e);
    } catch (...) {
    }
  }
  // Reached for a null pointer, whose errorText is "null", or for a thrown value that is not a
  // std::exception, such as a string.
  return {lookupText(t, "errors.unexpected", "Unexpected error"), http::errorText(error)};
}

std::string ErrorPresenter::presentShortError(const TextLookup& t, const std::exception& error) {
  return errorToPair(t, error).type;
}

std::string ErrorPresenter::presentShortError(const TextLookup& t, const std::exception_ptr& error) {
  return errorToPair(t, error).type;
}

namespace {
ErrorPair alertOf(const ErrorPair& pair, const std::string& title) {
  std::string body = pair.type;
  // For example, type "Bad response" with message "HTTP status 404" gives the body "Bad
  // response\nHTTP status 404".
  if (pair.message) body += "\n" + *pair.message;
  return {title, std::move(body)};
}
}  // namespace

ErrorPair ErrorPresenter::presentError(const TextLookup& t, const std::exception& error, const std::string& title) {
  return alertOf(errorToPair(t, error), title);
}

ErrorPair ErrorPresenter::presentError(const TextLookup& t, const std::exception_ptr& error, const std::string& title) {
  return alertOf(errorToPair(t, error), title);
}

}  // namespace vexmora
