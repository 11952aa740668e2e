#pragma once
// ErrorPresenter: any error -> ErrorPair for toasts and alerts.
//
//   ErrorPair p = ErrorPresenter::errorToPair(translations, std::current_exception());
//   std::string toast = ErrorPresenter::presentShortError(translations, error);
//   ErrorPair alert = ErrorPresenter::presentError(translations, error, title);
//       // alert.type == title; alert.message == short text [+ "\n" + details]
//
// errorToPair, first rule that applies: an UnexpectedFailure with an inner error is presented
// as that inner error (repeatedly); a Failure presents itself; a DioException goes through
// DioExceptionPresenter; anything else is "errors.unexpected" with the error's text.
// `translations` may be empty: the English texts are used.
#include "core/failures/failure.h"
#include "core/http_client/dio_exception.h"

#include <exception>
#include <string>

namespace vexmora {

class DioExceptionPresenter {
 public:
  // By kind: timeouts -> errors.connection.timeout (no message); badCertificate, badResponse,
  // connectionError -> their own key; cancel and unknown -> errors.connection.unexpected; the
  // exception's message (when it has one) as message.
  static ErrorPair present(const http::DioException& exception, const TextLookup& translations);
};

class ErrorPresenter {
 public:
  static ErrorPair errorToPair(const TextLookup& translations, const std::exception& error);
  // A null pointer is presented as the text "null".
  static ErrorPair errorToPair(const TextLookup& translations, const std::exception_ptr& error);

  static std::string presentShortError(const TextLookup& translations, const std::exception& error);
  static std::string presentShortError(const TextLookup& translations, const std::exception_ptr& error);

  static ErrorPair presentError(const TextLookup& translations, const std::exception& error, const std::string& title);
  static ErrorPair presentError(const TextLookup& translations, const std::exception_ptr& error,
                                const std::string& title);
};

}  // namespace vexmora
