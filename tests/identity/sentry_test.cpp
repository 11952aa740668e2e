/*
 * Tests the crash-reporting path in two layers. The first layer covers the pure functions: the
 * send filters that judge an exception or a log error text, the before-send hook that blanks user
 * data, and DSN parsing into the envelope endpoint. The second layer is a fixture that starts
 * reporting against a fake HTTP server on loopback and decodes every posted envelope back into
 * event JSON. SetUp and TearDown reset the global SentryAppOptions state and the logger, so each
 * test begins unstarted, and start() must run before a hub exists. sentEvents flushes the hub
 * before it reads the server's requests, so events queued before the call are counted.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <boost/json.hpp>

#include "core/analytics/error_kinds.h"
#include "core/analytics/report.h"
#include "core/analytics/sentry_app_options.h"
#include "core/analytics/sentry_event.h"
#include "core/analytics/sentry_filter.h"
#include "core/json/json_writer.h"
#include "core/logger/logger_controller.h"
#include "identity_fixture.h"
#include "support/fake_http_server.h"

namespace vexmora {
namespace {

// An UnexpectedFailure that hands its inner exception back through wrappedError. The cases nest it
// one and two levels deep to show that the filter judges the wrapped error, not the wrapper.
struct WrappedFailure : UnexpectedFailure, std::runtime_error {
  explicit WrappedFailure(std::exception_ptr inner) : std::runtime_error("LogFailure.unexpected"), inner_(inner) {}
  std::exception_ptr wrappedError() const override { return inner_; }
  std::exception_ptr inner_;
};

// An ExpectedFailure whose message has no network wording. The cases expect it to be dropped on
// its base type alone.
struct OfflineFailure : ExpectedFailure, std::runtime_error {
  OfflineFailure() : std::runtime_error("offline") {}
};

// Builds an exception_ptr from a freshly constructed E, forwarding the constructor arguments. This
// lets the case tables hold many exception types side by side.
template <typename E, typename... Args>
std::exception_ptr make(Args&&... args) {
  return std::make_exception_ptr(E(std::forward<Args>(args)...));
}

TEST(SendFilter, DropsNetworkTlsAndExpectedFailures) {
  // Each pair is an exception and whether canSendEvent may send it. Null, generic errors and a
  // thrown non-exception value pass. HTTP, socket, TLS handshake and expected failures are held
  // back, also when wrapped.
  const std::vector<std::pair<std::exception_ptr, bool>> cases = {
      {nullptr, true},
      {make<std::runtime_error>("format error"), true},
      {make<std::invalid_argument>("bad"), true},
      {std::make_exception_ptr(42), true},
      {make<HttpClientException>("connection error"), false},
      {make<SocketException>("Connection refused"), false},
      {make<HttpException>("Connection closed"), false},
      {make<TlsHandshakeException>("CERTIFICATE_VERIFY_FAILED"), false},
      {make<OfflineFailure>(), false},
      {make<WrappedFailure>(make<SocketException>("refused")), false},
      {make<WrappedFailure>(make<std::runtime_error>("FormatException: x")), true},
      {make<WrappedFailure>(make<WrappedFailure>(make<TlsHandshakeException>("x"))), false},
  };
  // Streaming the index labels a failing expectation with its row.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(canSendEvent(cases[i].first), cases[i].second) << i;
}

TEST(SendFilter, JudgesLogRecordErrorTexts) {
  // The text form is judged by its content. Null passes, and the what() of each network or TLS
  // exception is held back. A LogFailure.unexpected text is held back only when its inner error is
  // a network one, and the socket name in the middle of ordinary words does not count.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"FormatException: unexpected character", true},
      {SocketException("Connection refused").what(), false},
      {HttpClientException("timeout").what(), false},
      {HttpException("closed").what(), false},
      {TlsHandshakeException("bad cert").what(), false},
      {"LogFailure.unexpected(error: SocketException: refused, stackTrace: null)", false},
      {"LogFailure.unexpected(error: FileSystemException: Cannot open, stackTrace: #0 main)", true},
      {"the text SocketException: inside a message", true},
  };
  // value_or gives the null row a printable label.
  for (const auto& [text, expected] : cases) EXPECT_EQ(canSendEventText(text), expected) << text.value_or("null");
}

TEST(SendFilter, BeforeSendBlanksTheUserOrDrops) {
  SentryEvent event;
  event.user = SentryUser{"42", "alice", "alice@example.org", "10.1.2.3"};
  event.tags = {{"k", "v"}};
  event.throwable.exception = make<std::runtime_error>("boom");
  auto sent = sentryBeforeSend(event, {});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent->user, (SentryUser{std::nullopt, std::string(), std::string(), std::string("0.0.0.0")}));
  EXPECT_EQ(sent->tags, event.tags);

  // Switching the throwable to a socket failure makes the hook return nothing, which drops the
  // event.
  event.throwable.exception = make<SocketException>("refused");
  EXPECT_FALSE(sentryBeforeSend(event, {}));
  // This throwable has no exception pointer, only the text of an HTTP client error, so the hook
  // also drops on the text form.
  event.throwable = SentryThrowable{nullptr, std::string(HttpClientException("x").what()), std::nullopt};
  EXPECT_FALSE(sentryBeforeSend(event, {}));
}

TEST(SentryDsn, ParsesAndBuildsTheEnvelopeEndpoint) {
  // The key is the user-info part of the URL. envelopeUrl keeps the scheme, host, port and any
  // path prefix, and inserts api/<project>/envelope/ before the end. For example, /sub/path/12
  // becomes /sub/path/api/12/envelope/.
  const auto dsn = SentryDsn::parse("https://0123456789abcdef0123456789abcdef@o1.ingest.example.org/4507");
  EXPECT_EQ(dsn.publicKey, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(dsn.envelopeUrl(), "https://o1.ingest.example.org/api/4507/envelope/");
  EXPECT_EQ(SentryDsn::parse("http://key@127.0.0.1:9000/sub/path/12").envelopeUrl(),
            "http://127.0.0.1:9000/sub/path/api/12/envelope/");
  // Each bad input throws invalid_argument: text with no scheme, a URL with no key, a scheme other
  // than http or https, an empty project, and a non-numeric project.
  for (const std::string bad : {"not a url", "https://o1.example.org/12", "ftp://k@h/1", "https://k@h/", "https://k@h/abc"})
    EXPECT_THROW(SentryDsn::parse(bad), std::invalid_argument) << bad;
}

// Crash reporting started against a fake Sentry endpoint on loopback.
class SentryReporting : public ::testing::Test {
 protected:
  // The temporary directory holds the log file; if it could not be created, the fixture stops
  // here.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    SentryAppOptions::resetForTesting();
    logging::LoggerController::init((dir.path() + "/app.log").toStdString());
    // Level All lets debug lines reach the printers, so a test can show that they are still kept
    // out of events and breadcrumbs.
    logging::LogRoot::setMinimumLevel(logging::Level::All);
  }
  void TearDown() override {
    // A hub exists only after start, so tests that never start reporting skip the flush.
    if (SentryAppOptions::hub()) test::run(SentryAppOptions::hub()->flush());
    SentryAppOptions::resetForTesting();
    // preInit puts the logger back before init, so the next SetUp can call init again.
    logging::LoggerController::preInit();
  }

  void start(bool withDsn = true) {
    // Project 42 on the loopback server is what sentEvents expects in the request path.
    if (withDsn) SentryAppOptions::setDsn("http://" + key + "@127.0.0.1:" + std::to_string(server.port()) + "/42");
    else SentryAppOptions::setDsn("");
    test::run(SentryAppOptions::startOnLaunch());
  }

  // Every event posted so far, as JSON payloads.
  std::vector<boost::json::object> sentEvents() {
    // Flushing first ensures every envelope queued so far has reached the fake server before its
    // requests are read.
    test::run(SentryAppOptions::hub()->flush());
    std::vector<boost::json::object> out;
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/api/42/envelope/");
      // The auth header must carry the public key from the DSN.
      EXPECT_NE(request.header("x-sentry-auth").find("sentry_key=" + key), std::string::npos);
      EXPECT_EQ(request.header("content-type"), "application/x-sentry-envelope");
      // header line, item line, payload line
      const auto first = request.body.find('\n');
      // An envelope is three newline-separated lines: the envelope header, the item header, and
      // the event payload.
      const auto second = request.body.find('\n', first + 1);
      const auto header = boost::json::parse(request.body.substr(0, first)).as_object();
      const auto item = boost::json::parse(request.body.substr(first + 1, second - first - 1)).as_object();
      std::string payload = request.body.substr(second + 1);
      // A trailing newline is dropped so that the payload size can be compared with the item
      // header's length.
      if (!payload.empty() && payload.back() == '\n') payload.pop_back();
      EXPECT_EQ(item.at("type").as_string(), "event");
      EXPECT_EQ(item.at("length").to_number<std::size_t>(), payload.size());
      auto event = boost::json::parse(payload).as_object();
      // The envelope header's event_id must match the one inside the payload.
      EXPECT_EQ(header.at("event_id"), event.at("event_id"));
      out.push_back(event);
    }
    return out;
  }

  // Serialises through the project's JSON writer, so comparisons against literal strings depend on
  // the key order the writer produces.
  static std::string text(const boost::json::value& v) { return json::write(v); }

  // Envelopes travel on parallel connections, so events are told apart by a tag, not by order.
  static boost::json::object byTag(const std::vector<boost::json::object>& events, const std::string& tag,
                                   const std::string& value) {
    // Returns the first event whose tags hold tag=value. When nothing matches, it records a
    // failure and returns an empty object, so the caller's later at() lookups fail the test as
    // well.
    for (const auto& e : events)
      if (const auto* tags = e.if_contains("tags"))
        if (const auto* v = tags->as_object().if_contains(tag); v && v->as_string() == value) return e;
    ADD_FAILURE() << "no event with " << tag << "=" << value;
    return {};
  }

  QTemporaryDir dir;
  std::string key = "0123456789abcdef0123456789abcdef";
  // Answers every request with 200 and a small JSON body.
  test::FakeHttpServer server{[](const test::FakeRequest&) { return test::FakeResponse::json(200, R"({"id":"x"})"); }};
};

TEST_F(SentryReporting, StartsOnceAndAddsTheLogPrinter) {
  EXPECT_FALSE(SentryAppOptions::started());
  start();
  // The second start must be a no-op. printerNames lists "sentry" once after the "app" printer.
  start();
  EXPECT_TRUE(SentryAppOptions::started());
  EXPECT_TRUE(SentryAppOptions::diagnosticsEnabled());
  EXPECT_EQ(logging::LoggerController::instance()->printerNames(), (std::vector<std::string>{"app", "sentry"}));
  const auto& options = SentryAppOptions::hub()->options();
  // The hub's options as startOnLaunch sets them: blank server name, threads attached, a trace
  // sample rate of 0.2, and debug off.
  EXPECT_EQ(options.serverName, std::string());
  EXPECT_TRUE(options.attachThreads);
  EXPECT_DOUBLE_EQ(options.tracesSampleRate, 0.2);
  EXPECT_FALSE(options.debug);
}

TEST_F(SentryReporting, MalformedDsnFailsTheStart) {
  SentryAppOptions::setDsn("https://no-key-here/42");
  // runForFailure yields the failure that startOnLaunch ended with. A non-null result means the
  // malformed DSN failed the start, and started() stays false.
  EXPECT_FALSE(test::runForFailure(SentryAppOptions::startOnLaunch()) == nullptr);
  EXPECT_FALSE(SentryAppOptions::started());
}

TEST_F(SentryReporting, LogLevelsDecideBetweenEventAndBreadcrumb) {
  start();
  const auto& log = logging::Logger::named("GatewayThing");
  // The debug line leaves nothing. The warning becomes a breadcrumb. The error whose text is a
  // socket failure is filtered out and leaves no breadcrumb either, so exactly one breadcrumb
  // remains.
  log.debug("debug line");
  log.warning("warning line");
  log.error("network down", std::string(SocketException("Connection refused").what()));
  EXPECT_TRUE(sentEvents().empty());
  ASSERT_EQ(SentryAppOptions::hub()->breadcrumbs().size(), 1u);  // the warning only

  // A non-network error text becomes an event. It is split at ": " into type and value, and the
  // stack text is split into frames with the last line first, so "#0 bind\n#1 main" gives "#1
  // main", then "#0 bind".
  log.error("bind failed", std::string("FileSystemException: address in use"), std::string("#0 bind\n#1 main"));
  const auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.at("level").as_string(), "error");
  EXPECT_EQ(e.at("logger").as_string(), "GatewayThing");
  EXPECT_EQ(text(e.at("message")), R"({"formatted":"bind failed"})");
  const auto& exception = e.at("exception").at("values").at(0).as_object();
  EXPECT_EQ(exception.at("type").as_string(), "FileSystemException");
  EXPECT_EQ(exception.at("value").as_string(), "address in use");
  EXPECT_EQ(text(exception.at("stacktrace")), R"({"frames":[{"function":"#1 main"},{"function":"#0 bind"}]})");
  // The record's sequence number goes into extra, but the logged object does not.
  EXPECT_TRUE(e.at("extra").as_object().contains("LogRecord.sequenceNumber"));
  EXPECT_FALSE(e.at("extra").as_object().contains("LogRecord.object"));
  // The user has been blanked by the before-send hook.
  EXPECT_EQ(text(e.at("user")), R"({"username":"","email":"","ip_address":"0.0.0.0"})");
  EXPECT_EQ(e.at("server_name").as_string(), "");
  EXPECT_EQ(text(e.at("sdk").at("integrations")), R"(["LoggyIntegration"])");
  EXPECT_TRUE(e.at("threads").at("values").at(0).at("current").as_bool());
  // The earlier warning travels as a breadcrumb; the error's own breadcrumb follows the event.
  const auto& crumbs = e.at("breadcrumbs").at("values").as_array();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].at("message").as_string(), "warning line");
  EXPECT_EQ(crumbs[0].at("category").as_string(), "log");
  EXPECT_EQ(crumbs[0].at("type").as_string(), "debug");
  EXPECT_EQ(crumbs[0].at("level").as_string(), "warning");
  EXPECT_EQ(crumbs[0].at("data").at("LogRecord.loggerName").as_string(), "GatewayThing");
  // The hub now holds two breadcrumbs: the earlier warning and the error's own.
  EXPECT_EQ(SentryAppOptions::hub()->breadcrumbs().size(), 2u);
}

TEST_F(SentryReporting, BugReportCarriesDomainAndContext) {
  start();
  // Three reports are made, but the console one carries a socket failure and is filtered out, so
  // only two events arrive.
  test::run(ReportVexMoraBug(VexMoraSentryDomain::localProxy, make<std::runtime_error>("bind exploded"),
                             "ensureRunning.bind", std::string("#0 f")));
  test::run(ReportVexMoraBug(VexMoraSentryDomain::byok, make<std::runtime_error>("no label"), ""));
  test::run(ReportVexMoraBug(VexMoraSentryDomain::console, make<SocketException>("refused"), "ListTokens"));
  const auto all = sentEvents();
  ASSERT_EQ(all.size(), 2u);
  const std::vector<boost::json::object> events{byTag(all, "vex_mora.domain", "local_proxy"),
                                                byTag(all, "vex_mora.domain", "byok")};
  EXPECT_EQ(text(events[0].at("tags")), R"({"vex_mora.domain":"local_proxy"})");
  // A non-empty context string goes under contexts. The empty context given for the second report
  // leaves no contexts key at all.
  EXPECT_EQ(text(events[0].at("contexts")), R"({"vex_mora":{"context":"ensureRunning.bind"}})");
  EXPECT_EQ(events[0].at("level").as_string(), "error");
  const auto& exception = events[0].at("exception").at("values").at(0);
  // The type field carries the C++ exception class name.
  EXPECT_EQ(exception.at("type").as_string(), "std::runtime_error");
  EXPECT_EQ(exception.at("value").as_string(), "bind exploded");
  EXPECT_EQ(text(events[1].at("tags")), R"({"vex_mora.domain":"byok"})");
  EXPECT_FALSE(events[1].contains("contexts"));
  EXPECT_EQ(text(events[1].at("user")), R"({"username":"","email":"","ip_address":"0.0.0.0"})");
}

TEST_F(SentryReporting, NetworkFailureReportIsTaggedAndFingerprinted) {
  start();
  // At 501 characters, the detail is one past the length at which it gets cut.
  const std::string longText(501, 'x');
  // An empty host becomes "unknown" in both the tag and the fingerprint. The second report's empty
  // method and path are left out of tags and contexts entirely.
  test::run(ReportVexMoraNetworkFailure("dns_host_lookup_failed", make<std::runtime_error>(longText), std::string(),
                                        "GET", "/api/status"));
  test::run(ReportVexMoraNetworkFailure("connection_unreachable", make<std::runtime_error>("short"), "relay.example",
                                        "", ""));
  // A TLS handshake failure is filtered, so this report sends nothing.
  test::run(ReportVexMoraNetworkFailure("tls_certificate_verify_failed", make<TlsHandshakeException>("bad"),
                                        "relay.example", "POST", "/x"));
  const auto all = sentEvents();
  ASSERT_EQ(all.size(), 2u);
  const std::vector<boost::json::object> events{byTag(all, "vex_mora.network", "dns_host_lookup_failed"),
                                                byTag(all, "vex_mora.network", "connection_unreachable")};
  // Network failure reports go out at warning level, not error.
  EXPECT_EQ(events[0].at("level").as_string(), "warning");
  EXPECT_EQ(text(events[0].at("tags")),
            R"({"vex_mora.network":"dns_host_lookup_failed","http.host":"unknown","http.method":"GET"})");
  // The fingerprint is a fixed group name, the failure kind and the host, so events group per kind
  // and host.
  EXPECT_EQ(text(events[0].at("fingerprint")), R"(["vex-mora-network","dns_host_lookup_failed","unknown"])");
  const auto& network = events[0].at("contexts").at("vex_mora_network").as_object();
  EXPECT_EQ(network.at("path").as_string(), "/api/status");
  // The detail keeps the first 500 characters, followed by a fixed marker sequence.
  EXPECT_EQ(std::string(network.at("detail").as_string()), std::string(500, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(text(events[1].at("tags")), R"({"vex_mora.network":"connection_unreachable","http.host":"relay.example"})");
  EXPECT_EQ(text(events[1].at("contexts")), R"({"vex_mora_network":{"detail":"short"}})");
}

TEST_F(SentryReporting, NothingLeavesWithoutDsnOrBeforeStart) {
  // Before start there is no hub, and a report neither sends anything nor creates one.
  test::run(ReportVexMoraBug(VexMoraSentryDomain::aiChat, make<std::runtime_error>("early"), "x"));
  EXPECT_EQ(SentryAppOptions::hub(), nullptr);
  // With an empty DSN, reporting is started but disabled. Bug reports, network reports, logged
  // errors and platform errors all send nothing, even after a flush.
  start(false);
  EXPECT_TRUE(SentryAppOptions::started());
  EXPECT_FALSE(SentryAppOptions::hub()->enabled());
  test::run(ReportVexMoraBug(VexMoraSentryDomain::aiChat, make<std::runtime_error>("boom"), "x"));
  test::run(ReportVexMoraNetworkFailure("connection_unreachable", make<std::runtime_error>("y"), "h", "GET", "/"));
  logging::Logger::named("x").error("error line");
  handlePlatformDispatcherError("uncaught", std::nullopt);
  test::run(SentryAppOptions::hub()->flush());
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SentryReporting, UncaughtErrorsAreLoggedAndSentAsUnhandled) {
  start();
  // The handler logs the error on the "app" logger, which is itself an error event, and also sends
  // its own unhandled fatal event.
  handlePlatformDispatcherError("StateError: bad state", std::string("#0 tick"));
  // The log line on "app" is itself an error event; the handler adds the unhandled one.
  auto events = sentEvents();
  ASSERT_EQ(events.size(), 2u);
  // The two envelopes may arrive in either order, so the logged one is put first by checking for
  // its logger field.
  if (!events[0].contains("logger")) std::swap(events[0], events[1]);
  EXPECT_EQ(events[0].at("logger").as_string(), "app");
  EXPECT_EQ(events[0].at("message").at("formatted").as_string(), "PlatformDispatcherError: StateError: bad state");
  EXPECT_EQ(events[1].at("level").as_string(), "fatal");
  EXPECT_FALSE(events[1].at("exception").at("values").at(0).at("mechanism").at("handled").as_bool());
}

}  // namespace
}  // namespace vexmora
