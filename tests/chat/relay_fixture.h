/*
 * RelayFixture gives each test a fresh state container. Its preference and keychain providers are
 * overridden with a store in a temporary directory and an in-memory keychain, and log records of
 * every level go into a LogCapture until TearDown detaches it. collect connects to a stream's
 * signals before starting it, then spins an event loop until the stream finishes or a 30-second
 * guard fails the test. describe turns events into tokens so a whole run compares as one string.
 * response and dioError build the failed response and exception_ptr that error paths are tested
 * with.
 */
#pragma once
// Shared helpers of the relay tests: a state container over a temporary preference store and an
// in-memory keychain, a log capture, dio errors as the relay client raises them, and the events
// of a stream run to its end, written as one line ("ready|content:Hi|done").
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client/dio_exception.h"
#include "core/logger/logger.h"
#include "core/platform/keychain/in_memory_keychain.h"
#include "core/preferences/preferences.h"
#include "features/ai_chat/data/chat_completion_stream.h"
#include "support/async_test.h"

namespace vexmora::ai_chat::test {

using vexmora::test::run;

class LogCapture : public logging::LogPrinter {
 public:
  // Every access to lines takes the mutex, so records printed from another thread cannot race a
  // reader; each line reads "<level> <logger>: <message>".
  void onLog(const logging::LogRecord& record) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(logging::levelName(record.level)) + " " + record.loggerName + ": " + record.message);
  }
  // Matches a whole line exactly, not a substring.
  bool has(const std::string& line) const {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  // Each line ends with a newline, which makes the result readable as a failure message.
  std::string joined() const {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
  // Mutable so that the const readers can still lock it.
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

class RelayFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal failure in SetUp stops gtest from running the test body, so no test works against an
    // unusable directory.
    ASSERT_TRUE(dir.isValid());
    // run blocks until the asynchronous open has completed.
    store = run(PreferenceStore::open(dir.filePath("preferences.json")));
    keychain = std::make_shared<InMemoryKeychain>();
    container = std::make_unique<StateContainer>(std::vector<ProviderOverride>{
        overrideWithValue(sharedPreferencesProvider, store),
        overrideWithValue<Keychain>(keychainProvider, keychain)});
    // Lowest threshold, so debug-level records reach the capture too.
    logging::LogRoot::setMinimumLevel(logging::Level::All);
    logging::LogRoot::setPrinter(log);
  }
  void TearDown() override {
    // The global printer is detached first, so records logged after this test no longer reach this
    // fixture's capture.
    logging::LogRoot::setPrinter(nullptr);
    container.reset();
  }
  // Writes the user id preference and waits for the update to finish.
  void signIn(const QString& userId) { run(container->read(Preferences::newApiAuthUserId)->update(userId)); }

  QTemporaryDir dir;
  std::shared_ptr<PreferenceStore> store;
  std::shared_ptr<InMemoryKeychain> keychain;
  std::unique_ptr<StateContainer> container;
  // Shared because the log root holds the printer as well.
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
};

inline std::string describe(const NewApiChatStreamEvent& event) {
  struct {
    std::string operator()(const NewApiChatStreamHttpReady&) const { return "ready"; }
    std::string operator()(const NewApiChatStreamContentDelta& e) const { return "content:" + e.text.toStdString(); }
    std::string operator()(const NewApiChatStreamReasoningDelta& e) const {
      return "reasoning:" + e.text.toStdString();
    }
    std::string operator()(const NewApiChatStreamDone&) const { return "done"; }
    std::string operator()(const NewApiChatStreamError& e) const { return "error:" + e.message.toStdString(); }
  } visitor;
  // std::visit needs one overload per event alternative, so a new event type fails to compile here
  // until it is named.
  return std::visit(visitor, event);
}

inline std::string describe(const std::vector<NewApiChatStreamEvent>& events) {
  std::string out;
  // The separator goes only between tokens: [ready, done] gives "ready|done", and no events give
  // "".
  for (const auto& e : events) out += (out.empty() ? "" : "|") + describe(e);
  return out;
}

// Starts the stream and runs the event loop until it has finished.
inline std::vector<NewApiChatStreamEvent> collect(NewApiChatStream& stream) {
  std::vector<NewApiChatStreamEvent> events;
  QObject::connect(&stream, &NewApiChatStream::streamEvent,
                   [&events](const NewApiChatStreamEvent& e) { events.push_back(e); });
  QEventLoop loop;
  QObject::connect(&stream, &NewApiChatStream::finished, &loop, &QEventLoop::quit);
  QTimer guard;  // a hung stream fails the test instead of blocking the run
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, [&loop] {
    ADD_FAILURE() << "stream did not finish";
    loop.quit();
  });
  stream.start();
  // A stream can finish inside start, for example on a bad argument. Its finished signal has then
  // already fired, and exec would wait for the guard.
  if (!stream.isFinished()) {
    guard.start(30000);
    loop.exec();
  }
  return events;
}

// Takes ownership; the stream is destroyed once its text is built.
inline std::string collectText(std::unique_ptr<NewApiChatStream> stream) { return describe(collect(*stream)); }

inline http::HttpResponse response(int status, std::string body) {
  http::HttpResponse r;
  r.statusCode = status;
  r.data = QByteArray::fromStdString(body);
  return r;
}

inline std::exception_ptr dioError(int status, std::string body, std::string message = "relay refused",
                                   std::string path = "/v1/chat/completions",
                                   http::DioExceptionType type = http::DioExceptionType::unknown) {
  return std::make_exception_ptr(http::DioException(type, {"POST", QUrl(QString::fromStdString("http://relay" + path))},
                                                    message, nullptr, response(status, std::move(body))));
}

}  // namespace vexmora::ai_chat::test
