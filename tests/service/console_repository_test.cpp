// The console client against a fake service: every call's request, the envelope rules and
// their texts, the lenient readers, the key fetch's waits and the usage upload.
#include <atomic>

#include "console_fixture.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/new_api_envelope.h"

namespace vexmora::test {
namespace {

using Repo = std::shared_ptr<VexMoraConsoleRepository>;
using Call = std::function<QCoro::Task<void>(Repo)>;

// Awaits a task and drops its value, so calls with different result types fit the common Call
// signature.
template <typename T>
QCoro::Task<void> discard(QCoro::Task<T> task) {
  co_await std::move(task);
}

// A full credential object sent as a request body; the expected body is its own json::write
// output.
boost::json::object credentialBody() {
  return boost::json::parse(R"({"name":"Mine","provider":"openai","mode":"local_forwarding",)"
                            R"("key_strategy":"stored_encrypted","base_url":"https://api.openai.com",)"
                            R"("secret":"sk-up-secret","model_allowlist":["gpt-4o"],"status":1})")
      .as_object();
}

// Sets every filter field, so the expected query shows where each one goes.
VexMoraUsageLogFilter fullFilter() {
  VexMoraUsageLogFilter f;
  f.type = 2;
  f.tokenName = "default";
  f.modelName = "gpt-4o";
  f.requestId = "req-1";
  f.channelId = 5;
  f.startTimestamp = 100;
  f.endTimestamp = 200;
  return f;
}

class ConsoleRepositoryTest : public ConsoleFixture {};

// Each row answers its route with one success envelope, runs the call, and checks the single new
// request's method, path, full target and body.
TEST_F(ConsoleRepositoryTest, EveryCallSendsItsPathQueryAndBody) {
  struct Case {
    std::string route;
    Call call;
    std::string target;
    std::string body;
  };
  // One body serves every call: it holds a key for the key fetch and an items list for the pages.
  const std::string ok = R"({"success":true,"data":{"key":"abc","items":[]}})";
  // The log list sends the page parameters first and then every filter field, even unset ones such
  // as "group=". The stat query has no page, request id or channel parameters, and feedback is
  // trimmed before it is sent.
  const std::vector<Case> cases = {
      {"GET /api/token/", [](Repo r) { return discard(r->ListTokens()); }, "/api/token/?p=1&size=1", ""},
      {"POST /api/token/7/key", [](Repo r) { return discard(r->FetchTokenKey(7)); }, "/api/token/7/key", ""},
      {"POST /api/token/",
       [](Repo r) {
         // The token body is sent exactly as given, in the object's key order.
         return r->CreateToken(boost::json::object{
             {"name", "default"}, {"remain_quota", 0}, {"unlimited_quota", true}, {"expired_time", -1}});
       },
       "/api/token/", R"({"name":"default","remain_quota":0,"unlimited_quota":true,"expired_time":-1})"},
      {"DELETE /api/token/7", [](Repo r) { return r->DeleteToken(7); }, "/api/token/7", ""},
      {"GET /api/log/self/", [](Repo r) { return discard(r->ListUsageLogsSelf(fullFilter(), 3, 20)); },
       "/api/log/self/?p=3&page_size=20&type=2&token_name=default&model_name=gpt-4o&group=&request_id=req-1"
       "&channel=5&start_timestamp=100&end_timestamp=200",
       ""},
      {"GET /api/log/self/stat", [](Repo r) { return discard(r->StatUsageLogsSelf(VexMoraUsageLogFilter{})); },
       "/api/log/self/stat?type=0&token_name=&model_name=&group=&start_timestamp=0&end_timestamp=0", ""},
      {"GET /api/status", [](Repo r) { return discard(r->GetStatusData()); }, "/api/status", ""},
      {"GET /api/user/self", [](Repo r) { return discard(r->GetSelfCloudForwardingEnabled()); }, "/api/user/self",
       ""},
      {"PUT /api/user/self", [](Repo r) { return r->SetSelfCloudForwardingEnabled(false); }, "/api/user/self",
       R"({"cloud_forwarding_enabled":false})"},
      {"POST /api/user/self/feedback", [](Repo r) { return r->SubmitUserFeedback("  slow answers \n"); },
       "/api/user/self/feedback", R"({"content":"slow answers"})"},
      {"GET /api/user/self/byok/credentials", [](Repo r) { return discard(r->ListByokCredentials()); },
       "/api/user/self/byok/credentials", ""},
      {"POST /api/user/self/byok/credentials", [](Repo r) { return discard(r->CreateByokCredential(credentialBody())); },
       "/api/user/self/byok/credentials", json::write(credentialBody())},
      {"PUT /api/user/self/byok/credentials",
       [](Repo r) {
         auto c = credentialBody();
         c["id"] = 9;
         return discard(r->UpdateByokCredential(c));
       },
       "/api/user/self/byok/credentials", [] {
         // The expected update body is the same object with id 9 added, so the client must send
         // the object unchanged.
         auto c = credentialBody();
         c["id"] = 9;
         return json::write(c);
       }()},
      {"DELETE /api/user/self/byok/credentials/9", [](Repo r) { return r->DeleteByokCredential(9); },
       "/api/user/self/byok/credentials/9", ""},
  };
  for (const auto& c : cases) {
    service.answer(c.route, 200, ok);
    const size_t before = service.requests().size();
    sync(c.call(repo()));
    const auto requests = service.requests();
    // Exactly one request per call, with no retries or extra lookups.
    ASSERT_EQ(requests.size(), before + 1) << c.route;
    const FakeRequest& sent = requests.back();
    EXPECT_EQ(sent.method + " " + sent.path, c.route);
    EXPECT_EQ(sent.target, c.target) << c.route;
    EXPECT_EQ(sent.body, c.body) << c.route;
    // The status path is sent without the user.
    EXPECT_EQ(sent.header("new-api-user"), c.route == "GET /api/status" ? "" : "42") << c.route;
  }
}

// For every call, each refused answer must raise NewApiServiceError carrying the envelope's
// message, or the call's own fallback text when there is none.
TEST_F(ConsoleRepositoryTest, RefusedEnvelopesRaiseTheMessageOrTheFallback) {
  struct Case {
    std::string route;
    Call call;
    std::string fallback;
  };
  const std::vector<Case> cases = {
      {"GET /api/token/", [](Repo r) { return discard(r->ListTokens()); }, "Request failed"},
      {"GET /api/log/self/", [](Repo r) { return discard(r->ListUsageLogsSelf({}, 1, 10)); }, "Request failed"},
      {"POST /api/token/3/key", [](Repo r) { return discard(r->FetchTokenKey(3)); }, "Failed to fetch key"},
      {"POST /api/token/", [](Repo r) { return r->CreateToken({}); }, "Create failed"},
      {"DELETE /api/token/3", [](Repo r) { return r->DeleteToken(3); }, "Delete failed"},
      {"PUT /api/user/self", [](Repo r) { return r->SetSelfCloudForwardingEnabled(true); },
       "Failed to update cloud relay switch"},
      {"POST /api/user/self/feedback", [](Repo r) { return r->SubmitUserFeedback("x"); }, "Failed to submit feedback"},
      {"GET /api/user/self/byok/credentials", [](Repo r) { return discard(r->ListByokCredentials()); },
       "BYOK list failed"},
      {"POST /api/user/self/byok/credentials", [](Repo r) { return discard(r->CreateByokCredential({})); },
       "BYOK create failed"},
      {"PUT /api/user/self/byok/credentials", [](Repo r) { return discard(r->UpdateByokCredential({})); },
       "BYOK update failed"},
      {"DELETE /api/user/self/byok/credentials/3", [](Repo r) { return r->DeleteByokCredential(3); },
       "BYOK delete failed"},
  };
  struct Answer {
    int status;
    std::string body;
    std::string expected;  // "" = the fallback
  };
  // Only a boolean true counts as success, so "true" and 1 are refused. A non-string message
  // becomes text (42 gives "42"); a null or missing message and an empty body give the fallback. A
  // 404 with a message still yields that message rather than an HTTP error.
  const std::vector<Answer> answers = {
      {200, R"({"success":false})", ""},
      {200, R"({"success":false,"message":42})", "42"},
      {200, R"({"success":"true","data":{"key":"k"}})", ""},
      {200, R"({"success":1,"data":{}})", ""},
      {200, R"({"message":null})", ""},
      {200, "", ""},
      {404, R"({"success":false,"message":"no such thing"})", "no such thing"},
  };
  for (const auto& c : cases) {
    for (const auto& a : answers) {
      service.answer(c.route, a.status, a.body);
      const std::exception_ptr error = failureOf(c.call(repo()));
      ASSERT_TRUE(error) << c.route << " " << a.body;
      const std::string expected = a.expected.empty() ? c.fallback : a.expected;
      try {
        std::rethrow_exception(error);
      } catch (const NewApiServiceError& e) {
        EXPECT_EQ(e.message(), expected) << c.route << " " << a.body;
        // DisplayText puts "Exception: " before the message.
        EXPECT_EQ(e.DisplayText(), "Exception: " + expected);
      } catch (...) {
        ADD_FAILURE() << c.route << " raised " << textOf(error);
      }
    }
  }
}

// A successful envelope whose data has the wrong shape fails with a text of its own instead of the
// call's fallback.
TEST_F(ConsoleRepositoryTest, SuccessWithoutTheNeededDataHasItsOwnTexts) {
  struct Case {
    std::string route;
    std::string body;
    Call call;
    std::string expected;
  };
  // The token list needs object data. The key fetch needs data.key present and non-null. Create
  // needs an object rather than an array, and update fails when data is missing.
  const std::vector<Case> cases = {
      {"GET /api/token/", R"({"success":true,"data":[]})", [](Repo r) { return discard(r->ListTokens()); },
       "Invalid response data"},
      {"GET /api/log/self/", R"({"success":true,"data":[{"id":1}]})",
       [](Repo r) { return discard(r->ListUsageLogsSelf({}, 1, 10)); }, "Invalid response data"},
      {"POST /api/token/4/key", R"({"success":true,"data":{}})", [](Repo r) { return discard(r->FetchTokenKey(4)); },
       "Key is empty"},
      {"POST /api/token/4/key", R"({"success":true,"data":{"key":null}})",
       [](Repo r) { return discard(r->FetchTokenKey(4)); }, "Key is empty"},
      {"POST /api/token/4/key", R"({"success":true,"data":"sk-x"})",
       [](Repo r) { return discard(r->FetchTokenKey(4)); }, "Key is empty"},
      {"POST /api/user/self/byok/credentials", R"({"success":true,"data":[{"id":1}]})",
       [](Repo r) { return discard(r->CreateByokCredential({})); }, "BYOK create: invalid data"},
      {"PUT /api/user/self/byok/credentials", R"({"success":true})",
       [](Repo r) { return discard(r->UpdateByokCredential({})); }, "BYOK update: invalid data"},
  };
  for (const auto& c : cases) {
    service.answer(c.route, 200, c.body);
    EXPECT_EQ(textOf(failureOf(c.call(repo()))), c.expected) << c.route << " " << c.body;
  }
}

// Non-object items are skipped and numeric strings are read as numbers. Out-of-range page values
// fall back: page 0 becomes 1 and page_size -5 becomes 10.
TEST_F(ConsoleRepositoryTest, PagesAreReadLeniently) {
  service.answer("GET /api/token/", 200,
                 R"({"success":true,"data":{"items":[1,{"id":"12","name":"default","key":"hidden"},"x",null],)"
                 R"("total":"3","page":0,"page_size":-5}})");
  const auto tokens = sync(repo()->ListTokens());
  // Only id 12 and name "default" are kept in the row, and total "3" reads as 3.
  EXPECT_EQ(tokens, (VexMoraPagedResult<VexMoraTokenRow>{{{12, "default"}}, 3, 1, 10}));

  // Items given as an object instead of a list give no rows and total 0, while valid page values
  // are kept.
  service.answer("GET /api/token/", 200, R"({"success":true,"data":{"items":{"id":1},"page":2,"page_size":50}})");
  EXPECT_EQ(sync(repo()->ListTokens()), (VexMoraPagedResult<VexMoraTokenRow>{{}, 0, 2, 50}));

  service.answer("GET /api/log/self/", 200,
                 R"({"success":true,"data":{"items":[{"id":5,"model_name":"m"},{"id":6}],"total":40,"page":2,)"
                 R"("page_size":20}})");
  const auto logs = sync(repo()->ListUsageLogsSelf({}, 2, 20));
  ASSERT_EQ(logs.items.size(), 2u);
  // Log rows keep the whole raw object rather than a fixed set of fields.
  EXPECT_EQ(logs.items[0].raw(), parsed(R"({"id":5,"model_name":"m"})").as_object());
  EXPECT_EQ(logs.total, 40);
  EXPECT_EQ(logs.page, 2);
  EXPECT_EQ(logs.pageSize, 20);
}

// Numbers are truncated toward zero (2.9 gives 2, -3.5 gives -3), and 1e2 reads as 100. Numeric
// strings are trimmed and read (" 11 " gives 11); null or non-numeric text gives 0. A number in a
// text field becomes text, and a missing text field reads as "".
TEST(VexMoraUsageLogRowTest, FieldsAreReadLeniently) {
  const VexMoraUsageLogRow row(
      boost::json::parse(R"({"id":"7","type":2.9,"quota":-3.5,"channel":null,"created_at":"x","use_time":4,)"
                         R"("prompt_tokens":" 11 ","completion_tokens":1e2,"request_id":99,"model_name":"gpt",)"
                         R"("other":{"a":1}})")
          .as_object());
  EXPECT_EQ(row.id(), 7);
  EXPECT_EQ(row.type(), 2);
  EXPECT_EQ(row.quota(), -3);
  EXPECT_EQ(row.channelId(), 0);
  EXPECT_EQ(row.createdAt(), 0);
  EXPECT_EQ(row.useTime(), 4);
  EXPECT_EQ(row.promptTokens(), 11);
  EXPECT_EQ(row.completionTokens(), 100);
  EXPECT_EQ(row.requestId(), "99");
  EXPECT_EQ(row.modelName(), "gpt");
  EXPECT_EQ(row.ip(), "");
  EXPECT_EQ(row.tokenName(), "");
  EXPECT_EQ(row.prompt(), "");
  EXPECT_EQ(row.other(), boost::json::parse(R"({"a":1})"));
  // A default-constructed row has a null other value.
  EXPECT_TRUE(VexMoraUsageLogRow().other().is_null());
}

// isStream accepts boolean true or the number 1 in is_stream or stream, but not the string "1".
// For byok, other's byok flag must be boolean true, and other may be a JSON string that is parsed.
// Content mentioning byok in any case counts only when other is not, and does not parse to, an
// object.
TEST(VexMoraUsageLogRowTest, StreamAndModelSourceTests) {
  struct Case {
    std::string json;
    bool stream;
    bool byok;
    bool local;
  };
  // Local usage needs usage_source "local" after trimming and case folding, local_forward_app as
  // boolean true (1 fails), or byok_mode exactly "local_forwarding", where case matters.
  const std::vector<Case> cases = {
      {R"({"is_stream":1})", true, false, false},
      {R"({"stream":true})", true, false, false},
      {R"({"is_stream":"1"})", false, false, false},
      {R"({"is_stream":false,"stream":0})", false, false, false},
      {R"({"other":"{\"byok\": true}"})", false, true, false},
      {R"({"other":{"byok":"true"},"content":"BYOK"})", false, false, false},
      {R"({"content":"routed via byok"})", false, true, false},
      {R"({"other":"  ","content":"Byok key"})", false, true, false},
      {R"({"other":"not json","content":"byok"})", false, true, false},
      {R"({"other":[1],"content":"x"})", false, false, false},
      {R"({"other":{"usage_source":" LOCAL "}})", false, false, true},
      {R"({"other":"{\"local_forward_app\":true}"})", false, false, true},
      {R"({"other":{"local_forward_app":1}})", false, false, false},
      {R"({"other":{"byok_mode":"local_forwarding"}})", false, false, true},
      {R"({"other":{"byok_mode":"Local_forwarding"}})", false, false, false},
      {R"({"other":"[\"local\"]"})", false, false, false},
  };
  for (const auto& c : cases) {
    const VexMoraUsageLogRow row(boost::json::parse(c.json).as_object());
    EXPECT_EQ(row.isStream(), c.stream) << c.json;
    EXPECT_EQ(VexMoraUsageLogRowModelSource::isByokModelSource(row), c.byok) << c.json;
    EXPECT_EQ(VexMoraUsageLogRowModelSource::isLocalUsageSource(row), c.local) << c.json;
  }
}

// Stat and status fail softly: a refused envelope or wrongly shaped data gives an empty value
// rather than an exception.
TEST_F(ConsoleRepositoryTest, LenientCallsGiveTheirNeutralValues) {
  service.answer("GET /api/log/self/stat", 200, R"({"success":false,"data":{"quota":5}})");
  EXPECT_EQ(sync(repo()->StatUsageLogsSelf({})), VexMoraUsageLogStat{});
  service.answer("GET /api/log/self/stat", 200,
                 R"({"success":true,"data":{"quota":"5","count":2.7,"rpm":1,"tpm":null,"token":900}})");
  // "5" gives 5, 2.7 gives 2, and null gives 0.
  EXPECT_EQ(sync(repo()->StatUsageLogsSelf({})), (VexMoraUsageLogStat{5, 2, 1, 0, 900}));

  service.answer("GET /api/status", 200, R"({"success":false,"data":{"a":1}})");
  EXPECT_TRUE(sync(repo()->GetStatusData()).empty());
  service.answer("GET /api/status", 200, R"({"success":true,"data":[1]})");
  EXPECT_TRUE(sync(repo()->GetStatusData()).empty());
  service.answer("GET /api/status", 200, R"({"success":true,"data":{"version":"1.2","n":3}})");
  EXPECT_EQ(sync(repo()->GetStatusData()), parsed(R"({"version":"1.2","n":3})").as_object());

  // The HTTP layer's failures still reach the caller.
  service.answer("GET /api/status", 502, R"({"success":true,"data":{}})");
  // A 502 still reaches the caller as an HTTP bad-response error, so only envelope-level problems
  // are softened.
  const std::exception_ptr error = failureOf(repo()->GetStatusData());
  try {
    std::rethrow_exception(error);
  } catch (const http::DioException& e) {
    EXPECT_EQ(e.type(), http::DioExceptionType::badResponse);
  } catch (...) {
    ADD_FAILURE() << textOf(error);
  }
}

// A missing or null flag, unrecognised text, other non-zero numbers and non-boolean values read as
// true. "0" or "false" (trimmed, any case) and numeric zero read as false. A refused envelope,
// non-object data, an unparsable body or an HTTP error gives nullopt.
TEST_F(ConsoleRepositoryTest, TheUsersCloudForwardingFlagIsReadLeniently) {
  struct Case {
    int status;
    std::string body;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {
      {200, R"({"success":true,"data":{}})", true},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":"yes"}})", true},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":null}})", true},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":"0"}})", false},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":" FALSE "}})", false},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":" True"}})", true},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":0}})", false},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":0.0}})", false},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":2}})", true},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":false}})", false},
      {200, R"({"success":true,"data":{"cloud_forwarding_enabled":[]}})", true},
      {200, R"({"success":false,"data":{"cloud_forwarding_enabled":false}})", std::nullopt},
      {200, R"({"success":true,"data":"x"})", std::nullopt},
      {200, "not json", std::nullopt},
      {200, "[1]", std::nullopt},
      {500, R"({"success":true,"data":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    service.answer("GET /api/user/self", c.status, c.body);
    EXPECT_EQ(sync(repo()->GetSelfCloudForwardingEnabled()), c.expected) << c.body;
  }
}

// A 401 also gives nullopt rather than an exception.
TEST_F(ConsoleRepositoryTest, AnUnauthorizedAnswerGivesNoCloudForwardingFlag) {
  service.answer("GET /api/user/self", 401, R"({"success":false,"message":"access token invalid"})");
  EXPECT_EQ(sync(repo()->GetSelfCloudForwardingEnabled()), std::nullopt);
}

// Text that is blank after trimming spaces, newlines and tabs is refused locally, so no request
// reaches the feedback route.
TEST_F(ConsoleRepositoryTest, BlankFeedbackIsRefusedBeforeAnyRequest) {
  EXPECT_EQ(textOf(failureOf(repo()->SubmitUserFeedback(" \n\t "))), "Feedback cannot be empty");
  EXPECT_TRUE(service.requestsTo("/api/user/self/feedback").empty());
}

TEST_F(ConsoleRepositoryTest, CredentialCallsReturnTheServiceObjects) {
  service.answer("GET /api/user/self/byok/credentials", 200,
                 R"({"success":true,"data":[{"id":2,"name":"b"},{"id":1,"name":"a"}]})");
  const auto list = sync(repo()->ListByokCredentials());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], parsed(R"({"id":2,"name":"b"})").as_object());
  EXPECT_EQ(list[1], parsed(R"({"id":1,"name":"a"})").as_object());

  // Data that is not a list gives an empty list.
  service.answer("GET /api/user/self/byok/credentials", 200, R"({"success":true,"data":{"id":1}})");
  EXPECT_TRUE(sync(repo()->ListByokCredentials()).empty());

  // A list holding a non-object item raises VexMoraTypeError instead of skipping the item, unlike
  // the token pages.
  service.answer("GET /api/user/self/byok/credentials", 200, R"({"success":true,"data":[{"id":1},7]})");
  const std::exception_ptr error = failureOf(repo()->ListByokCredentials());
  try {
    std::rethrow_exception(error);
  } catch (const VexMoraTypeError&) {
  } catch (...) {
    ADD_FAILURE() << "expected a type error, got " << textOf(error);
  }

  service.answer("POST /api/user/self/byok/credentials", 200, R"({"success":true,"data":{"id":17,"name":"Mine"}})");
  EXPECT_EQ(sync(repo()->CreateByokCredential(credentialBody())), parsed(R"({"id":17,"name":"Mine"})").as_object());
  service.answer("PUT /api/user/self/byok/credentials", 200, R"({"success":true,"data":{"id":9}})");
  EXPECT_EQ(sync(repo()->UpdateByokCredential(credentialBody())), parsed(R"({"id":9})").as_object());
}

class FetchTokenKeyTest : public ConsoleFixture {
 protected:
  // Answers the key fetch in turn with the given (status, body) pairs; the last one repeats.
  void script(std::vector<std::pair<int, std::string>> answers) {
    service.on("POST /api/token/5/key", [this, answers](const FakeRequest&) {
      // calls++ yields the old count and min caps the index at the last answer. With three answers
      // the calls use indices 0, 1, 2, 2 and so on; with one answer every call gets it.
      const size_t i = std::min(calls++, answers.size() - 1);
      return FakeResponse::json(answers[i].first, answers[i].second);
    });
  }
  std::atomic<size_t> calls{0};
};

// Two 429 answers are retried after pauses of 300 ms and then 600 ms, and the third request
// succeeds.
TEST_F(FetchTokenKeyTest, RateLimitedAnswersAreRetriedAfterAPause) {
  script({{429, R"({"success":false})"}, {429, "{}"}, {200, R"({"success":true,"data":{"key":"abc123"}})"}});
  EXPECT_EQ(sync(repo()->FetchTokenKey(5)), "abc123");
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(300), std::chrono::milliseconds(600)}));
}

// At most three requests are made. The third 429 is not retried but read as an ordinary envelope,
// so its message "too many" is raised, or the fallback text when the body is empty.
TEST_F(FetchTokenKeyTest, AThirdRateLimitedAnswerIsReadAsTheAnswer) {
  script({{429, R"({"success":false,"message":"too many"})"}});
  EXPECT_EQ(textOf(failureOf(repo()->FetchTokenKey(5))), "too many");
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(waits.size(), 2u);

  calls = 0;
  waits.clear();
  script({{429, ""}});
  EXPECT_EQ(textOf(failureOf(repo()->FetchTokenKey(5))), "Failed to fetch key");
  EXPECT_EQ(calls, 3u);
}

// A 200 with an empty key returns "" rather than failing, and a numeric key is turned into text;
// neither case pauses.
TEST_F(FetchTokenKeyTest, OtherAnswersAreNotRetried) {
  script({{200, R"({"success":true,"data":{"key":""}})"}});
  EXPECT_EQ(sync(repo()->FetchTokenKey(5)), "");
  script({{200, R"({"success":true,"data":{"key":12345}})"}});
  EXPECT_EQ(sync(repo()->FetchTokenKey(5)), "12345");
  // script does not reset calls, so it counts both fetches.
  EXPECT_EQ(calls, 2u);

  calls = 0;
  // A 503 is not treated as rate limiting: one request, no pause, and the HTTP error with its
  // response reaches the caller.
  script({{503, R"({"success":false})"}});
  const std::exception_ptr error = failureOf(repo()->FetchTokenKey(5));
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(waits.empty());
  try {
    std::rethrow_exception(error);
  } catch (const http::DioException& e) {
    ASSERT_TRUE(e.response());
    EXPECT_EQ(e.response()->statusCode, 503);
  } catch (...) {
    ADD_FAILURE() << textOf(error);
  }
}

class UsageUploadTest : public ConsoleFixture {
 protected:
  // The model name carries spaces so the upload's trimming shows in the body.
  VexMoraLocalForwardUsage usage() {
    VexMoraLocalForwardUsage u;
    u.credentialId = 17;
    u.modelName = "  gpt-4o ";
    u.promptTokens = 12;
    u.completionTokens = 34;
    u.useTimeSeconds = 3;
    u.isStream = true;
    u.httpPath = "/v1/chat/completions";
    u.httpStatus = 200;
    u.prompt = "hello";
    return u;
  }
};

// The body's keys come in a fixed order and the model name is trimmed. A success on the first path
// means the second path is never requested.
TEST_F(UsageUploadTest, TheItemIsPostedInItsKeyOrder) {
  service.answer("POST /api/user/self/byok/local-forward/usage", 200, R"({"success":true})");
  EXPECT_TRUE(sync(repo()->PostLocalForwardUsageLog(usage())));
  const auto sent = service.requestsTo("/api/user/self/byok/local-forward/usage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"byok_credential_id":17,"model_name":"gpt-4o","prompt_tokens":12,"completion_tokens":34,)"
            R"("use_time_seconds":3,"is_stream":true,"http_path":"/v1/chat/completions","http_status":200,)"
            R"("prompt":"hello"})");
  EXPECT_TRUE(service.requestsTo("/api/user/byok/local-forward/usage").empty());
}

// Text of exactly kVexMoraUsageTextLimit UTF-16 units is kept; one unit more is cut to the limit
// and a marker is appended.
TEST(UsageClipTest, TextsOverTheLimitAreCutAndMarked) {
  const QString exact(kVexMoraUsageTextLimit, QLatin1Char('a'));
  EXPECT_EQ(ClipVexMoraUsageText(exact), exact);
  const QString over = exact + QStringLiteral("b");
  EXPECT_EQ(ClipVexMoraUsageText(over), exact + QStringLiteral("\n\u2026(truncated, client)"));
  // Characters are UTF-16 units: 60001 two-unit characters are over the limit.
  QString wide;
  for (int i = 0; i < 60001; ++i) wide += QStringLiteral("\U0001F600");
  // 60001 emoji take 120002 units; the clipped size is the limit plus the 21 units of
  // "\n…(truncated, client)".
  EXPECT_EQ(ClipVexMoraUsageText(wide).size(), kVexMoraUsageTextLimit + 21);

  VexMoraLocalForwardUsage u;
  u.prompt = over.toStdString();
  // The body builder clips the prompt as well, and a default usage gives no completion key.
  const boost::json::object body = VexMoraLocalForwardUsageBody(u);
  EXPECT_EQ(body.at("prompt").as_string(), (exact + QStringLiteral("\n\u2026(truncated, client)")).toStdString());
  EXPECT_FALSE(body.contains("completion"));
}

// The second path is tried whenever the first does not give a boolean true success, including a
// 200 with "true" as text. The result is true only when the second path then succeeds. Both
// requests carry the same body, and no failure is reported as a bug.
TEST_F(UsageUploadTest, TheSecondPathIsTriedWhenTheFirstFails) {
  struct Case {
    int firstStatus;
    std::string firstBody;
    int secondStatus;
    std::string secondBody;
    bool expected;
  };
  const std::vector<Case> cases = {
      {404, R"({"success":false})", 200, R"({"success":true})", true},
      {500, R"({"success":true})", 200, R"({"success":true})", true},
      {200, R"({"success":"true"})", 200, R"({"success":true})", true},
      {200, R"({"success":false})", 500, "", false},
      {502, "", 404, "not json", false},
  };
  for (const auto& c : cases) {
    service.answer("POST /api/user/self/byok/local-forward/usage", c.firstStatus, c.firstBody);
    service.answer("POST /api/user/byok/local-forward/usage", c.secondStatus, c.secondBody);
    const size_t before = service.requestsTo("/api/user/byok/local-forward/usage").size();
    EXPECT_EQ(sync(repo()->PostLocalForwardUsageLog(usage())), c.expected) << c.firstStatus << c.firstBody;
    const auto second = service.requestsTo("/api/user/byok/local-forward/usage");
    ASSERT_EQ(second.size(), before + 1);
    EXPECT_EQ(second.back().body, service.requestsTo("/api/user/self/byok/local-forward/usage").back().body);
  }
  EXPECT_TRUE(bugs.empty());
}

// Fallback texts come from the translations: simplified Chinese gets its own strings, and a key
// missing from its table falls back to English. Traditional Chinese, even with the same table,
// gets exactly the English texts.
TEST_F(ConsoleRepositoryTest, FallbackTextsComeFromTheDisplayLanguage) {
  const std::string zh =
      R"({"pages.vexMoraConsole.apiDeleteFailed":"删除失败","pages.vexMoraConsole.apiByokDeleteFailed":"BYOK 删除失败"})";
  const auto chinese = VexMoraConsoleApiMessages::fromTranslations(*localised(AppLocale::zhCn, zh));
  EXPECT_EQ(chinese.apiDeleteFailed, "删除失败");
  EXPECT_EQ(chinese.apiByokDeleteFailed, "BYOK 删除失败");
  EXPECT_EQ(chinese.apiKeyEmpty, "Key is empty");
  // Only English and simplified Chinese define them.
  const auto traditional = VexMoraConsoleApiMessages::fromTranslations(*localised(AppLocale::zhTw, zh));
  EXPECT_EQ(traditional.apiDeleteFailed, "Delete failed");
  EXPECT_EQ(traditional, VexMoraConsoleApiMessages::fromTranslations(*english()));

  // A repository built directly with these messages raises the translated fallback for a refused
  // delete.
  const auto repository = std::make_shared<VexMoraConsoleRepository>(dio(), chinese);
  service.answer("DELETE /api/token/1", 200, R"({"success":false})");
  EXPECT_EQ(textOf(failureOf(repository->DeleteToken(1))), "删除失败");
}

}  // namespace
}  // namespace vexmora::test
