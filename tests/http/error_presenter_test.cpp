#include "core/failures/error_presenter.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace vexmora {
namespace {

using http::DioException;
using http::DioExceptionType;

// Failures shaped like the features' unions.
struct TestUnexpectedFailure : Failure, UnexpectedFailure {
  explicit TestUnexpectedFailure(std::exception_ptr e) : inner(std::move(e)) {}
  std::exception_ptr inner;
  std::exception_ptr error() const override { return inner; }
  std::optional<std::string> stackTrace() const override { return std::nullopt; }
  ErrorPair present(const TextLookup& t) const override {
    return {lookupText(t, "failure.unexpected", "Unexpected failure"), std::nullopt};
  }
  const char* what() const noexcept override { return "TestFailure.unexpected"; }
};

struct TestInvalidConfigFailure : Failure, ExpectedFailure {
  ErrorPair present(const TextLookup& t) const override {
    return {lookupText(t, "failure.invalidConfig", "Invalid config"), "missing outbounds"};
  }
  const char* what() const noexcept override { return "TestFailure.invalidConfig"; }
};

DioException dio(DioExceptionType type, std::optional<std::string> message = std::nullopt) {
  return DioException(type, {"GET", QUrl("https://example.test/")}, std::move(message));
}

template <typename E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

struct PairCase {
  const char* name;
  std::function<std::exception_ptr()> error;
  ErrorPair expected;
};

class ErrorToPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(ErrorToPairTest, English) {
  EXPECT_EQ(ErrorPresenter::errorToPair({}, GetParam().error()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorToPairTest,
    ::testing::Values(
        PairCase{"plainException", [] { return ptr(std::runtime_error("disk full")); },
                 {"Unexpected error", "disk full"}},
        PairCase{"nonStandardThrow", [] { return ptr(std::string("raw text")); }, {"Unexpected error", "raw text"}},
        PairCase{"nothing", [] { return std::exception_ptr(); }, {"Unexpected error", "null"}},
        PairCase{"unexpectedWrappingTimeout",
                 [] { return ptr(TestUnexpectedFailure(ptr(dio(DioExceptionType::receiveTimeout, "slow")))); },
                 {"Connection timeout", std::nullopt}},
        PairCase{"nestedUnexpectedToPlain",
                 [] {
                   return ptr(TestUnexpectedFailure(ptr(TestUnexpectedFailure(ptr(std::runtime_error("deep"))))));
                 },
                 {"Unexpected error", "deep"}},
        PairCase{"nestedUnexpectedToExpected",
                 [] { return ptr(TestUnexpectedFailure(ptr(TestInvalidConfigFailure()))); },
                 {"Invalid config", "missing outbounds"}},
        PairCase{"unexpectedWithoutInner", [] { return ptr(TestUnexpectedFailure(nullptr)); },
                 {"Unexpected failure", std::nullopt}},
        PairCase{"connectionTimeout", [] { return ptr(dio(DioExceptionType::connectionTimeout, "t")); },
                 {"Connection timeout", std::nullopt}},
        PairCase{"sendTimeout", [] { return ptr(dio(DioExceptionType::sendTimeout, "t")); },
                 {"Connection timeout", std::nullopt}},
        PairCase{"badCertificate", [] { return ptr(dio(DioExceptionType::badCertificate, "untrusted")); },
                 {"Bad certificate", "untrusted"}},
        PairCase{"badResponse", [] { return ptr(dio(DioExceptionType::badResponse, "HTTP status 502")); },
                 {"Bad response", "HTTP status 502"}},
        PairCase{"badResponseWithoutMessage", [] { return ptr(dio(DioExceptionType::badResponse)); },
                 {"Bad response", std::nullopt}},
        PairCase{"connectionError", [] { return ptr(dio(DioExceptionType::connectionError, "refused")); },
                 {"Connection error", "refused"}},
        PairCase{"cancel", [] { return ptr(dio(DioExceptionType::cancel, "cancelled")); },
                 {"Unexpected connection error", "cancelled"}},
        PairCase{"unknown", [] { return ptr(dio(DioExceptionType::unknown)); },
                 {"Unexpected connection error", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorPresenter, ExceptionObjectAndPointerAgree) {
  const TestUnexpectedFailure failure(ptr(dio(DioExceptionType::connectionError, "refused")));
  EXPECT_EQ(ErrorPresenter::errorToPair({}, failure), ErrorPresenter::errorToPair({}, ptr(failure)));
  EXPECT_EQ(ErrorPresenter::presentShortError({}, failure), "Connection error");
}

TEST(ErrorPresenter, PresentErrorPutsTheTitleFirst) {
  const auto timeout = ptr(TestUnexpectedFailure(ptr(dio(DioExceptionType::receiveTimeout))));
  EXPECT_EQ(ErrorPresenter::presentError({}, timeout, "Failed to update profile"),
            (ErrorPair{"Failed to update profile", "Connection timeout"}));
  EXPECT_EQ(ErrorPresenter::presentError({}, ptr(dio(DioExceptionType::badResponse, "HTTP status 404")), "Oops"),
            (ErrorPair{"Oops", "Bad response\nHTTP status 404"}));
}

TEST(ErrorPresenter, UsesTheTextTableAndFallsBackToEnglish) {
  const std::map<std::string, std::string, std::less<>> table{{"errors.connection.timeout", "Zeitüberschreitung"},
                                                              {"errors.unexpected", ""}};
  const TextLookup lookup = [&](std::string_view key) -> std::optional<std::string> {
    auto it = table.find(key);
    return it == table.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(ErrorPresenter::presentShortError(lookup, ptr(dio(DioExceptionType::receiveTimeout))),
            "Zeitüberschreitung");
  EXPECT_EQ(ErrorPresenter::presentShortError(lookup, ptr(dio(DioExceptionType::connectionError))),
            "Connection error");
  EXPECT_EQ(ErrorPresenter::presentShortError(lookup, ptr(std::runtime_error("x"))), "Unexpected error");
}

}  // namespace
}  // namespace vexmora
