#pragma once
// The failure contract of the features that report errors as failure values.
//
//   struct ProfileUnexpectedFailure : Failure, UnexpectedFailure { ... };   // wraps an error
//   struct ProfileCancelByUserFailure : Failure, ExpectedFailure { ... };   // normal operation
//
// A Failure is an exception (it can be thrown or held as a value) that presents itself as an
// ErrorPair. ExpectedFailure marks failures crash reporting never sends; UnexpectedFailure
// marks the "unexpected" member of a union: crash reporting and ErrorPresenter look at its
// inner error instead (when it has one).
#include "core/failures/text_lookup.h"

#include <exception>
#include <optional>
#include <string>

namespace vexmora {

// `type`: the non-empty headline (a translated text or the caller's title);
// `message`: the error's own details, when there are any.
struct ErrorPair {
  std::string type;
  std::optional<std::string> message;
  bool operator==(const ErrorPair&) const = default;
};

class Failure : public std::exception {
 public:
  virtual ErrorPair present(const TextLookup& translations) const = 0;
};

class ExpectedFailure {
 public:
  virtual ~ExpectedFailure() = default;
};

class UnexpectedFailure {
 public:
  virtual ~UnexpectedFailure() = default;
  // The error that caused the failure; null when none was kept.
  virtual std::exception_ptr error() const = 0;
  virtual std::optional<std::string> stackTrace() const = 0;
};

}  // namespace vexmora
