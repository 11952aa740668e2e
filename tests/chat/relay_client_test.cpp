// The relay client against a fake relay on 127.0.0.1: request bodies and headers, answers and
// refusals of the chat, image and video calls, video polling, time-outs and the forced abort.
#include "relay_fixture.h"

#include <boost/json.hpp>

#include <atomic>

#include "core/async/shared_task.h"
#include "features/ai_chat/data/new_api_chat_client.h"
#include "features/ai_chat/data/relay_http_client.h"
#include "features/ai_chat/util/chat_error_classification.h"
#include "support/fake_http_server.h"

namespace vexmora::ai_chat::test {
namespace {

using vexmora::test::FakeHttpServer;
using vexmora::test::FakeRequest;
using vexmora::test::FakeResponse;

// A complete key, 16 characters after the prefix. The tests pass it padded or without "sk-" to
// show the client normalises it.
const QString kKey = QStringLiteral("sk-relaykey0123456789");

// Throws from boost::json when the text is not a JSON array.
boost::json::array messages(const char* json) { return boost::json::parse(json).as_array(); }
const auto kHello = R"([{"role": "system", "content": "be brief"}, {"role": "user", "content": "hello"}])";

// The fake server's base URL as a QString, the form the client calls take.
QString base(const FakeHttpServer& server) { return QString::fromStdString(server.baseUrl()); }

// Runs the call and gives the DioException it raised.
template <typename T>
http::DioException dioFailure(QCoro::Task<T>&& task) {
  // Returns the DioException the task threw. Any other exception, or none, records a test failure
  // and returns an unknown-type placeholder, so the caller's checks still run.
  try {
    run(std::move(task));
  } catch (const http::DioException& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a DioException: " << e.what();
  }
  ADD_FAILURE() << "no failure";
  return http::DioException(http::DioExceptionType::unknown, {});
}

template <typename T>
std::string failureText(QCoro::Task<T>&& task) {
  // Returns what() of whatever std::exception the task threw. "(no failure)" makes a missing
  // failure show up in the comparison.
  try {
    run(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Building the client validates its arguments first. A URL that is blank after trimming and
// stripping slashes (" / ") fails as "empty base url", and a blank key as "empty bearer token".
TEST(RelayClient, ForkNeedsABaseUrlAndAKey) {
  EXPECT_THROW(forkRelayChatDio(" / ", kKey), std::invalid_argument);
  EXPECT_THROW(forkRelayChatDio("http://relay", "  "), std::invalid_argument);
  try {
    forkRelayChatDio("", kKey);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "empty base url");
  }
  try {
    forkRelayChatDio("http://relay", "");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "empty bearer token");
  }
  // A valid URL is trimmed with its trailing slashes removed. The key is trimmed and given the
  // "sk-" prefix, which makes it equal to kKey.
  auto client = forkRelayChatDio(" http://relay.example/// ", " relaykey0123456789 ");
  EXPECT_EQ(client->baseUrl(), "http://relay.example");
  EXPECT_EQ(client->bearer(), kKey);
}

TEST(RelayClient, ChatCompletionSendsTheExactRequest) {
  FakeHttpServer server([](const FakeRequest&) {
    return FakeResponse::json(200, R"({"choices":[{"message":{"role":"assistant","content":"  Hi there  "}}]})");
  });
  auto relay = forkRelayChatDio(base(server) + "/", kKey);
  NewApiChatClient client(*relay);
  // Model, key and URL are trimmed before sending. With an empty base URL in the BYOK options,
  // byok_base_url is left out of the body; compare the image request below.
  const auto result =
      run(client.completeChat(base(server), " " + kKey + " ", NewApiByokOptions("cloud_proxy", "openai", 4, ""),
                              messages(kHello), "  gpt-4o  "));
  // The answer content is trimmed; the reasoning and the image list stay empty.
  EXPECT_EQ(result, (NewApiChatResult{"Hi there", "", {}}));

  ASSERT_EQ(server.requestCount(), 1u);
  const FakeRequest r = server.requests().front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  // The messages are copied unchanged, and the BYOK fields are appended after them with
  // byok_key_strategy fixed to "stored_encrypted".
  EXPECT_EQ(r.body,
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hello"}],)"
            R"("byok_mode":"cloud_proxy","byok_provider":"openai","byok_key_strategy":"stored_encrypted",)"
            R"("byok_credential_id":4})");
  EXPECT_EQ(r.header("authorization"), "Bearer " + kKey.toStdString());
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // No cookie is sent, and the user agent does not carry the app's name.
  EXPECT_EQ(r.header("cookie"), "");
  EXPECT_EQ(r.header("user-agent").find("VexMora"), std::string::npos);
}

// Any status other than 200, including 202, raises a DioException carrying the response and the
// request path. Its message is the relay's error.message, else the plain body, else "HTTP
// <status>".
TEST(RelayClient, ChatRefusalsCarryTheRelayMessage) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string message;
  };
  const Case cases[] = {
      {"error object", FakeResponse::json(402, R"({"error":{"message":"insufficient quota","code":"x"}})"),
       "insufficient quota"},
      {"empty body", FakeResponse::json(402, ""), "HTTP 402"},
      {"2xx other than 200", FakeResponse::json(202, R"({"choices":[]})"), "HTTP 202"},
      {"plain text", FakeResponse::json(503, "upstream overloaded"), "upstream overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row, so each row's request count and answer stand alone.
    FakeHttpServer server([&c](const FakeRequest&) { return c.answer; });
    auto relay = forkRelayChatDio(base(server), kKey);
    NewApiChatClient client(*relay);
    const http::DioException e =
        dioFailure(client.completeChat(base(server), kKey, {}, messages(kHello), "gpt-4o"));
    EXPECT_EQ(e.message(), c.message);
    ASSERT_TRUE(e.response());
    EXPECT_EQ(e.response()->statusCode, c.answer.status);
    EXPECT_EQ(e.requestOptions().uri.path(), "/v1/chat/completions");
  }
}

// Content and reasoning are trimmed; a null reasoning_content falls back to reasoning. With empty
// content, the reasoning is used as the content too.
TEST(RelayClient, AssistantResultParsing) {
  struct Case {
    const char* name;
    const char* body;
    NewApiChatResult result;
  };
  // List content concatenates the text parts and trims the whole: " Here " + "it is " gives "Here
  // it is". image_url may be a string or an object with url. Base64 sources become data URLs,
  // defaulting to image/png. Empty urls, url-type sources, non-object parts and other types are
  // skipped.
  const Case cases[] = {
      {"reasoning only", R"({"choices":[{"message":{"content":"","reasoning_content":" think "}}]})",
       {"think", "think", {}}},
      {"reasoning fallback field", R"({"choices":[{"message":{"content":"A","reasoning_content":null,"reasoning":"r"}}]})",
       {"A", "r", {}}},
      {"nothing", R"({"choices":[{"message":{"content":null}}]})", {}},
      {"parts",
       R"({"choices":[{"message":{"content":[{"type":"text","text":" Here "},{"type":"text","text":"it is "},)"
       R"({"type":"image_url","image_url":{"url":"https://img/1.png"}},{"type":"image_url","image_url":""},)"
       R"({"type":"image","source":{"type":"base64","data":"QUJD"}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/webp","data":"WFla"}},)"
       R"({"type":"image","source":{"type":"url","data":"no"}},"stray",{"type":"audio"}]}}]})",
       {"Here it is", "", {"https://img/1.png", "data:image/png;base64,QUJD", "data:image/webp;base64,WFla"}}},
      {"image only", R"({"choices":[{"message":{"content":[{"type":"image_url","image_url":"https://i"}]}}]})",
       {"", "", {"https://i"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewApiChatClient::parseAssistantResultFromChatMap(boost::json::parse(c.body).as_object()), c.result);
  }
  // error.message wins even when choices are present. Missing or non-array choices, a non-object
  // choice and a non-object message each raise a fixed RelayFormatError text.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"error":{"message":"model overloaded"},"choices":[]})", "model overloaded"},
      {R"({"choices":[]})", "no choices in response"},
      {R"({"choices":"x"})", "no choices in response"},
      {R"({"choices":[1]})", "invalid choice"},
      {R"({"choices":[{"message":"x"}]})", "no message"},
  };
  for (const auto& [body, text] : failures) {
    SCOPED_TRACE(body);
    try {
      NewApiChatClient::parseAssistantResultFromChatMap(boost::json::parse(body).as_object());
      ADD_FAILURE() << "parsed";
    } catch (const RelayFormatError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  try {
    // A non-object root is rejected with its JSON type name in the message.
    NewApiChatClient::decodeChatCompletionRoot(boost::json::value(42));
  } catch (const RelayFormatError& e) {
    EXPECT_STREQ(e.what(), "unexpected chat response type: int");
  }
  // A missing body and a non-object body each have their own text. Malformed JSON is expected to
  // throw as std::runtime_error.
  const std::pair<std::optional<QByteArray>, const char*> bodies[] = {
      {std::nullopt, "empty chat response body"},
      {QByteArray("[1]"), "chat response JSON is not an object"},
  };
  for (const auto& [body, text] : bodies) {
    try {
      NewApiChatClient::decodeChatCompletionRoot(body);
      ADD_FAILURE() << "decoded";
    } catch (const RelayFormatError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  EXPECT_THROW(NewApiChatClient::decodeChatCompletionRoot(std::optional<QByteArray>("{nope")), std::runtime_error);
}

TEST(RelayClient, ImageGeneration) {
  // Selects the fake relay's answer for the next image request, so one server serves every variant
  // below.
  std::atomic<int> variant{0};
  FakeHttpServer server([&variant](const FakeRequest&) {
    switch (variant.load()) {
      case 0: return FakeResponse::json(200, R"({"data":[{"url":" https://img/a.png ","b64_json":"QUJD"},{"b64_json":"WFla"},{}]})");
      case 1: return FakeResponse::json(200, R"({"data":[{"revised_prompt":"x"}]})");
      case 2: return FakeResponse::json(200, R"({"created":1})");
      default: return FakeResponse::json(500, R"({"error":{"message":"upstream"}})");
    }
  });
  auto relay = forkRelayChatDio(base(server), kKey);
  NewApiChatClient client(*relay);
  const auto history = messages(R"([{"role":"user","content":"a red fox"},{"role":"assistant","content":"ok"},
                                    {"role":"user","content":[{"type":"text","text":" a "},{"type":"text","text":"blue fox "}]}])");
  const NewApiByokOptions byok("local_forwarding", "openai", 2, "https://api.openai.com");
  // The image-model id routes to /v1/images/generations. In the first item the trimmed url wins
  // over its b64_json, b64 alone becomes a PNG data URL, and the empty item is skipped.
  EXPECT_EQ(run(client.completeForModel(base(server), kKey, byok, history, "gpt-image-1")),
            (NewApiChatResult{"", "", {"https://img/a.png", "data:image/png;base64,WFla"}}));
  const FakeRequest r = server.requests().back();
  EXPECT_EQ(r.path, "/v1/images/generations");
  // Image requests carry the same BYOK fields as chat, plus byok_base_url because the options set
  // one.
  EXPECT_EQ(r.body, R"({"model":"gpt-image-1","prompt":"a blue fox","byok_mode":"local_forwarding",)"
                    R"("byok_provider":"openai","byok_key_strategy":"stored_encrypted","byok_credential_id":2,)"
                    R"("byok_base_url":"https://api.openai.com"})");
  EXPECT_EQ(r.header("authorization"), "Bearer " + kKey.toStdString());

  variant = 1;
  // Items carrying neither url nor b64_json are an error, not an empty result.
  EXPECT_EQ(failureText(client.completeForModel(base(server), kKey, {}, history, "gpt-image-1")),
            "no image url or b64_json in response");
  variant = 2;
  EXPECT_EQ(failureText(client.completeForModel(base(server), kKey, {}, history, "gpt-image-1")),
            "no data in image response");
  variant = 3;
  // Unlike the chat refusals above, this image failure's message is just "HTTP 500", although the
  // body carries an error.message.
  EXPECT_EQ(dioFailure(client.completeForModel(base(server), kKey, {}, history, "gpt-image-1")).message(), "HTTP 500");
  const size_t sent = server.requestCount();
  // The only user text is blank, so the call fails before sending anything.
  EXPECT_EQ(failureText(client.completeForModel(base(server), kKey, {},
                                                messages(R"([{"role":"user","content":"  "},{"role":"assistant","content":"x"}])"),
                                                "gpt-image-1")),
            "empty prompt for image generation (need non-empty user text)");
  // The request count is unchanged, which proves the empty prompt was rejected before any request.
  EXPECT_EQ(server.requestCount(), sent);
}

// The prompt comes from the last message whose role is exactly "user" and that has text. The later
// image-only message and the "User" role are skipped, so "first" is chosen; no messages give "".
TEST(RelayClient, PromptIsTheLastUserText) {
  EXPECT_EQ(NewApiChatClient::promptFromOpenAiMessagesForImage(messages(
                R"([{"role":"user","content":"first"},{"role":"user","content":[{"type":"image_url","image_url":"x"}]},
                    {"role":"User","content":"not exact role"}])")),
            "first");
  EXPECT_EQ(NewApiChatClient::promptFromOpenAiMessagesForImage(messages("[]")), "");
}

TEST(RelayClient, TruncatedBodies) {
  // Up to 200 characters are kept whole. Longer text is cut to 200 plus "… (N chars total)".
  EXPECT_EQ(truncateChatLog(QString(200, 'a')), QString(200, 'a'));
  EXPECT_EQ(truncateChatLog(QString(201, 'a')), QString(200, 'a') + "… (201 chars total)");
  EXPECT_EQ(truncateChatLog(""), "");
}

// A fake relay for video tasks: the poll answers are scripted in order, the last one repeats.
struct VideoRelay {
  // Submit and the /v1/video/generations/task-1 fallback get fixed answers. Every other request,
  // the poll at /v1/videos/task-1, takes the next scripted answer, and the index is clamped so the
  // last one repeats. `polls` must not be empty.
  explicit VideoRelay(std::vector<FakeResponse> polls, FakeResponse fallback = FakeResponse::json(404, ""),
                      FakeResponse submit = FakeResponse::json(200, R"({"id":" task-1 "})"))
      : server([this, polls, fallback, submit](const FakeRequest& r) {
          if (r.path == "/v1/video/generations") return submit;
          if (r.path == "/v1/video/generations/task-1") return fallback;
          const size_t i = pollCount++;
          return polls[std::min(i, polls.size() - 1)];
        }) {}
  // Counts only poll requests; it is atomic because the server's handler updates it.
  std::atomic<size_t> pollCount{0};
  FakeHttpServer server;
};

// No real waiting: each wait moves a fake clock on by the time asked for.
struct FakeClock {
  // Held through shared_ptrs so the lambdas in every options copy see the same clock and wait log.
  std::shared_ptr<qint64> now = std::make_shared<qint64>(0);
  std::shared_ptr<std::vector<qint64>> waits = std::make_shared<std::vector<qint64>>();
  VideoPollingOptions options() const {
    VideoPollingOptions o;
    auto n = now;
    auto w = waits;
    o.nowMs = [n] { return *n; };
    // Records each wait and moves the clock on by it, so deadlines are reached without sleeping.
    o.wait = [n, w](std::chrono::milliseconds ms) -> QCoro::Task<void> {
      w->push_back(ms.count());
      *n += ms.count();
      co_await delay(std::chrono::milliseconds(0));
    };
    return o;
  }
};

const auto kVideoPrompt = R"([{"role":"user","content":"a fox running"}])";

// A video model id is submitted with only model and prompt, then polled with GET
// /v1/videos/<trimmed id>. Status matching ignores case ("Completed"). The trimmed metadata url is
// returned as a Markdown image "![](url)".
TEST(RelayVideo, PollsEveryFourSecondsUntilCompleted) {
  VideoRelay relay({FakeResponse::json(200, R"({"status":"queued"})"), FakeResponse::json(200, R"({"status":"running"})"),
                    FakeResponse::json(200, R"({"status":"Completed","metadata":{"url":" https://v/1.mp4 "}})")});
  FakeClock clock;
  auto http = forkRelayChatDio(base(relay.server), kKey);
  NewApiChatClient client(*http, clock.options());
  const auto result = run(client.completeForModel(base(relay.server), kKey,
                                                  NewApiByokOptions("cloud_proxy", "x", 1, ""),
                                                  messages(kVideoPrompt), "sora-2"));
  EXPECT_EQ(result, (NewApiChatResult{"![](https://v/1.mp4)", "", {}}));
  // One wait comes before each of the three polls, and each lasts the 4 s interval.
  EXPECT_EQ(*clock.waits, (std::vector<qint64>{4000, 4000, 4000}));  // the first poll comes 4 s after the submit
  const auto requests = relay.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/v1/video/generations");
  EXPECT_EQ(requests[0].body, R"({"model":"sora-2","prompt":"a fox running"})");  // never BYOK fields
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/v1/videos/task-1");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + kKey.toStdString());
}

// A done status ("succeeded" here) without a metadata url triggers one request to
// /v1/video/generations/task-1. There, url or data.result_url is used. No url, or an error status
// even with a url in the body, ends in "video completed but no url in response".
TEST(RelayVideo, CompletedWithoutUrlAsksTheFallback) {
  struct Case {
    const char* name;
    FakeResponse fallback;
    std::string outcome;
  };
  const Case cases[] = {
      {"url", FakeResponse::json(200, R"({"url":" https://v/2.mp4 "})"), "![](https://v/2.mp4)"},
      {"data.result_url", FakeResponse::json(200, R"({"url":"","data":{"result_url":"https://v/3.mp4"}})"),
       "![](https://v/3.mp4)"},
      {"none", FakeResponse::json(200, R"({"data":{}})"), "video completed but no url in response"},
      {"status", FakeResponse::json(500, R"({"url":"https://v/4.mp4"})"), "video completed but no url in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoRelay relay({FakeResponse::json(200, R"({"status":"succeeded","metadata":"none"})")}, c.fallback);
    FakeClock clock;
    auto http = forkRelayChatDio(base(relay.server), kKey);
    NewApiChatClient client(*http, clock.options());
    std::string outcome;
    try {
      outcome = run(client.completeVideoGenerationWithApiKey(base(relay.server), kKey, messages(kVideoPrompt), "sora-2"))
                    .content.toStdString();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(relay.server.requests().back().path, "/v1/video/generations/task-1");
  }
}

TEST(RelayVideo, FailuresOfTheTask) {
  const std::string longBody = R"({"error":")" + std::string(300, 'x') + R"("})";
  struct Case {
    const char* name;
    std::vector<FakeResponse> polls;
    FakeResponse submit;
    std::string failure;
  };
  const Case cases[] = {
      {"failed with message", {FakeResponse::json(200, R"({"status":"FAILED","error":{"message":"nsfw prompt"}})")},
       FakeResponse::json(200, R"({"task_id":"task-1"})"), "nsfw prompt"},
      {"failed without message", {FakeResponse::json(200, R"({"status":"failed"})")},
       FakeResponse::json(200, R"({"id":"task-1"})"), "video generation failed"},
      {"submit error object", {}, FakeResponse::json(200, R"({"error":{"message":"no such model"},"id":"task-1"})"),
       "no such model"},
      {"no task id", {}, FakeResponse::json(200, R"({"id":"  "})"), "no task id in video submit response"},
      {"submit status", {}, FakeResponse::json(400, longBody),
       "DioException [unknown]: HTTP 400: " + longBody.substr(0, 200) + "… (" + std::to_string(longBody.size()) +
           " chars total)"},
      {"poll status", {FakeResponse::json(404, "gone")}, FakeResponse::json(200, R"({"id":"task-1"})"),
       "DioException [unknown]: HTTP 404: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // VideoRelay needs at least one poll answer, so rows that fail before polling get a
    // placeholder "{}".
    auto polls = c.polls.empty() ? std::vector<FakeResponse>{FakeResponse::json(200, "{}")} : c.polls;
    VideoRelay relay(polls, FakeResponse::json(404, ""), c.submit);
    FakeClock clock;
    auto http = forkRelayChatDio(base(relay.server), kKey);
    NewApiChatClient client(*http, clock.options());
    EXPECT_EQ(failureText(client.completeVideoGenerationWithApiKey(base(relay.server), kKey, messages(kVideoPrompt),
                                                                   "kling-v1")),
              c.failure);
  }
}

// Each empty argument has its own message: base url, key, model, then prompt. The chat entry
// checks the base URL too. The server count proves none of them sends a request.
TEST(RelayVideo, ArgumentsAreCheckedBeforeAnyRequest) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  auto http = forkRelayChatDio(base(server), kKey);
  NewApiChatClient client(*http);
  EXPECT_EQ(failureText(client.completeVideoGenerationWithApiKey(" ", kKey, messages(kVideoPrompt), "sora-2")),
            "empty base url");
  EXPECT_EQ(failureText(client.completeVideoGenerationWithApiKey(base(server), " ", messages(kVideoPrompt), "sora-2")),
            "empty bearer token");
  EXPECT_EQ(failureText(client.completeVideoGenerationWithApiKey(base(server), kKey, messages(kVideoPrompt), " ")),
            "empty model");
  EXPECT_EQ(failureText(client.completeVideoGenerationWithApiKey(base(server), kKey, messages("[]"), "sora-2")),
            "empty prompt for video generation (need non-empty user text)");
  EXPECT_EQ(failureText(client.completeChat("", kKey, {}, messages(kHello), "gpt-4o")), "empty base url");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(RelayVideo, AQueuedTaskTimesOutAtTheDeadline) {
  // Defaults: a 900 s deadline and a 4 s interval between polls.
  EXPECT_EQ(VideoPollingOptions{}.deadline, std::chrono::seconds(900));
  EXPECT_EQ(VideoPollingOptions{}.interval, std::chrono::seconds(4));
  VideoRelay relay({FakeResponse::json(200, R"({"status":"queued"})")});
  FakeClock clock;
  auto options = clock.options();
  options.deadline = std::chrono::seconds(40);  // the loop is the same; fewer requests to the fake relay
  auto http = forkRelayChatDio(base(relay.server), kKey);
  NewApiChatClient client(*http, options);
  EXPECT_EQ(failureText(client.completeVideoGenerationWithApiKey(base(relay.server), kKey, messages(kVideoPrompt),
                                                                 "veo3")),
            "video generation timed out while polling");
  EXPECT_EQ(relay.pollCount.load(), 10u);  // a poll after each 4 s wait until the deadline is reached
  // Ten waits of 4000 ms put the clock at exactly 40000, the deadline, and no eleventh wait
  // happens.
  EXPECT_EQ(*clock.now, 40000);
}

// completeChat with a video model id, trimmed here from " hailuo-02 ", goes to the video flow. It
// returns the Markdown link, and the empty BYOK options add nothing to the submit body.
TEST(RelayVideo, ChatCallsOfVideoModelsGoToVideoGeneration) {
  VideoRelay relay({FakeResponse::json(200, R"({"status":"success","metadata":{"url":"u"}})")});
  FakeClock clock;
  auto http = forkRelayChatDio(base(relay.server), kKey);
  NewApiChatClient client(*http, clock.options());
  EXPECT_EQ(run(client.completeChat(base(relay.server), kKey, {}, messages(kVideoPrompt), " hailuo-02 ")).content,
            "![](u)");
  EXPECT_EQ(relay.server.requests().front().body, R"({"model":"hailuo-02","prompt":"a fox running"})");
}

TEST(RelayClientTransport, ForcedCloseAbortsTheRunningRequest) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r = FakeResponse::json(200, R"({"choices":[]})");
    // The 800 ms delay keeps the request running when close(true) fires at 50 ms.
    r.delayMs = 800;
    return r;
  });
  auto relay = forkRelayChatDio(base(server), kKey);
  NewApiChatClient client(*relay);
  // The timer is parented to the client, so the close runs on its thread during the request.
  QTimer::singleShot(50, relay.get(), [&relay] { relay->close(true); });
  std::exception_ptr failure;
  try {
    run(client.completeChat(base(server), kKey, {}, messages(kHello), "gpt-4o"));
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const http::DioException& e) {
    // A forced close surfaces as a cancel-type DioException, which the abort classifier below
    // recognises.
    EXPECT_EQ(e.type(), http::DioExceptionType::cancel);
  }
  EXPECT_TRUE(isPlaygroundChatRequestAbortedByClient(failure));
  // A closed client refuses new requests with std::logic_error.
  EXPECT_THROW(relay->open(RelayRequest{}), std::logic_error);
}

TEST(RelayClientTransport, TimeOutsAndRefusedConnections) {
  FakeHttpServer silent([](const FakeRequest&) {
    FakeResponse r = FakeResponse::json(200, "{}");
    r.delayMs = 800;
    return r;
  });
  // The limits are 5 s and 150 ms, and only the 150 ms one is shorter than the server's 800 ms
  // delay. The expected failure is receiveTimeout.
  RelayHttpClient slow(base(silent), kKey, RelayClientTimeouts{std::chrono::seconds(5), std::chrono::milliseconds(150)});
  RelayRequest request;
  request.target = "/v1/videos/x";
  EXPECT_EQ(dioFailure(slow.send(request)).type(), http::DioExceptionType::receiveTimeout);

  // Nobody listens: a transport failure, not an answer.
  const auto port = vexmora::test::freeLoopbackPort();
  RelayHttpClient refused("http://127.0.0.1:" + QString::number(port), kKey);
  EXPECT_EQ(dioFailure(refused.send(request)).type(), http::DioExceptionType::connectionError);

  // Any status is an answer of the client itself.
  FakeHttpServer teapot([](const FakeRequest&) { return FakeResponse::json(418, "short and stout"); });
  RelayHttpClient client(base(teapot), kKey);
  // send() returns any status, 418 included, as an answer, with the body as data. Only the
  // chat-level calls above turn statuses other than 200 into failures.
  const auto answer = run(client.send(request));
  EXPECT_EQ(answer.statusCode, 418);
  EXPECT_EQ(answer.data, "short and stout");
}

}  // namespace
}  // namespace vexmora::ai_chat::test
