/*
 * Drives LocalForwardUsageReporter against a fake console uploader and a local store. It checks
 * which proxy records are reported, how their fields are normalised, and when a record is posted
 * at once or kept in the persisted pending queue. It also covers the limits on that queue's count
 * and size, lenient reading of stored entries, and the upload status kept in the state container.
 * The fixture puts the fake uploader in place through a provider override, so every reporter built
 * from the container posts to it. A stepping clock makes each record's creation time predictable.
 */
#include <QCoro/QCoroSignal>

#include <boost/json.hpp>

#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/local_forward_usage_reporter.h"
#include "local_state_fixture.h"

namespace vexmora::test {
namespace {

using local_proxy::LocalForwardUsage;
using local_proxy::LocalForwardUsageReporter;
using local_proxy::LocalForwardUsageUpload;
using local_proxy::LocalForwardUsageUploader;

// The console client's upload: answers from a script (then `otherwise`), optionally held at
// a gate (the keychain fake's gate type serves as well here).
class FakeUploader : public LocalForwardUsageUploader {
 public:
  // Records every upload before answering, so tests see calls even while one is held. The answer
  // is taken from the front of script, and otherwise is used once the script is empty.
  QCoro::Task<bool> postLocalForwardUsageLog(LocalForwardUsageUpload upload) override {
    uploads.push_back(upload);
    if (hold) {
      // The copy keeps the gate alive while the coroutine is suspended on its signal.
      auto g = gate;
      co_await qCoro(g.get(), &KeychainGate::opened);
    }
    bool answer = otherwise;
    if (!script.empty()) {
      answer = script.front();
      script.erase(script.begin());
    }
    co_return answer;
  }
  // Clears hold before emitting, so uploads that start afterwards no longer wait. It releases only
  // the coroutines that are already waiting.
  void release() {
    hold = false;
    Q_EMIT gate->opened();
  }

  std::vector<LocalForwardUsageUpload> uploads;
  std::vector<bool> script;
  bool otherwise = true;
  bool hold = false;
  std::shared_ptr<KeychainGate> gate = std::make_shared<KeychainGate>();
};

// By default the route is local_forwarding with a positive numeric id, the case that gets
// reported.
local_proxy::LocalProxyRoute route(std::string id = "12", std::optional<std::string> mode = "local_forwarding") {
  local_proxy::LocalProxyRoute r;
  r.id = std::move(id);
  r.provider = "openai";
  r.targetBaseUrl = "https://api.openai.com/v1";
  r.apiKey = "sk-upstream-secret";
  r.byokMode = std::move(mode);
  return r;
}

// The model name has spaces around it to check trimming. 1500 ms should round up to 2 s, and the
// tail carries 11 prompt and 22 completion tokens.
LocalForwardUsage usage(std::string path = "/v1/chat/completions") {
  LocalForwardUsage u;
  u.route = route();
  u.modelName = " gpt-4o ";
  u.httpPath = std::move(path);
  u.httpStatus = 200;
  u.useTimeMs = 1500;
  u.isStream = true;
  u.responseTailBytes = R"({"id":"x","usage":{"prompt_tokens":11,"completion_tokens":22}})";
  u.requestBodyForLog = R"({"model":"gpt-4o"})";
  u.responseBodyForLog = "answer text";
  return u;
}

class UsageReporterTest : public LocalStateFixture {
 protected:
  void SetUp() override {
    LocalStateFixture::SetUp();
    c = container({overrideWithValue<LocalForwardUsageUploader>(local_proxy::localForwardUsageUploaderProvider,
                                                                uploader)});
  }
  std::shared_ptr<LocalForwardUsageReporter> reporter() {
    LocalForwardUsageReporter::Options options;
    // Each call advances the clock by one, so the first record made gets 1772352000001 and the
    // next one ...002.
    options.nowMs = [this] { return ++nowMs; };
    return std::make_shared<LocalForwardUsageReporter>(*c, options);
  }
  void signIn(const QString& userId = "42") {
    ASSERT_TRUE(run(c->read(Preferences::newApiAuthUserId)->update(userId)));
  }
  std::optional<QString> queueText() const { return store->getString(local_proxy::kUsageQueueEntry); }
  // A missing entry reads as an empty queue.
  boost::json::array queue() const {
    auto text = queueText();
    if (!text) return {};
    return json::parse(text->toStdString()).as_array();
  }
  std::vector<std::string> queuedPaths() const {
    std::vector<std::string> paths;
    for (const auto& item : queue()) paths.emplace_back(item.at("http_path").as_string());
    return paths;
  }
  std::vector<std::string> uploadedPaths() const {
    std::vector<std::string> paths;
    for (const auto& u : uploader->uploads) paths.push_back(u.httpPath);
    return paths;
  }
  const local_proxy::LocalForwardUploadStatus& status() {
    return c->read(local_proxy::localForwardUploadStatusProvider)->state();
  }

  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  std::unique_ptr<StateContainer> c;
  std::int64_t nowMs = 1772352000000;
};

// A record is skipped, with a diagnostic, unless byokMode is local_forwarding and the route id is
// a positive integer. Neither an upload nor a queue entry may result.
TEST_F(UsageReporterTest, OnlyLocalForwardingRoutesWithACredentialIdAreReported) {
  signIn();
  struct Case {
    const char* name;
    local_proxy::LocalProxyRoute route;
    std::string diagnostic;
  } cases[] = {
      {"local hosting", route("12", "local_hosting"),
       "[LocalForwardUsageReporter] Skipping: byokMode=local_hosting (not local_forwarding)"},
      {"platform route", route("0", std::nullopt), "[LocalForwardUsageReporter] Skipping: byokMode=null (not local_forwarding)"},
      {"id not a number", route("abc"), "[LocalForwardUsageReporter] Skipping: invalid credential id=\"abc\""},
      {"id zero", route("0"), "[LocalForwardUsageReporter] Skipping: invalid credential id=\"0\""},
      {"id negative", route("-3"), "[LocalForwardUsageReporter] Skipping: invalid credential id=\"-3\""},
  };
  auto r = reporter();
  for (const auto& k : cases) {
    LocalForwardUsage u = usage();
    u.route = k.route;
    run(r->report(u));
    EXPECT_TRUE(diags.has(k.diagnostic)) << k.name << "\n" << diags.joined();
  }
  EXPECT_TRUE(uploader->uploads.empty());
  EXPECT_FALSE(queueText());
}

// When signed in, the record is posted at once with the request and response bodies and never
// touches the queue.
TEST_F(UsageReporterTest, ASignedInUserGetsTheRecordPostedAtOnceWithTheBodies) {
  signIn();
  run(reporter()->report(usage()));
  ASSERT_EQ(uploader->uploads.size(), 1u);
  EXPECT_EQ(uploader->uploads.front(),
            (LocalForwardUsageUpload{12, "gpt-4o", 11, 22, 2, true, "/v1/chat/completions", 200, R"({"model":"gpt-4o"})",
                                     "answer text"}));
  EXPECT_FALSE(queueText());
  EXPECT_EQ(status().pendingCount, 0);
  // The route's API key must never reach the diagnostics.
  EXPECT_EQ(diags.joined().find("upstream-secret"), std::string::npos);
}

// A blank or missing model becomes "unknown". Seconds are rounded up and clamped to 0..86400: 1001
// ms gives 2 s, 90000000 ms gives 90000 s and so is cut to 86400, and -5 ms gives 0. Invalid UTF-8
// before the usage event does not stop the token parse.
TEST_F(UsageReporterTest, ModelNamesDurationsAndTokensAreNormalised) {
  signIn();
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::int64_t useTimeMs;
    std::string tail;
    std::string expectedModel;
    std::int64_t seconds;
    std::int64_t prompt;
  } cases[] = {
      {"blank model", "  ", 1, "", "unknown", 1, 0},
      {"no model", std::nullopt, 0, "no usage here", "unknown", 0, 0},
      {"a day at most", "m", 90000000, "", "m", 86400, 0},
      {"rounded up", "m", 1001, "", "m", 2, 0},
      {"negative duration", "m", -5, "", "m", 0, 0},
      {"usage in an event stream", "m", 1000,
       "data: {\"choices\":[]}\n\ndata: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\ndata: [DONE]\n\n",
       "m", 1, 7},
      {"broken bytes in the tail", "m", 1000, std::string("data: {\"text\":\"\xff\xfe\"}\n\ndata: {\"usage\":{\"prompt_tokens\":5}}\n\n"), "m", 1, 5},
  };
  auto r = reporter();
  for (const auto& k : cases) {
    uploader->uploads.clear();
    LocalForwardUsage u = usage();
    u.modelName = k.model;
    u.useTimeMs = k.useTimeMs;
    u.responseTailBytes = k.tail;
    run(r->report(u));
    ASSERT_EQ(uploader->uploads.size(), 1u) << k.name;
    EXPECT_EQ(uploader->uploads[0].modelName, k.expectedModel) << k.name;
    EXPECT_EQ(uploader->uploads[0].useTimeSeconds, k.seconds) << k.name;
    EXPECT_EQ(uploader->uploads[0].promptTokens, k.prompt) << k.name;
  }
}

// Signed out, records are queued oldest first with snake_case fields and a creation time, but
// without the prompt or completion bodies. With no user, no flush is even attempted.
TEST_F(UsageReporterTest, SignedOutRecordsAreQueuedWithoutBodies) {
  auto r = reporter();
  run(r->report(usage("/v1/first")));
  run(r->report(usage("/v1/second")));
  EXPECT_TRUE(uploader->uploads.empty());
  EXPECT_EQ(status().pendingCount, 2);
  EXPECT_FALSE(status().lastAttemptAtMs) << "no flush is attempted without a user";
  const auto stored = queueText();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->toStdString(),
            R"([{"byok_credential_id":12,"model_name":"gpt-4o","prompt_tokens":11,"completion_tokens":22,)"
            R"("use_time_seconds":2,"is_stream":true,"http_path":"/v1/first","http_status":200,"created_at_ms":1772352000001},)"
            R"({"byok_credential_id":12,"model_name":"gpt-4o","prompt_tokens":11,"completion_tokens":22,)"
            R"("use_time_seconds":2,"is_stream":true,"http_path":"/v1/second","http_status":200,"created_at_ms":1772352000002}])");
}

// The 201st record pushes out the oldest one, /p0.
TEST_F(UsageReporterTest, TheQueueKeepsTheNewest200Records) {
  auto r = reporter();
  for (int i = 0; i < 201; ++i) run(r->report(usage("/p" + std::to_string(i))));
  const auto paths = queuedPaths();
  ASSERT_EQ(paths.size(), 200u);
  EXPECT_EQ(paths.front(), "/p1");
  EXPECT_EQ(paths.back(), "/p200");
  EXPECT_EQ(status().pendingCount, 200);
}

TEST_F(UsageReporterTest, TheStoredQueueStaysUnder921600Characters) {
  auto r = reporter();
  // Twelve records each over 100000 characters long: only the newest nine, /3 to /11, fit under
  // the character limit together.
  for (int i = 0; i < 12; ++i) run(r->report(usage("/" + std::to_string(i) + std::string(100000, 'x'))));
  const auto text = queueText();
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), local_proxy::kUsageQueueMaxChars);
  const auto paths = queuedPaths();
  ASSERT_EQ(paths.size(), 9u);
  EXPECT_EQ(paths.front().substr(0, 3), "/3x");
  EXPECT_EQ(paths.back().substr(0, 4), "/11x");
}

// A refused post queues the record and starts a flush at once, which is refused too. That is why
// the same path shows up twice, the second time without bodies.
TEST_F(UsageReporterTest, AFailedUploadQueuesTheRecordAndMarksTheFailure) {
  signIn();
  uploader->otherwise = false;
  auto r = reporter();
  run(r->report(usage("/v1/refused")));
  EXPECT_EQ(uploadedPaths(), (std::vector<std::string>{"/v1/refused", "/v1/refused"})) << "posted, then flushed";
  EXPECT_EQ(uploader->uploads[1].prompt, "") << "queued records travel without bodies";
  EXPECT_EQ(uploader->uploads[1].completion, "");
  EXPECT_EQ(queuedPaths(), std::vector<std::string>{"/v1/refused"});
  EXPECT_EQ(status().pendingCount, 1);
  EXPECT_EQ(status().lastError, local_proxy::kUsageUploadFailedText);
  EXPECT_TRUE(status().lastAttemptAtMs);
  EXPECT_FALSE(status().lastSuccessAtMs);

  uploader->otherwise = true;
  // A successful flush removes the storage entry itself, not only its items, and clears the
  // recorded error.
  run(r->flushPendingQueue());
  EXPECT_FALSE(queueText()) << "an empty queue is no entry";
  EXPECT_EQ(status().pendingCount, 0);
  EXPECT_FALSE(status().lastError) << "cleared by a success";
  EXPECT_TRUE(status().lastSuccessAtMs);
}

// A container with no uploader override has no console client, and the reporter treats this like a
// refused post: it logs the failure and queues the record.
TEST_F(UsageReporterTest, AMissingConsoleClientCountsAsAFailedUpload) {
  auto unwired = container();
  run(c->read(Preferences::newApiAuthUserId)->update("42"));
  LocalForwardUsageReporter r(*unwired);
  run(r.report(usage("/v1/unwired")));
  EXPECT_TRUE(diags.contains("[LocalForwardUsageReporter] uploadOne failed: ")) << diags.joined();
  EXPECT_EQ(queuedPaths(), std::vector<std::string>{"/v1/unwired"});
}

// Records are posted oldest first. The refusal of /c stops the flush and leaves only /c queued,
// and the earlier successes set the success time without setting an error.
TEST_F(UsageReporterTest, AFlushPostsInOrderAndStopsAtTheFirstRefusal) {
  auto r = reporter();
  for (const char* p : {"/a", "/b", "/c"}) run(r->report(usage(p)));
  signIn();
  uploader->script = {true, true, false};
  run(r->flushPendingQueue());
  EXPECT_EQ(uploadedPaths(), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(queuedPaths(), std::vector<std::string>{"/c"});
  EXPECT_EQ(status().pendingCount, 1);
  EXPECT_TRUE(status().lastSuccessAtMs);
  EXPECT_FALSE(status().lastError);
}

// The first flush stays suspended on its upload of /a until release() opens the gate.
TEST_F(UsageReporterTest, OnlyOneFlushRunsInTheProcess) {
  auto first = reporter();
  for (const char* p : {"/a", "/b"}) run(first->report(usage(p)));
  signIn();
  uploader->hold = true;
  auto flushing = first->flushPendingQueue();
  ASSERT_EQ(uploader->uploads.size(), 1u);

  auto second = reporter();  // a newer run of the start-up logic flushes at once
  run(second->flushPendingQueue());
  // The second reporter's flush returns without posting anything, because a flush is already
  // running in the process.
  EXPECT_EQ(uploader->uploads.size(), 1u) << "a flush asked for meanwhile returns at once";

  // A record that arrives meanwhile and cannot be posted waits behind the ones being sent.
  uploader->hold = false;
  uploader->script = {false};
  run(second->report(usage("/late")));
  // /late is posted directly and refused. It is only queued behind /a and /b, since the running
  // flush blocks a flush of its own.
  EXPECT_EQ(queuedPaths(), (std::vector<std::string>{"/a", "/b", "/late"}));

  uploader->release();
  run(std::move(flushing));
  EXPECT_EQ(uploadedPaths(), (std::vector<std::string>{"/a", "/late", "/b"}));
  EXPECT_EQ(queuedPaths(), std::vector<std::string>{"/late"});
  EXPECT_EQ(status().pendingCount, 1);

  run(second->flushPendingQueue());
  EXPECT_FALSE(queueText());
}

TEST_F(UsageReporterTest, StoredQueuesAreReadLeniently) {
  signIn();
  // Each field has the wrong type or range: a numeric string for the id and status, a fraction, a
  // boolean count, too many seconds and a string flag. It also carries stored bodies, which must
  // not be uploaded.
  const std::string item = R"({"byok_credential_id":"7","model_name":"m","prompt_tokens":3.9,"completion_tokens":true,)"
                           R"("use_time_seconds":999999,"is_stream":"true","http_status":"201","prompt":"secret body",)"
                           R"("completion":"answer"})";
  struct Case {
    const char* name;
    QString stored;
    size_t uploads;
    bool entryRemains;
    std::string diagnostic;
  } cases[] = {
      {"an object instead of an array", R"({"a":1})", 0, true, ""},
      {"invalid JSON", "[{", 0, false, "[LocalForwardUsageReporter] corrupt queue JSON, clearing: "},
      {"oversized", QString(921601, QLatin1Char(' ')), 0, false,
       "[LocalForwardUsageReporter] Dropped oversized persisted queue (921601 bytes)"},
      {"non-objects skipped, fields read leniently", QString::fromStdString("[1,\"x\"," + item + "]"), 1, false, ""},
  };
  auto r = reporter();
  // This first flush lets the migration started at construction finish. The oversized case then
  // exercises the read path's own "Dropped" check.
  run(r->flushPendingQueue());  // the construction's migration has run
  for (const auto& k : cases) {
    uploader->uploads.clear();
    diags.clear();
    run(store->setString(local_proxy::kUsageQueueEntry, k.stored));
    run(r->flushPendingQueue());
    EXPECT_EQ(uploader->uploads.size(), k.uploads) << k.name;
    EXPECT_EQ(queueText().has_value(), k.entryRemains) << k.name;
    if (!k.diagnostic.empty()) {
      EXPECT_TRUE(diags.contains(k.diagnostic)) << k.name << "\n" << diags.joined();
    }
  }
  ASSERT_EQ(uploader->uploads.size(), 1u);
  // The expected result shows the lenient reading: "7" becomes 7, 3.9 becomes 3, true becomes 0,
  // 999999 becomes 86400, "true" becomes false and "201" becomes 201, while the missing path and
  // the stored bodies become empty.
  EXPECT_EQ(uploader->uploads[0], (LocalForwardUsageUpload{7, "m", 3, 0, 86400, false, "", 201, "", ""}));
}

// The oversized check runs once per process. A second reporter's migration leaves a freshly
// written oversized entry in place, and a signed-out reporter never reads it otherwise.
TEST_F(UsageReporterTest, AnOversizedQueueIsRemovedOncePerProcess) {
  const QString huge(921601, QLatin1Char('['));
  run(store->setString(local_proxy::kUsageQueueEntry, huge));
  auto first = reporter();  // starts the migration
  run(first->migrateOversizedPersistedQueue());
  EXPECT_FALSE(queueText());
  // The diagnostic can arrive after the awaited call returns, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return diags.contains("Removed oversized"); }));
  EXPECT_TRUE(diags.contains("[LocalForwardUsageReporter] Removed oversized persisted queue "
                             "\"vexmora_local_forward_usage_pending_v1\" (921601 characters")) << diags.joined();

  diags.clear();
  run(store->setString(local_proxy::kUsageQueueEntry, huge));
  auto second = reporter();
  run(second->migrateOversizedPersistedQueue());
  EXPECT_TRUE(queueText()) << "signed out, nothing reads the queue; the migration ran already";
  EXPECT_FALSE(diags.contains("Removed oversized")) << diags.joined();
}

// Arguments left as nullopt keep the current values, and a non-null argument replaces its field. A
// string replaces the error, but only the fifth, boolean argument clears it, since nullopt alone
// means keep.
TEST(UploadStatus, CopyWithKeepsWhatItIsNotGiven) {
  const local_proxy::LocalForwardUploadStatus s{3, 10, 20, "failed"};
  EXPECT_EQ(s.copyWith(), s);
  EXPECT_EQ(s.copyWith(5), (local_proxy::LocalForwardUploadStatus{5, 10, 20, "failed"}));
  EXPECT_EQ(s.copyWith(std::nullopt, 11, 21, std::nullopt, true), (local_proxy::LocalForwardUploadStatus{3, 11, 21, std::nullopt}));
  EXPECT_EQ(s.copyWith(std::nullopt, std::nullopt, std::nullopt, "other"),
            (local_proxy::LocalForwardUploadStatus{3, 10, 20, "other"}));
}

}  // namespace
}  // namespace vexmora::test
