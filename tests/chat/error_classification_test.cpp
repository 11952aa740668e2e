// How chat failures are classified, worded for the user, stored and reported.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <boost/json.hpp>

#include "core/http_client/dio_exception.h"
#include "core/localization/table_source.h"
#include "features/ai_chat/data/relay_bearer.h"
#include "features/ai_chat/util/chat_error_classification.h"
#include "gen/translation_keys.h"
#include "relay_fixture.h"

namespace vexmora::ai_chat::test {
namespace {

using http::DioExceptionType;

// Wraps a bare std::runtime_error, so the classifiers see text only, with no status, response body
// or request path. Rows built with it show what the wording alone triggers.
std::exception_ptr plain(const std::string& text) { return std::make_exception_ptr(std::runtime_error(text)); }

std::exception_ptr withCause(std::exception_ptr cause, std::string path, std::string message = "failed") {
  return std::make_exception_ptr(http::DioException(DioExceptionType::connectionError,
                                                    {"POST", QUrl(QString::fromStdString("http://relay" + path))},
                                                    message, std::move(cause)));
}

// The function-local static source is built once per test binary. Each call wraps its English
// table in a new Translations, so expected user texts come from the same table formatAiChatError
// reads.
std::shared_ptr<const Translations> english() {
  static TextTableSource source;
  return Translations::create(AppLocale::en, source.load(AppLocale::en));
}

TEST(RelayErrorMessage, FromTextsAndObjects) {
  const std::pair<QString, std::optional<QString>> texts[] = {
      {R"(HTTP 400: {"error":{"message":" bad request "}})", "bad request"},
      {"http 429  :  slow down", "slow down"},
      {"HTTP 400: ", std::nullopt},
      {"   ", std::nullopt},
      {R"({"message":"own message","error":{"message":""}})", "own message"},
      {R"({"error":"text only"})", std::nullopt},
      {R"([{"message":"in a list"}])", std::nullopt},
      {"{not json", std::nullopt},
      {QString(1300, 'a'), QString(1200, 'a') + "…"},
      {QString(1200, 'a'), QString(1200, 'a')},
  };
  for (const auto& [text, message] : texts) {
    // Only the first 60 characters go into the trace, so the 1200 and 1300 character rows do not
    // flood the failure output.
    SCOPED_TRACE(text.left(60).toStdString());
    EXPECT_EQ(tryParseNewApiRelayErrorMessage(text), message);
  }
  // The JSON overload gives nothing for null and for a number, and returns error.message for an
  // object. The body overload gives nothing for an empty body.
  EXPECT_EQ(tryParseNewApiRelayErrorMessage(boost::json::value(nullptr)), std::nullopt);
  EXPECT_EQ(tryParseNewApiRelayErrorMessage(boost::json::value(5)), std::nullopt);
  EXPECT_EQ(tryParseNewApiRelayErrorMessage(boost::json::parse(R"({"error":{"message":"m"}})")), "m");
  EXPECT_EQ(tryParseNewApiRelayErrorMessageFromBody(""), std::nullopt);
}

// Expected result of each classifier for one row. Every flag defaults to false, so a row names
// through designated initializers only the flags it expects to be true.
struct Expect {
  bool quota = false;
  bool paused = false;
  bool cloudOff = false;
  bool noChannel = false;
  bool price = false;
  bool decrypt = false;
  bool terminal = false;
  bool aborted = false;
};

// One table row: the failure, the stream hint text that the price and terminal classifiers read
// alongside it, the expected flags and the expected persisted error kind.
struct Case {
  const char* name;
  std::exception_ptr failure;
  RelayStreamHint hint;
  Expect expect;
  std::optional<QString> kind;
};

TEST(ChatErrorClassification, Table) {
  const std::string cloudBody = R"({"message":"Cloud Forwarding Is Disabled By User"})";
  const std::string pausedBody = R"({"success":false,"message":"Model API invocation is currently disabled by administrator"})";
  // Notable rows. The cloud-forwarding wording counts only with 403; the same body under 400
  // matches nothing. Paused wording is also found in error.message and in plain text naming 403.
  // When paused and quota both match, the persisted kind is model_api_paused. model_not_found
  // means no channel alone under 503, but under 500 only with the "no available channel" wording.
  // An empty failure plus a hint naming model_price_error counts as price-not-configured and
  // terminal.
  const Case cases[] = {
      {"cloud forwarding off, 403", dioError(403, cloudBody), {}, {.cloudOff = true, .terminal = true},
       "cloud_forwarding_disabled"},
      {"cloud forwarding words, 400", dioError(400, cloudBody), {}, {}, std::nullopt},
      {"paused by the switch", dioError(403, pausedBody), {}, {.paused = true, .terminal = true}, "model_api_paused"},
      {"paused words in error.message, 403",
       dioError(403, R"({"error":{"message":"model API invocation is currently disabled"}})"), {},
       {.paused = true, .terminal = true}, "model_api_paused"},
      {"paused words without status", plain("PermissionDeniedException: HTTP 403 forbidden"), {},
       {.paused = true, .terminal = true}, "model_api_paused"},
      {"paused and out of quota",
       dioError(403, R"({"message":"model api invocation is currently disabled by administrator; insufficient quota"})"),
       {}, {.quota = true, .paused = true, .terminal = true}, "model_api_paused"},
      {"quota code in capitals", dioError(402, R"({"error":{"code":"INSUFFICIENT_USER_QUOTA","message":"x"}})"), {},
       {.quota = true, .terminal = true}, "insufficient_user_quota"},
      {"quota in Chinese", plain("用户额度不足, 剩余额度: 0"), {}, {.quota = true, .terminal = true},
       "insufficient_user_quota"},
      {"no channel, 503 without the wording", dioError(503, "", "model_not_found"), {}, {.noChannel = true},
       std::nullopt},
      {"model_not_found alone, 500", dioError(500, "", "model_not_found"), {}, {}, std::nullopt},
      {"model_not_found with the wording, 500", dioError(500, "", "model_not_found: no available channel"), {},
       {.noChannel = true}, std::nullopt},
      {"no channel code and message",
       dioError(404, R"({"error":{"code":"model_not_found","message":"No available channel under group default"}})"),
       {}, {.noChannel = true}, std::nullopt},
      {"price not configured through the hint", plain(""),
       QString(R"(HTTP 500: {"error":{"message":"model_price_error: ratio or price not set"}})"),
       {.price = true, .terminal = true}, std::nullopt},
      {"stored secret not decryptable",
       dioError(400, R"x({"message":"stored credential secret could not be decrypted (credential id=12)"})x"), {},
       {.decrypt = true}, std::nullopt},
      {"cancelled anywhere", dioError(0, "", "cancelled", "/api/user/self", DioExceptionType::cancel), {},
       {.aborted = true}, std::nullopt},
      {"peer closed on a relay path",
       withCause(std::make_exception_ptr(http::SocketError(QNetworkReply::RemoteHostClosedError, "Connection closed")),
                 "/v1/chat/completions"),
       {}, {.aborted = true}, std::nullopt},
      {"reset words on a relay path", withCause(nullptr, "/v1/videos/abc", "Connection reset by peer"), {},
       {.aborted = true}, std::nullopt},
      {"protocol words on a relay path",
       withCause(std::make_exception_ptr(http::HttpProtocolError(QNetworkReply::ProtocolFailure,
                                                                 "Connection closed before full header was received")),
                 "/pg/images/generations"),
       {}, {.aborted = true}, std::nullopt},
      {"reset outside the relay paths",
       withCause(std::make_exception_ptr(http::SocketError(QNetworkReply::RemoteHostClosedError, "Connection reset")),
                 "/api/status", "Connection reset by peer"),
       {}, {}, std::nullopt},
      {"reset of a plain exception", plain("connection reset by peer"), {}, {}, std::nullopt},
      {"nothing special", dioError(500, R"({"error":{"message":"upstream exploded"}})"), {}, {}, std::nullopt},
      {"no failure", nullptr, {}, {}, std::nullopt},
  };
  // Every classifier runs on every row, so each row also asserts that the classifiers it does not
  // name stay false. The null row expects false everywhere.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isInsufficientUserQuotaError(c.failure), c.expect.quota);
    EXPECT_EQ(isModelApiPausedByUserSetting(c.failure), c.expect.paused);
    EXPECT_EQ(isCloudForwardingDisabledByUserSetting(c.failure), c.expect.cloudOff);
    EXPECT_EQ(isNoAvailableChannelForModelError(c.failure), c.expect.noChannel);
    EXPECT_EQ(isModelPriceNotConfiguredError(c.failure, c.hint), c.expect.price);
    EXPECT_EQ(isByokStoredSecretDecryptFailedError(c.failure), c.expect.decrypt);
    EXPECT_EQ(isRelayCompletionsTerminalClientError(c.failure, c.hint), c.expect.terminal);
    EXPECT_EQ(isPlaygroundChatRequestAbortedByClient(c.failure), c.expect.aborted);
    // In these rows a persisted kind appears only for cloud-forwarding, paused and quota failures.
    // No-channel, price, decrypt and abort rows persist none.
    EXPECT_EQ(resolveAiChatPersistedErrorKind(c.failure), c.kind);
    // The turn builder always gives an assistant error turn carrying the shown text. Its three
    // flags mirror the paused, cloud-off and quota classifiers, even for a null failure.
    const ChatTurn turn = buildAssistantErrorChatTurn(c.failure, "shown");
    EXPECT_TRUE(turn.isError);
    EXPECT_FALSE(turn.isUser);
    EXPECT_EQ(turn.text, "shown");
    EXPECT_EQ(turn.isModelApiPausedError, c.expect.paused);
    EXPECT_EQ(turn.isCloudForwardingDisabledByUserError, c.expect.cloudOff);
    EXPECT_EQ(turn.isInsufficientQuotaError, c.expect.quota);
  }
}

TEST(ChatErrorClassification, DiagnosticText) {
  // The relay message in the response body wins over the hint, so "from body" is returned, not
  // "hint".
  EXPECT_EQ(flattenAiChatErrorDiagnosticText(dioError(500, R"({"error":{"message":"from body"}})"), "HTTP 500: hint"),
            "from body");
  // With an empty failure text, the hint's text after its "HTTP 502:" prefix is used.
  EXPECT_EQ(flattenAiChatErrorDiagnosticText(plain(""), "HTTP 502: from hint"), "from hint");
  EXPECT_EQ(flattenAiChatErrorDiagnosticText(plain("HTTP 404: no such page")), "no such page");
  // JSON with no message field is returned unchanged rather than emptied.
  EXPECT_EQ(flattenAiChatErrorDiagnosticText(plain(R"({"code":7})")), R"({"code":7})");
}

// Every user text starts with the localized "Request failed: " prefix. Paused, quota and receive
// time-out failures get their own localized sentence, and the no-channel row expects a fixed
// English sentence. A price message is passed through unchanged. Otherwise the body's relay
// message is used, then the hint's message, then the failure's own text.
TEST(ChatErrorClassification, UserTexts) {
  const auto en = english();
  struct Text {
    const char* name;
    std::exception_ptr failure;
    RelayStreamHint hint;
    QString shown;
  };
  const Text cases[] = {
      {"no channel", dioError(503, "", "model_not_found"), {},
       "Request failed: No channel is available for the current model in the default group. Switch models or "
       "configure a channel on the server."},
      {"price message", dioError(500, R"({"error":{"message":"倍率或价格未配置 for gpt-x"}})"), {},
       "Request failed: 倍率或价格未配置 for gpt-x"},
      {"paused", dioError(403, R"({"message":"Model API invocation is currently disabled by administrator"})"), {},
       "Request failed: " + en->text(tr::pages::aiChat::errorDetailModelApiPaused)},
      {"quota", dioError(402, R"({"error":{"code":"insufficient_user_quota","message":"x"}})"), {},
       "Request failed: " + en->text(tr::pages::aiChat::insufficientQuotaHintSubtitle)},
      {"receive time-out",
       std::make_exception_ptr(http::DioException(DioExceptionType::receiveTimeout,
                                                  {"POST", QUrl("http://relay/v1/images/generations")}, "slow")),
       {}, "Request failed: " + en->text(tr::pages::aiChat::errorDetailReceiveTimeout)},
      {"relay message of the body", dioError(500, R"({"error":{"message":"upstream exploded"}})"), {},
       "Request failed: upstream exploded"},
      {"the hint's plain message", plain(""), QString("HTTP 500: the relay is down"),
       "Request failed: the relay is down"},
      {"the failure's own text", plain("{}"), {}, "Request failed: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Formatted with the English table, so the literals above hold only for that locale.
    EXPECT_EQ(formatAiChatError(*en, c.failure, c.hint), c.shown);
  }
  // Pins the prefix, which the literal expectations above spell out by hand.
  EXPECT_EQ(en->text(tr::pages::aiChat::errorPrefix), "Request failed: ");
}

// Decides whether a failure may be offered as a bug report. In this table that holds just for an
// empty text and for JSON without a message or HTTP status. A plain message, a hint message, an
// HTTP or network error, the missing bearer and a null failure are not reportable.
TEST(ChatErrorClassification, CrashReportGate) {
  struct Gate {
    const char* name;
    std::exception_ptr failure;
    RelayStreamHint hint;
    bool report;
  };
  const Gate cases[] = {
      {"an empty text", plain(""), {}, true},
      {"JSON without a message", plain(R"({"code":7})"), {}, true},
      {"JSON naming an HTTP status", plain(R"({"detail":"HTTP 502"})"), {}, false},
      {"a plain message", plain("boom"), {}, false},
      {"a hint with a message", plain(""), QString("stream broke"), false},
      {"an HTTP client error", dioError(500, "{}"), {}, false},
      {"a network error", std::make_exception_ptr(http::SocketError(QNetworkReply::HostNotFoundError, "x")), {}, false},
      {"the missing bearer", std::make_exception_ptr(RelayBearerMissingException()), {}, false},
      {"no failure", nullptr, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanReportAiChatBug(c.failure, c.hint), c.report);
  }
  // A lost login is no bug: JSON text that would pass every other rule.
  EXPECT_TRUE(CanReportAiChatBug(plain(R"({"detail":"expired"})")));
  // Same JSON shape as the line above; only the detail word differs, and "unauthorized" is enough
  // to block the report.
  EXPECT_FALSE(CanReportAiChatBug(plain(R"({"detail":"unauthorized"})")));
}

// In these rows the pick is the first non-blank id other than the failed one, returned untrimmed
// (" deepseek "). A list holding only the failed id, or an empty list, gives nothing.
TEST(ChatErrorClassification, FallbackModel) {
  struct Pick {
    QStringList ids;
    QString failed;
    std::optional<QString> pick;
  };
  const Pick cases[] = {
      {{"gpt-4o", "gpt-4o-mini"}, "gpt-4o-mini", "gpt-4o"},
      {{"gpt-4o-mini"}, "gpt-4o-mini", std::nullopt},
      {{}, "x", std::nullopt},
      {{"claude", "gpt-3.5-turbo"}, "claude", "gpt-3.5-turbo"},
      {{"  ", "claude", " deepseek "}, "claude", " deepseek "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.join(",").toStdString());
    EXPECT_EQ(pickFallbackChatModel(c.ids, c.failed), c.pick);
  }
}

TEST(ChatErrorClassification, DecryptFailureRemedy) {
  // The message uses capitals and spaces around "=", so the id parser has to match
  // case-insensitively and skip that spacing.
  const auto failure = [](const char* id) {
    return dioError(400, std::string(R"x({"message":"Stored credential secret could not be decrypted (Credential ID = )x") +
                             id + R"x()"})x");
  };
  // The number after "credential id" is returned as an integer. Text with no number there, as on
  // the next line, gives nothing.
  EXPECT_EQ(tryParseCredentialIdFromDecryptFailure(failure("12")), 12);
  EXPECT_EQ(tryParseCredentialIdFromDecryptFailure(plain("could not be decrypted (credential id unknown)")),
            std::nullopt);

  struct Remedy {
    const char* name;
    std::exception_ptr failure;
    bool allow;
    bool viewGone;
    std::optional<qint64> offered;
  };
  const Remedy cases[] = {
      {"offered", failure("12"), true, false, 12},
      {"not allowed", failure("12"), false, false, std::nullopt},
      {"id 0", failure("0"), true, false, std::nullopt},
      {"no id", plain("stored credential secret could not be decrypted"), true, false, std::nullopt},
      {"view gone", failure("12"), true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh QObject per row stands in for the view that the remedy is scheduled against.
    auto view = std::make_unique<QObject>();
    std::optional<qint64> offered;
    // The callback records the credential id it is offered. It must not run during this call, as
    // the next line checks.
    scheduleByokDecryptFailureRemediationIfNeeded(view.get(), c.failure, c.allow,
                                                  [&offered](qint64 id) { offered = id; });
    EXPECT_EQ(offered, std::nullopt) << "runs only after the current turn";
    // Destroying the view before the event loop turns proves the deferred remedy is tied to the
    // view's lifetime: the "view gone" row expects no offer.
    if (c.viewGone) view.reset();
    QEventLoop loop;
    // A 20 ms local event loop lets the deferred call run. The remedy is offered only when it is
    // allowed, the id is non-zero and the view is still alive.
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(offered, c.offered);
  }
}

}  // namespace
}  // namespace vexmora::ai_chat::test
