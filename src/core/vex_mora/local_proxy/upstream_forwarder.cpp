/*
 * Relays one tool request to its upstream and the answer back. forward converts the body when
 * protocols differ and copies the client's headers without its credentials, then adds the route's
 * auth. It retries 429, 502, 503 and 504 up to twice with paced waits. It then copies status and
 * headers and picks one branch: normalized errors for 400 and up, whole-body or streaming
 * conversion for a converted 200, passthrough otherwise. Each branch returns a ResponseCapture,
 * which forward later uses for the log store entry and the usage callback.
 */
#include "core/vex_mora/local_proxy/upstream_forwarder.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QUrl>
#include <QUrlQuery>

#include <boost/json.hpp>

#include "core/async/shared_task.h"
#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/conversion/anthropic_to_openai.h"
#include "core/vex_mora/local_proxy/conversion/openai_to_anthropic.h"
#include "core/vex_mora/local_proxy/conversion/protocol_converter.h"
#include "core/vex_mora/local_proxy/gateway_diagnostics.h"
#include "core/vex_mora/local_proxy/gateway_http.h"
#include "core/vex_mora/local_proxy/route_selection.h"
#include "core/vex_mora/local_proxy/upstream_client.h"
#include "core/vex_mora/local_proxy/upstream_errors.h"
#include "core/vex_mora/local_proxy/usage_extraction.h"

namespace vexmora::local_proxy {
namespace {

void say(const std::string& message) { diag(kServerTag, message); }

// Time allowed from the start of the socket connect until the request is sent.
constexpr std::chrono::milliseconds kConnectTimeout{60000};
// Whole upstream bodies held in memory (error normalisation, whole-body conversion).
constexpr qsizetype kWholeBodyLimit = 64 * 1024 * 1024;
// 2 MiB of request or response text per log entry before truncation.
constexpr qsizetype kLogTextLimit = 2097152;

// Lets forward tell a header time-out, answered with 504, from other failures, answered with 502.
class UpstreamTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string flag(std::optional<bool> v) { return v ? (*v ? "true" : "false") : "null"; }
std::string flag(bool v) { return v ? "true" : "false"; }
std::string name(ApiProtocol p) { return std::string(apiProtocolName(p)); }

// Auth comes from the route's adapter, and length and accept-encoding are set per attempt, so only
// gzip is asked for, which UpstreamCall decodes.
bool strippedRequestHeader(const std::string& lowerName) {
  return lowerName == "authorization" || lowerName == "x-api-key" || lowerName == "api-key" || lowerName == "host" ||
         lowerName == "connection" || lowerName == "content-length" || lowerName == "accept-encoding";
}

std::string logText(const QByteArray& bytes) {
  if (bytes.size() > kLogTextLimit) return decodeUtf8Lenient(bytes.left(kLogTextLimit)) + "\n…(truncated)";
  return decodeUtf8Lenient(bytes);
}

// Any exception from close is swallowed, so a failed close cannot replace the branch's own result.
void closeQuietly(HttpExchange& client) {
  try {
    client.close();
  } catch (...) {
  }
}

// Keeps the part before any parameters, lowercased: "Text/Event-Stream; charset=utf-8" gives
// "text/event-stream". An absent or blank value gives "unknown".
std::string mimeType(const std::optional<std::string>& contentType) {
  if (!contentType) return "unknown";
  auto t = lowerAscii(trimmed(contentType->substr(0, contentType->find(';'))));
  return t.empty() ? "unknown" : t;
}

}  // namespace

UpstreamForwarder::UpstreamForwarder(LocalProxyServer& server) : server_(server) {}
UpstreamForwarder::~UpstreamForwarder() = default;

// Created on demand with the server's idle-close timing, so a client torn down by
// closeUpstreamClient is rebuilt on the next forward.
UpstreamClient& UpstreamForwarder::obtainUpstreamClient() {
  if (!client_) client_ = std::make_unique<UpstreamClient>(server_.timings().upstreamIdleClose);
  return *client_;
}

void UpstreamForwarder::closeUpstreamClient() {
  if (client_) client_->closeWithForce();
  client_.reset();
}

// Every failure inside the try block ends in one of its catches. The logging and usage reporting
// after it run however the request ended, and modelName only labels them.
QCoro::Task<void> UpstreamForwarder::forward(std::shared_ptr<HttpExchange> ex, LocalProxyRoute route, QByteArray body,
                                             std::optional<std::string> modelName) {
  QElapsedTimer stopwatch;
  stopwatch.start();
  const std::string path = ex->path();
  std::optional<int> lastStatus;
  std::optional<std::string> errorText;
  bool isEventStream = false;
  ResponseCapture capture;
  std::unique_ptr<UpstreamCall> call;
  std::string failure;
  bool timedOut = false;

  try {
    auto& client = obtainUpstreamClient();
    const std::string_view bodyView(body.constData(), static_cast<size_t>(body.size()));
    // Without a conversion the original body and path go out unchanged, and both protocols are
    // inferred from the route and the path.
    const auto conversion = ProtocolConverter::maybeConvert(bodyView, path, route.provider, route.targetBaseUrl);
    const QByteArray outgoing = conversion ? QByteArray::fromStdString(conversion->body) : body;
    const std::string outgoingPath = conversion ? conversion->upstreamPath : path;
    const ApiProtocol upstreamProtocol =
        conversion ? conversion->upstreamProtocol
                   : ProtocolConverter::upstreamProtocolForProvider(route.provider, route.targetBaseUrl);
    const ApiProtocol inboundProtocol =
        conversion ? conversion->inboundProtocol : ProtocolConverter::detectInboundProtocol(path);
    const auto& adapter = ProviderAdapter::forRoute(route.provider, route.targetBaseUrl, upstreamProtocol);

    logRequestPayloadSummary(conversion.has_value(), outgoing, body, path);
    if (conversion) say("  Protocol conversion: " + name(inboundProtocol) + " → " + name(upstreamProtocol));
    const auto upstreamStreamFlag = parseStreamFlagFromBody(outgoing);
    say("Route path: provider=" + route.provider + " baseUrl=" + route.targetBaseUrl + " inbound=" +
        name(inboundProtocol) + " upstream=" + name(upstreamProtocol) + " conversion=" + flag(conversion.has_value()) +
        " stream(inbound=" + flag(parseStreamFlagFromBody(body)) + " upstream=" + flag(upstreamStreamFlag) + ")");

    // The tool's query parameters replace any query in the built target URL.
    QUrl url(QString::fromStdString(buildTargetUrl(route.targetBaseUrl, outgoingPath)));
    if (const auto params = ex->queryParameters(); !params.empty()) {
      QUrlQuery query;
      for (const auto& [k, v] : params) query.addQueryItem(QString::fromStdString(k), QString::fromStdString(v));
      url.setQuery(query);
    }
    const std::string urlText = url.toString(QUrl::FullyEncoded).toStdString();
    say("  → " + urlText);
    logForwardedRequestToUpstream(outgoing, ex->headers(), ex->method(), urlText);

    const auto& timings = server_.timings();
    // Image requests get their own header time-out, chosen by scanning the outgoing body.
    const auto timeout = looksLikeImageRequestBody(outgoing) ? timings.upstreamHeadersForImages : timings.upstreamHeaders;

    // The client's headers, each name once (repeated values joined), minus its credentials.
    std::vector<std::pair<std::string, std::string>> copied;
    // Repeated headers merge in first-seen order, so two values "a" and "b" become "a, b".
    for (const auto& [n, v] : ex->headers()) {
      if (strippedRequestHeader(n)) continue;
      auto it = std::find_if(copied.begin(), copied.end(), [&](const auto& p) { return p.first == n; });
      if (it == copied.end())
        copied.emplace_back(n, v);
      else
        it->second += ", " + v;
    }

    // Each attempt builds a fresh request and UpstreamCall. Attempts 0 to 2 mean at most three
    // sends, and a non-transient status or the third answer leaves the loop with call still
    // holding that answer.
    for (int attempt = 0;; ++attempt) {
      QNetworkRequest request(url);
      for (const auto& [n, v] : copied) request.setRawHeader(QByteArray::fromStdString(n), QByteArray::fromStdString(v));
      request.setRawHeader("accept-encoding", "gzip");
      say("  Upstream auth: " + maskGatewaySecret(route.apiKey) + " (" + route.provider + ")");
      // Auth is set after the copied headers, so it replaces any same-named client header; the
      // adapter can read client headers through the lookup.
      adapter.applyAuthHeaders(
          [&request](std::string_view n, std::string_view v) {
            request.setRawHeader(QByteArray(n.data(), static_cast<qsizetype>(n.size())),
                                 QByteArray(v.data(), static_cast<qsizetype>(v.size())));
          },
          route.apiKey, [&ex](std::string_view n) { return ex->header(lowerAscii(n)); });
      // Set explicitly because a converted body differs in length from the one the tool sent.
      request.setRawHeader("content-length", QByteArray::number(outgoing.size()));

      call = std::make_unique<UpstreamCall>(client.send(request, QByteArray::fromStdString(ex->method()), outgoing), ex,
                                            timeout, kConnectTimeout);
      // A departed client, a header time-out and a transport failure each become an exception for
      // the catches below.
      const auto head = co_await call->waitForHead();
      if (head == UpstreamCall::Head::clientGone) throw ClientGoneError();
      if (head == UpstreamCall::Head::timedOut)
        throw UpstreamTimeoutError("Upstream request timed out after " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s");
      if (head == UpstreamCall::Head::failed) throw std::runtime_error(call->errorText());
      const int status = call->status();
      lastStatus = status;
      const bool transient = status == 429 || status == 502 || status == 503 || status == 504;
      if (!transient || attempt >= 2) break;
      const auto wait = retryDelayForUpstreamFailure(status, call->header("retry-after"), attempt);
      say("  ← " + std::to_string(status) + " from upstream, retry " + std::to_string(attempt + 1) + "/2 after " +
          std::to_string(wait.count()) + "ms");
      // The retried answer is read to its end (up to 64 MiB) before being dropped. Read failures
      // are ignored, except a departed client.
      QByteArray discarded;
      try {
        co_await call->readAllInto(discarded, kWholeBodyLimit);
      } catch (const ClientGoneError&) {
        throw;
      } catch (...) {
      }
      call.reset();
      if (wait.count() > 0) {
        // timings.retryWait, when set, replaces the real delay.
        if (timings.retryWait)
          co_await timings.retryWait(wait);
        else
          co_await delay(wait);
      }
      // A client that left during the wait ends the request before another send.
      if (ex->clientGone()) throw ClientGoneError();
    }

    // Every break follows a received head, so lastStatus is set here.
    const int status = *lastStatus;
    // Case-insensitive, so "text/event-stream; charset=utf-8" counts.
    isEventStream = lowerAscii(call->header("content-type").value_or("")).find("event-stream") != std::string::npos;
    logUpstreamResponseHeaders(status, call->headers());
    say("  Upstream mode: status=" + std::to_string(status) + " content-type=" + mimeType(call->header("content-type")) +
        " isEventStream=" + flag(isEventStream) + " stream(upstreamReq=" + flag(upstreamStreamFlag) + ")");

    ex->setStatus(status);
    ex->addHeader("access-control-allow-origin", "*");
    // Length, framing and encoding headers are dropped because the relayed body is the decoded
    // one.
    for (const auto& [n, v] : call->headers())
      if (n != "transfer-encoding" && n != "content-length" && n != "content-encoding") ex->addHeader(n, v);
    say("  ← " + std::to_string(status));

    if (status >= 400) {
      say("  Response handling: normalized error branch (stream=" + flag(isEventStream) +
          " conversion=" + flag(conversion.has_value()) + ")");
      capture = co_await handleUpstreamErrorResponse(*call, *ex);
    } else if (conversion && status == 200) {
      say("  Response handling: conversion branch (stream=" + flag(isEventStream) + " " + name(upstreamProtocol) + "->" +
          name(inboundProtocol) + ")");
      // No co_await inside ?: here: GCC 12 evaluates both arms.
      if (isEventStream)
        capture = co_await handleStreamingConversion(*call, *ex, inboundProtocol, upstreamProtocol);
      else
        capture = co_await handleNonStreamingConversion(*call, *ex, inboundProtocol, upstreamProtocol);
    } else {
      say("  Response handling: passthrough branch (stream=" + flag(isEventStream) +
          " conversion=" + flag(conversion.has_value()) + ")");
      capture = co_await streamResponse(*call, *ex);
    }

    const auto preview = decodeUtf8Lenient(capture.previewBytes);
    // Logged to show whether the relayed answer contained a message_stop event.
    const bool sawMessageStop = preview.find("event: message_stop") != std::string::npos ||
                                preview.find("\"type\":\"message_stop\"") != std::string::npos;
    say("  Client mode: path=" + path + " previewBytes=" + std::to_string(capture.previewBytes.size()) +
        " totalBytes=" + std::to_string(capture.totalBytes) + " truncated=" + flag(capture.truncated) +
        " sawMessageStop=" + flag(sawMessageStop));
    logStreamedClientResponse(path, status, capture.totalBytes, capture.truncated);
  } catch (const ClientGoneError& e) {
    // A departed client gets no answer, but errorText is set so the log records it and the usage
    // callback is skipped.
    failure = e.what();
    errorText = failure;
  } catch (const UpstreamTimeoutError& e) {
    failure = e.what();
    timedOut = true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Releasing the call here aborts a reply that is still running before any error answer goes out.
  call.reset();

  // Only failures not yet answered reach here: a time-out gets the normalized 504, and anything
  // else is reported and answered with 502.
  if (!failure.empty() && !errorText) {
    say("Forward error: " + failure);
    errorText = failure;
    if (timedOut) {
      respondNormalizedTimeout(*ex, failure);
    } else {
      server_.reportBug("_forwardToUpstream", failure);
      LocalProxyServer::respondError(*ex, 502, "Upstream error: " + failure);
    }
  }

  const auto elapsed = stopwatch.elapsed();
  const auto usage = parseLocalProxyUsageFromTail(decodeUtf8Lenient(capture.tailForUsage));
  const auto requestLog = logText(body);
  const auto responseLog = logText(capture.fullResponseForLog);
  if (const auto& store = server_.logStore()) {
    LocalProxyLogEntry entry;
    entry.timestamp = QDateTime::currentDateTime();
    entry.method = ex->method();
    entry.path = path;
    entry.provider = route.provider;
    entry.routeId = route.id;
    entry.model = modelName;
    entry.statusCode = lastStatus;
    entry.latencyMs = elapsed;
    entry.error = errorText;
    entry.promptTokens = usage.promptTokens;
    entry.completionTokens = usage.completionTokens;
    entry.requestBody = clipLogBody(requestLog);
    entry.responseBody = clipLogBody(responseLog);
    store->add(std::move(entry));
  }
  say("LOG: " + ex->method() + " " + path + " → " + route.provider + " model=" + modelName.value_or("null") +
      " status=" + (lastStatus ? std::to_string(*lastStatus) : std::string("null")) + " " + std::to_string(elapsed) +
      "ms");
  // Usage is reported only when the relay finished without error and got a status, and that
  // includes upstream 4xx and 5xx answers.
  if (const auto& onUsage = server_.onLocalForwardUsage();
      onUsage && !errorText && lastStatus && *lastStatus >= 200 && *lastStatus <= 599) {
    LocalForwardUsage u;
    u.route = route;
    u.modelName = modelName;
    u.httpPath = path;
    u.httpStatus = *lastStatus;
    u.useTimeMs = elapsed;
    u.isStream = isEventStream;
    u.responseTailBytes = capture.tailForUsage.toStdString();
    u.requestBodyForLog = requestLog;
    u.responseBodyForLog = responseLog;
    onUsage(u);
  }
}

// ---------------------------------------------------------------------------------------------
// Relay branches

QCoro::Task<ResponseCapture> streamResponse(UpstreamCall& upstream, HttpExchange& client) {
  // Waits for the tool's side to drain after each chunk, so a slow tool holds back reading from
  // the upstream. A failure mid-stream ends the relay with what was already sent, and the
  // connection is closed either way.
  ResponseCapture capture;
  try {
    while (auto chunk = co_await upstream.nextChunk()) {
      capture.addReceived(*chunk);
      client.write(*chunk);
      capture.addSent(*chunk);
      co_await client.waitForDrain();
    }
  } catch (const std::exception& e) {
    say(std::string("Streaming failed: ") + e.what());
  }
  closeQuietly(client);
  co_return capture;
}

// A failed read still yields a normalized answer from whatever arrived, using the status forward
// already set. The capture keeps both the sent and the raw bytes.
QCoro::Task<ResponseCapture> handleUpstreamErrorResponse(UpstreamCall& upstream, HttpExchange& client) {
  QByteArray raw;
  try {
    co_await upstream.readAllInto(raw, kWholeBodyLimit);
  } catch (const std::exception& e) {
    say(std::string("Error response read failed: ") + e.what());
  }
  const QByteArray normalized = normalizeUpstreamErrorBody(raw, client.status());
  client.setHeader("content-type", "application/json");
  try {
    client.send(normalized);
  } catch (const std::exception& e) {
    say(std::string("Failed to write normalized error response: ") + e.what());
    closeQuietly(client);
  }
  co_return ResponseCapture::ofWhole(normalized, raw);
}

// A protocol pair the SSE converter does not handle falls back to passthrough. finish flushes what
// the converter still holds, but only when no error interrupted the loop.
QCoro::Task<ResponseCapture> handleStreamingConversion(UpstreamCall& upstream, HttpExchange& client,
                                                       ApiProtocol inbound, ApiProtocol upstreamProtocol) {
  client.setHeader("content-type", "text/event-stream");
  if (!SseRelayConverter::converts(inbound, upstreamProtocol)) co_return co_await streamResponse(upstream, client);
  SseRelayConverter converter(inbound, upstreamProtocol, newStreamId(inbound));
  ResponseCapture capture;
  auto send = [&](const std::string& out) {
    if (out.empty()) return;
    const QByteArray bytes = QByteArray::fromStdString(out);
    client.write(bytes);
    capture.addSent(bytes);
  };
  try {
    while (auto chunk = co_await upstream.nextChunk()) {
      capture.addReceived(*chunk);
      send(converter.feed(*chunk));
      co_await client.waitForDrain();
    }
    send(converter.finish());
  } catch (const std::exception& e) {
    say(std::string("Streaming conversion failed: ") + e.what());
  }
  if (capture.totalBytes == 0 && !capture.tailForUsage.isEmpty())
    say("  Stream conversion wrote 0 bytes but upstream had " + std::to_string(capture.tailForUsage.size()) +
        "B raw — likely unsupported content-encoding (only gzip answers are decompressed; ask the upstream for gzip)");
  closeQuietly(client);
  co_return capture;
}

// A failed or partial read is still converted from what arrived. Any conversion problem sends the
// raw upstream body unchanged instead of an error.
QCoro::Task<ResponseCapture> handleNonStreamingConversion(UpstreamCall& upstream, HttpExchange& client,
                                                          ApiProtocol inbound, ApiProtocol upstreamProtocol) {
  QByteArray raw;
  try {
    co_await upstream.readAllInto(raw, kWholeBodyLimit);
  } catch (const std::exception& e) {
    say(std::string("Non-streaming read failed: ") + e.what());
  }
  QByteArray out;
  try {
    if (!isValidUtf8(raw)) throw std::runtime_error("upstream body is not valid UTF-8");
    bool ok = false;
    auto parsed = json::parse(std::string_view(raw.constData(), static_cast<size_t>(raw.size())), &ok);
    if (!ok || !parsed.is_object()) throw std::runtime_error("upstream body is not a JSON object");
    boost::json::object converted;
    // Only the two cross directions convert; equal protocols throw and fall back to the raw body.
    if (inbound == ApiProtocol::anthropic && upstreamProtocol == ApiProtocol::openai)
      converted = convertOpenAIResponseToAnthropic(parsed.as_object());
    else if (inbound == ApiProtocol::openai && upstreamProtocol == ApiProtocol::anthropic)
      converted = convertAnthropicResponseToOpenAI(parsed.as_object());
    else
      throw std::runtime_error("no conversion between equal protocols");
    out = QByteArray::fromStdString(json::write(converted));
    say("  Response conversion: " + name(upstreamProtocol) + " → " + name(inbound) + " (" + std::to_string(raw.size()) +
        "B → " + std::to_string(out.size()) + "B)");
  } catch (const std::exception& e) {
    say(std::string("  Response conversion failed, passing through: ") + e.what());
    out = raw;
  }
  // Only the Anthropic-inbound direction sets the content type here.
  if (inbound == ApiProtocol::anthropic) client.setHeader("content-type", "application/json");
  try {
    client.send(out);
  } catch (const std::exception& e) {
    say(std::string("Failed to write converted response: ") + e.what());
    closeQuietly(client);
  }
  co_return ResponseCapture::ofWhole(out, raw);
}

// Sets status and headers itself because forward calls it only for a time-out caught before any
// answer went out. A send failure is logged, not thrown.
void respondNormalizedTimeout(HttpExchange& client, const std::string& message) {
  try {
    client.setStatus(504);
    client.setHeader("content-type", "application/json; charset=utf-8");
    client.setHeader("access-control-allow-origin", "*");
    logProxyResponseLine(504, client.method() + " " + client.path());
    client.send(normalizedTimeoutBody(message));
  } catch (const std::exception& e) {
    say(std::string("Failed to send timeout response: ") + e.what());
  }
}

}  // namespace vexmora::local_proxy
