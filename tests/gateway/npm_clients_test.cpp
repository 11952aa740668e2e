// The official OpenAI and Anthropic client libraries, run by Node.js, talk to the gateway, which
// converts each call for an upstream that speaks the other protocol. What counts is what the
// libraries themselves report: text, tool calls, usage and the stop reason.
#include <QFileInfo>
#include <QProcess>

#include "forwarding_fixture.h"

namespace vexmora::test {
namespace {

namespace bj = boost::json;

// Builds one server-sent event frame: an event line, a data line, and the blank line that ends it.
// The answers below sometimes concatenate two frames into one element, so a single chunk from the
// fake upstream can carry two events at once.
std::string sse(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

// An Anthropic-style vendor: a text block, then a tool call.
FakeResponse anthropicAnswer(bool stream) {
  // Both shapes carry the same result: the text "Let me check.", one get_weather call for Paris,
  // stop reason tool_use, and 21 input and 9 output tokens. The whole answer holds both blocks in
  // one body.
  if (!stream)
    return FakeResponse::json(200, R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-test",)"
                                   R"("content":[{"type":"text","text":"Let me check."},)"
                                   R"({"type":"tool_use","id":"toolu_01","name":"get_weather","input":{"city":"Paris"}}],)"
                                   R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":21,"output_tokens":9}})");
  // Each element is one chunk sent by the fake server. The text arrives as "Let me " plus
  // "check.", and the tool input as two partial_json pieces that only join to {"city":"Paris"}, so
  // the gateway must reassemble them. message_start reports 1 output token and message_delta the
  // final 9.
  return FakeResponse::sse({
      sse("message_start", R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant",)"
                           R"("model":"claude-sonnet-test","content":[],"stop_reason":null,"usage":{"input_tokens":21,"output_tokens":1}}})"),
      sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
          sse("ping", R"({"type":"ping"})"),
      sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})"),
      sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"check."}})") +
          sse("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      sse("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
                                 R"("id":"toolu_01","name":"get_weather","input":{}}})"),
      sse("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})"),
      sse("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})") +
          sse("content_block_stop", R"({"type":"content_block_stop","index":1})"),
      sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":9}})") +
          sse("message_stop", R"({"type":"message_stop"})"),
  });
}

// Wraps one delta in a chat.completion.chunk data line. finish is inserted as raw JSON, so it
// defaults to the literal null and callers pass a quoted string such as "\"tool_calls\"" to end
// the choice.
std::string openAiChunk(const std::string& delta, const std::string& finish = "null") {
  return R"(data: {"id":"chatcmpl-01","object":"chat.completion.chunk","created":1,"model":"gpt-4o-test","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
}

// An OpenAI-style vendor: the same text and tool call.
FakeResponse openAiAnswer(bool stream) {
  // Same text, tool call and counts as anthropicAnswer (21 prompt, 9 completion, 30 total), in
  // chat-completions shape.
  if (!stream)
    return FakeResponse::json(200, R"({"id":"chatcmpl-01","object":"chat.completion","created":1,"model":"gpt-4o-test",)"
                                   R"("choices":[{"index":0,"message":{"role":"assistant","content":"Let me check.",)"
                                   R"("tool_calls":[{"id":"call_01","type":"function","function":{"name":"get_weather",)"
                                   R"("arguments":"{\"city\":\"Paris\"}"}}]},"finish_reason":"tool_calls"}],)"
                                   R"("usage":{"prompt_tokens":21,"completion_tokens":9,"total_tokens":30}})");
  // The first tool-call chunk carries the id and name with empty arguments, and the next two
  // append argument pieces at index 0. An empty delta then carries finish_reason, a chunk with
  // empty choices carries only usage, and [DONE] ends the stream.
  return FakeResponse::sse({
      openAiChunk(R"({"role":"assistant","content":""})"),
      openAiChunk(R"({"content":"Let me "})"),
      openAiChunk(R"({"content":"check."})"),
      openAiChunk(R"({"tool_calls":[{"index":0,"id":"call_01","type":"function","function":{"name":"get_weather","arguments":""}}]})"),
      openAiChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]})"),
      openAiChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]})"),
      openAiChunk("{}", "\"tool_calls\""),
      R"(data: {"id":"chatcmpl-01","object":"chat.completion.chunk","created":1,"model":"gpt-4o-test","choices":[],)"
      R"("usage":{"prompt_tokens":21,"completion_tokens":9,"total_tokens":30}})" "\n\n",
      "data: [DONE]\n\n",
  });
}

// exitCode stays -1 when the process never started or did not end normally; out and err collect
// the script's stdout and stderr.
struct ClientRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// One parameter set. upstreamPath is the path the fake upstream must see, and toolCallId is the
// upstream's id as it must come out of the library. stop is the stop reason in the library's own
// vocabulary.
struct LibraryCase {
  std::string sdk;  // the client library the coding tool uses
  bool stream;
  std::string upstreamPath;
  std::string toolCallId;
  std::string stop;
  // The usage as the library reports it, or null when the answer carries none.
  std::string usage;
};

// Gives gtest a readable name for each parameter, such as "openai client, streamed", in failure
// output.
void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.sdk << (c.stream ? " client, streamed" : " client, whole"); }

class NpmClients : public ForwardingFixture, public ::testing::WithParamInterface<LibraryCase> {
 protected:
  // Runs the client while this thread's event loop keeps serving the gateway.
  ClientRun runClient(const std::string& sdk, bool stream) {
    // The script finds the libraries through NODE_PATH and the gateway through the fixture's
    // loopback port and valid key. It takes the library name and "stream" or "whole" as arguments.
    QProcess node;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("NODE_PATH", VEXMORA_NPM_CLIENTS_MODULES);
    env.insert("VEXMORA_GATEWAY_URL", QString("http://127.0.0.1:%1").arg(port));
    env.insert("VEXMORA_GATEWAY_KEY", QString::fromStdString(kValidKey));
    node.setProcessEnvironment(env);
    node.start(VEXMORA_NODE, {VEXMORA_NPM_CLIENT_SCRIPT, QString::fromStdString(sdk), stream ? "stream" : "whole"});
    ClientRun r;
    if (!node.waitForStarted(10000)) {
      r.err = node.errorString().toStdString();
      return r;
    }
    // waitForFinished would block this thread, and this thread's event loop serves the gateway.
    // spinUntil keeps events flowing while it polls the process state; after 60 s the process is
    // killed and given up to 5 s to exit.
    if (!spinUntil([&] { return node.state() == QProcess::NotRunning; }, std::chrono::milliseconds(60000))) {
      node.kill();
      node.waitForFinished(5000);
      r.err = "the client did not finish";
    }
    // A crash or kill becomes -1, so the test's check for exit code 0 fails. Output is read only
    // after the process ended, so it holds everything the script printed.
    r.exitCode = node.exitStatus() == QProcess::NormalExit ? node.exitCode() : -1;
    r.out += node.readAllStandardOutput().toStdString();
    r.err += node.readAllStandardError().toStdString();
    return r;
  }
};

TEST_P(NpmClients, LibraryReportsTheConvertedAnswer) {
  const auto& c = GetParam();
  // Stops early with an install hint when the node modules are absent, rather than failing later
  // inside the client; only the openai package is checked.
  ASSERT_TRUE(QFileInfo::exists(QString(VEXMORA_NPM_CLIENTS_MODULES) + "/openai"))
      << "the client libraries are missing: scripts/run-tests installs them into " << VEXMORA_NPM_CLIENTS_MODULES;

  // The fake upstream chooses by path: anything ending in /v1/messages gets the Anthropic shape,
  // everything else the OpenAI shape. Streaming is detected by finding the exact text
  // "stream":true in the raw body.
  FakeHttpServer upstream([](const FakeRequest& req) {
    const bool stream = req.body.find("\"stream\":true") != std::string::npos;
    return req.path.ends_with("/v1/messages") ? anthropicAnswer(stream) : openAiAnswer(stream);
  });
  // Each case crosses protocols. The OpenAI library is routed to the Anthropic-style upstream
  // under /anthropic.com with "claude", and the Anthropic library to the OpenAI-style upstream
  // under /v1.
  if (c.sdk == "openai")
    routeTo(upstream.baseUrl() + "/anthropic.com", "claude");
  else
    routeTo(upstream.baseUrl() + "/v1");

  const auto run = runClient(c.sdk, c.stream);
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  // The script prints one JSON object with text, stop, usage and toolCalls; anything else fails
  // here with the raw output.
  const auto report = parseJson(run.out);
  ASSERT_TRUE(report.is_object()) << run.out;
  const auto& r = report.as_object();
  EXPECT_EQ(r.at("text"), "Let me check.") << run.out;
  EXPECT_EQ(r.at("stop"), c.stop.c_str()) << run.out;
  // For the streamed OpenAI case c.usage is "null", which parses to JSON null, so the library must
  // report no usage at all.
  EXPECT_EQ(r.at("usage"), parseJson(c.usage)) << run.out;
  const auto& calls = r.at("toolCalls").as_array();
  ASSERT_EQ(calls.size(), 1u) << run.out;
  EXPECT_EQ(calls[0], parseJson(R"({"id":")" + c.toolCallId + R"(","name":"get_weather","input":{"city":"Paris"}})"))
      << run.out;

  // The upstream got the request in its own protocol, with the route's credential.
  ASSERT_EQ(upstream.requestCount(), 1u);
  const auto seen = upstream.requests().at(0);
  EXPECT_EQ(seen.path, c.upstreamPath);
  const auto sent = parseJson(seen.body).as_object();
  // A whole request may omit stream or send false; both count as not streaming.
  EXPECT_EQ(sent.contains("stream") && sent.at("stream") == true, c.stream) << seen.body;
  const auto& tool = sent.at("tools").as_array().at(0).as_object();
  // The tool definition must arrive converted. Anthropic tools have a top-level name and
  // input_schema, and OpenAI tools nest the name under function. The credential likewise travels
  // as x-api-key for Anthropic and as a Bearer authorization for OpenAI.
  if (c.sdk == "openai") {
    EXPECT_EQ(seen.header("x-api-key"), "upstream-secret-key");
    EXPECT_EQ(tool.at("name"), "get_weather") << seen.body;
    EXPECT_TRUE(tool.contains("input_schema")) << seen.body;
  } else {
    EXPECT_EQ(seen.header("authorization"), "Bearer upstream-secret-key");
    EXPECT_EQ(tool.at("function").as_object().at("name"), "get_weather") << seen.body;
  }

  // One log row, with the prompt tokens the upstream reported.
  ASSERT_EQ(logSink->entries.size(), 1u);
  // 21 is the input count both fake upstreams report, so this holds in every case, including the
  // streamed OpenAI one whose client sees no usage.
  EXPECT_EQ(logSink->entries[0].promptTokens, 21);
}

// The converted OpenAI stream carries no usage chunk; the log row above still has the usage.
INSTANTIATE_TEST_SUITE_P(
    BothDirections, NpmClients,
    ::testing::Values(
        LibraryCase{"openai", false, "/anthropic.com/v1/messages", "toolu_01", "tool_calls",
                    R"({"prompt_tokens":21,"completion_tokens":9,"total_tokens":30})"},
        LibraryCase{"openai", true, "/anthropic.com/v1/messages", "toolu_01", "tool_calls", "null"},
        LibraryCase{"anthropic", false, "/v1/chat/completions", "call_01", "tool_use",
                    R"({"input_tokens":21,"output_tokens":9,"cache_creation_input_tokens":0,"cache_read_input_tokens":0})"},
        LibraryCase{"anthropic", true, "/v1/chat/completions", "call_01", "tool_use",
                    R"({"input_tokens":0,"output_tokens":9})"}),
    [](const auto& info) { return info.param.sdk + (info.param.stream ? "Stream" : "Whole"); });

}  // namespace
}  // namespace vexmora::test
