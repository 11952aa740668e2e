/*
 * Runs the gateway's local HTTP server: it binds a listener, answers CORS preflight, status and
 * model-list requests itself, and hands authenticated requests to the UpstreamForwarder. Each
 * exchange enters handleRequest, which checks, in order, the path, the master switch, the client
 * key, its validation and an in-flight cap. handleAuthenticatedRequest then reads the body and
 * picks either the platform relay or a BYOK route by model name. The config is an immutable
 * LocalProxyConfig behind a shared pointer that updateConfig replaces whole. status_,
 * errorMessage_ and httpServer_ change only in ensureRunning, stop and onListenerError.
 */
#include "core/vex_mora/local_proxy/local_proxy_server.h"

#include <QDateTime>

#include <boost/json.hpp>

#include <exception>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/gateway_diagnostics.h"
#include "core/vex_mora/local_proxy/gateway_http.h"
#include "core/vex_mora/local_proxy/route_selection.h"
#include "core/vex_mora/local_proxy/upstream_forwarder.h"

namespace vexmora::local_proxy {
namespace {

// Every server log line goes through diag under kServerTag.
void say(const std::string& message) { diag(kServerTag, message); }

// A std::string copy of the key prefix, so that it can be joined into messages and prefixes with
// operator+.
const std::string kPrefix(kServiceKeyPrefix);

// Holds one of the capped in-flight slots for as long as the authenticated handling runs.
class InFlightSlot {
 public:
  // The counter goes up on construction and down on destruction, so the slot is given back even
  // when the handling throws. Copying is deleted so that each increment has exactly one matching
  // decrement.
  explicit InFlightSlot(int& counter) : counter_(counter) { ++counter_; }
  ~InFlightSlot() { --counter_; }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;

 private:
  int& counter_;
};

std::string bindErrorText(const QString& qtError, bool addressInUse, const QHostAddress& address, quint16 port) {
  // The OS's own wording, so that the manager can recognise a busy port.
  const std::string os = addressInUse ? "Address already in use, errno = 98" : qtError.toStdString();
  return "SocketException: Failed to create server socket (OS Error: " + os +
         "), address = " + address.toString().toStdString() + ", port = " + std::to_string(port);
}

}  // namespace

// Each enum value has its own case; the trailing return only covers a value outside the enum.
std::string_view localProxyStatusName(LocalProxyStatus status) {
  switch (status) {
    case LocalProxyStatus::stopped:
      return "stopped";
    case LocalProxyStatus::running:
      return "running";
    case LocalProxyStatus::error:
      return "error";
  }
  return "stopped";
}

LocalProxyServer& LocalProxyServer::instance() {
  // Lives until the process ends; the manager starts and stops it.
  static auto* server = new LocalProxyServer();
  return *server;
}

// config_ starts as a default config, so config_->routes can be read before the first
// updateConfig. The forwarder gets a reference back to this server.
LocalProxyServer::LocalProxyServer(LocalProxyServerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), config_(std::make_shared<const LocalProxyConfig>()) {
  forwarder_ = std::make_shared<UpstreamForwarder>(*this);
}

LocalProxyServer::~LocalProxyServer() {
  if (httpServer_) httpServer_->closeWithForce();
  if (forwarder_) forwarder_->closeUpstreamClient();
}

// Does nothing when no bug reporter has been set; the domain is always "localProxy".
void LocalProxyServer::reportBug(const std::string& operation, const std::string& error) const {
  if (reportBug_) reportBug_("localProxy", operation, error);
}

// A port is only reported while a listener exists and is listening; otherwise the result is empty.
std::optional<quint16> LocalProxyServer::port() const {
  if (!httpServer_ || !httpServer_->isListening()) return std::nullopt;
  return httpServer_->port();
}

// Used in messages to clients: the bound port while listening, else the port from the current
// config.
int LocalProxyServer::boundOrConfiguredPort() const {
  if (auto p = port()) return *p;
  return config_->port;
}

// Replaces the pointer instead of changing the config in place, so a request that already copied
// config_ keeps its own routes.
void LocalProxyServer::updateConfig(LocalProxyConfig config) {
  config_ = std::make_shared<const LocalProxyConfig>(std::move(config));
  say("Routes updated: " + std::to_string(config_->routes.size()) + " route(s)");
}

// Has three outcomes: a no-op when already listening with status running; closing leftover
// listener state (for example after an error) before binding again; or a fresh bind. A bind
// failure sets status error and errorMessage_ rather than throwing, so callers must read the
// status afterwards.
QCoro::Task<void> LocalProxyServer::ensureRunning() {
  if (httpServer_ && httpServer_->isListening() && status_ == LocalProxyStatus::running) {
    say("ensureRunning no-op: already listening on port " + std::to_string(httpServer_->port()));
    co_return;
  }
  if (httpServer_) {
    say("Found stale server state; closing before ensureRunning");
    httpServer_->closeWithForce();
    httpServer_.reset();
  }
  const auto address = options_.bindAddress.toString().toStdString();
  say("Binding HttpServer on " + address + " (LAN enabled):" + std::to_string(options_.bindPort) + " …");
  // Each accepted exchange goes to onRequest, which starts that exchange's handling coroutine.
  auto listener = std::make_unique<HttpListener>([this](std::shared_ptr<HttpExchange> ex) { onRequest(std::move(ex)); });
  listener->setLingerTimeout(options_.timings.lingerOnClose);
  if (!listener->listen(options_.bindAddress, options_.bindPort)) {
    // The busy port is recognised by a case-insensitive substring match on Qt's error text.
    const bool inUse = listener->errorString().contains(QStringLiteral("already in use"), Qt::CaseInsensitive);
    const auto text = bindErrorText(listener->errorString(), inUse, options_.bindAddress, options_.bindPort);
    say("Failed to start: " + text);
    reportBug("ensureRunning.bind", text);
    status_ = LocalProxyStatus::error;
    errorMessage_ = text;
    co_return;
  }
  // The error handler is attached only after a successful listen; failures during listen are
  // reported through its return value instead.
  listener->onError = [this](const QString& e) { onListenerError(e); };
  httpServer_ = std::move(listener);
  status_ = LocalProxyStatus::running;
  errorMessage_.reset();
  say("Started on http://" + address + ":" + std::to_string(httpServer_->port()));
  say("Routes configured: " + std::to_string(config_->routes.size()));
}

void LocalProxyServer::onListenerError(const QString& error) {
  const auto text = error.toStdString();
  say("Server error: " + text);
  reportBug("HttpServer.listen.onError", text);
  status_ = LocalProxyStatus::error;
  errorMessage_ = text;
  // A listener that reported an error is not trusted again: the next ensureRunning rebinds.
  if (httpServer_) {
    // The listener is moved out first so that httpServer_ is already empty. deleteLater then
    // postpones destroying the object to the event loop, since this handler may be running inside
    // that listener's own callback.
    auto dead = std::move(httpServer_);
    dead->closeWithForce();
    dead.release()->deleteLater();
  }
}

// Returns without touching the state when there is no listener, so an error status left by a
// failed bind survives a stop. Otherwise a throwing close is logged and the state is still reset
// to stopped, and the forwarder's upstream client is closed.
QCoro::Task<void> LocalProxyServer::stop() {
  if (!httpServer_) {
    say("Already stopped");
    co_return;
  }
  try {
    httpServer_->closeWithForce();
    say("Stopped");
  } catch (const std::exception& e) {
    say(std::string("Error during stop: ") + e.what());
  }
  httpServer_.reset();
  status_ = LocalProxyStatus::stopped;
  errorMessage_.reset();
  if (forwarder_) forwarder_->closeUpstreamClient();
}

// ---------------------------------------------------------------------------------------------
// Answers

QByteArray LocalProxyServer::errorBody(int status, const std::string& message, bool openAiInvalidKeyJson) {
  // errorBody(401, "x", true) gives
  // {"error":{"message":"x","type":"invalid_request_error","param":null,"code":"invalid_api_key"}}.
  // For any other status, or with the flag false, the type is "proxy_error" and code is the
  // number, e.g. 403.
  boost::json::object inner;
  inner["message"] = message;
  if (openAiInvalidKeyJson && status == 401) {
    inner["type"] = "invalid_request_error";
    inner["param"] = nullptr;
    inner["code"] = "invalid_api_key";
  } else {
    inner["type"] = "proxy_error";
    inner["code"] = status;
  }
  boost::json::object outer;
  outer["error"] = std::move(inner);
  return QByteArray::fromStdString(json::write(outer));
}

void LocalProxyServer::respondError(HttpExchange& exchange, int status, const std::string& message,
                                    bool openAiInvalidKeyJson) {
  // A failure while setting headers or sending is logged and swallowed, so the request handlers
  // never see it.
  try {
    exchange.setStatus(status);
    exchange.setHeader("content-type", "application/json; charset=utf-8");
    exchange.setHeader("access-control-allow-origin", "*");
    logProxyResponseLine(status, exchange.method() + " " + exchange.path());
    exchange.send(errorBody(status, message, openAiInvalidKeyJson));
  } catch (const std::exception& e) {
    say(std::string("Failed to send error response: ") + e.what());
  }
}

void LocalProxyServer::respondJson(HttpExchange& exchange, const std::string& json, std::string_view label) {
  try {
    exchange.setStatus(200);
    exchange.setHeader("content-type", "application/json; charset=utf-8");
    exchange.setHeader("access-control-allow-origin", "*");
    logProxyResponseLine(200, label);
    exchange.send(QByteArray::fromStdString(json));
  } catch (const std::exception& e) {
    say(std::string("Failed to send JSON response: ") + e.what());
  }
}

// A preflight answer is 204 with no body: it closes the exchange instead of sending content.
void LocalProxyServer::respondCors(HttpExchange& exchange) {
  try {
    exchange.setStatus(204);
    exchange.setHeader("access-control-allow-origin", "*");
    exchange.setHeader("access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS");
    exchange.setHeader("access-control-allow-headers", "Authorization, Content-Type, x-api-key, api-key");
    logProxyResponseLine(204, "OPTIONS");
    exchange.close();
  } catch (const std::exception& e) {
    say(std::string("Failed to send JSON response: ") + e.what());
  }
}

// status, port (null when not listening) and the route count are always returned. verbose=1 adds
// the counters, the master switch and a per-route summary; a key store that throws or is missing
// reports 0 keys.
QCoro::Task<void> LocalProxyServer::respondStatus(std::shared_ptr<HttpExchange> exchange) {
  boost::json::object o;
  o["status"] = std::string(localProxyStatusName(status_));
  if (auto p = port())
    o["port"] = *p;
  else
    o["port"] = nullptr;
  o["routes"] = static_cast<std::int64_t>(config_->routes.size());
  // Only the exact value "1" turns on verbose output.
  if (exchange->queryParameter("verbose") == std::optional<std::string>("1")) {
    int registered = 0;
    try {
      if (keyStore_) registered = co_await keyStore_->registeredVexMoraKeyCount();
    } catch (...) {
      registered = 0;
    }
    o["registered_vexmora_sk_count"] = registered;
    o["in_flight_requests"] = inFlightRequests_;
    o["max_concurrent_requests"] = kMaxConcurrentRequests;
    o["master_switch_allows_forwarding"] = masterSwitchAllowsForwarding_;
    boost::json::array summary;
    for (const auto& r : config_->routes) {
      boost::json::object s;
      s["id"] = r.id;
      s["provider"] = r.provider;
      s["target"] = r.targetBaseUrl;
      s["allowed_model_count"] = static_cast<std::int64_t>(r.allowedModels.size());
      summary.push_back(std::move(s));
    }
    o["route_summary"] = std::move(summary);
  }
  respondJson(*exchange, json::write(o), "GET /_proxy/status");
}

void LocalProxyServer::respondModels(HttpExchange& exchange) {
  const auto created = QDateTime::currentSecsSinceEpoch();
  std::vector<std::string> ids;
  // Keeps the first-seen order and drops repeats: routes with models [gpt-4o, x] and [gpt-4o] list
  // gpt-4o and x once each.
  auto addOnce = [&](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& r : config_->routes) {
    // Routes without an upstream API key are left out. A route with no allowed models shows up as
    // "vexmora-route-" followed by its id.
    if (r.apiKey.empty()) continue;
    if (r.allowedModels.empty())
      addOnce("vexmora-route-" + r.id);
    else
      for (const auto& m : r.allowedModels) addOnce(m);
  }
  boost::json::array data;
  for (const auto& id : ids) {
    boost::json::object m;
    m["id"] = id;
    m["object"] = "model";
    m["created"] = created;
    m["owned_by"] = "vexmora-proxy";
    data.push_back(std::move(m));
  }
  boost::json::object list;
  list["object"] = "list";
  list["data"] = std::move(data);
  respondJson(exchange, json::write(list), "GET /v1/models");
}

// ---------------------------------------------------------------------------------------------
// Keys

std::optional<std::string> LocalProxyServer::parseBearerToken(std::string_view value) {
  // "  Bearer  abc " gives "abc". A lone "Bearer" fails the length check, which also keeps t[6] in
  // range. A bare key that starts with the service prefix is accepted whole; anything else gives
  // no token.
  const auto t = trimmed(value);
  if (t.size() > 6 && startsWithIgnoringCase(t, "bearer") && std::isspace(static_cast<unsigned char>(t[6]))) {
    auto rest = trimmed(std::string_view(t).substr(6));
    if (!rest.empty()) return rest;
  }
  if (startsWithIgnoringCase(t, kServiceKeyPrefix)) return t;
  return std::nullopt;
}

// The Authorization header comes first; if it is blank or unparseable, x-api-key is tried. api-key
// is read only when x-api-key is absent, so a blank x-api-key yields no key even if api-key is
// set.
std::optional<std::string> LocalProxyServer::resolveClientKey(const HttpExchange& exchange) {
  if (auto auth = exchange.header("authorization"); auth && !trimmed(*auth).empty()) {
    auto token = parseBearerToken(*auth);
    if (token && !token->empty()) return token;
  }
  auto apiKey = exchange.header("x-api-key");
  if (!apiKey) apiKey = exchange.header("api-key");
  if (apiKey) {
    auto t = trimmed(*apiKey);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// Compares the trimmed, lower-cased key against both placeholder prefixes.
bool LocalProxyServer::isLegacyPlaceholderKey(std::string_view key) {
  const auto lower = lowerAscii(trimmed(key));
  return lower.rfind("lp-", 0) == 0 || lower.rfind(kPrefix + "local-proxy-", 0) == 0;
}

// The validator takes precedence over the key store. An exception, or neither being set, counts as
// not valid.
QCoro::Task<bool> LocalProxyServer::validateVexMoraKey(std::string key) {
  try {
    if (keyValidator_) co_return co_await keyValidator_->validateVexMoraKey(key);
    if (keyStore_) co_return co_await keyStore_->isVexMoraKeyRegistered(key);
  } catch (...) {
  }
  co_return false;
}

// ---------------------------------------------------------------------------------------------
// The front door

void LocalProxyServer::onRequest(std::shared_ptr<HttpExchange> exchange) { handleRequest(std::move(exchange)); }

// Status requests are not logged, to keep polling out of the log. OPTIONS is answered before any
// key check. The status path is handled before the master-switch check, so it still answers while
// forwarding is off.
QCoro::Task<void> LocalProxyServer::handleRequest(std::shared_ptr<HttpExchange> ex) {
  std::string failure;
  try {
    const auto& path = ex->path();
    if (path != "/_proxy/status") {
      say("← " + ex->method() + " " + ex->target() + " (routes: " + std::to_string(config_->routes.size()) + ")");
      logIncomingRequestHeaders(ex->headers());
    }
    if (ex->method() == "OPTIONS") {
      respondCors(*ex);
      co_return;
    }
    if (path == "/_proxy/status") {
      const auto key = resolveClientKey(*ex);
      // Because of short-circuiting, only keys carrying the service prefix are sent for
      // validation.
      if (key && startsWithIgnoringCase(*key, kServiceKeyPrefix) && co_await validateVexMoraKey(*key)) {
        co_await respondStatus(ex);
      } else {
        respondError(*ex, 401, "A valid VexMora " + kPrefix + "* key is required to access local proxy status.", true);
      }
      co_return;
    }
    if (!masterSwitchAllowsForwarding_) {
      respondError(*ex, 403,
                   "The master API switch is turned off. Please enable it on the VexMora home screen before local "
                   "forwarding can take effect.");
      co_return;
    }
    if (path == "/v1/models" || path == "/models") {
      const auto key = resolveClientKey(*ex);
      if (!key) {
        respondError(*ex, 401, "Missing Authorization header or x-api-key.", true);
      } else if (startsWithIgnoringCase(*key, kServiceKeyPrefix) && co_await validateVexMoraKey(*key)) {
        respondModels(*ex);
      } else {
        respondError(*ex, 401, "Invalid API key.", true);
      }
      co_return;
    }
    // Key checks run in this order: missing key 401, legacy placeholder 400, non-prefixed key 401,
    // unregistered key 401. The legacy check comes first because such keys may also carry the
    // service prefix.
    const auto key = resolveClientKey(*ex);
    if (!key) {
      respondError(*ex, 401,
                   "Missing Authorization: Bearer " + kPrefix +
                       "… or x-api-key (the API Key distributed by VexMora).",
                   true);
      co_return;
    }
    if (isLegacyPlaceholderKey(*key)) {
      respondError(*ex, 400,
                   "Deprecated lp-* / " + kPrefix + "local-proxy-* placeholder keys. Please use a VexMora-distributed " +
                       kPrefix + "* key in your tool, with Base URL http://127.0.0.1:" +
                       std::to_string(boundOrConfiguredPort()) + "/v1 .");
      co_return;
    }
    if (!startsWithIgnoringCase(*key, kServiceKeyPrefix)) {
      respondError(*ex, 401,
                   "The local proxy only accepts VexMora-distributed " + kPrefix +
                       "* keys. Do not pass upstream provider keys directly.",
                   true);
      co_return;
    }
    if (!co_await validateVexMoraKey(*key)) {
      respondError(*ex, 401,
                   "VexMora key is invalid or not registered. Please complete tool configuration in the VexMora app "
                   "or copy the key to register this device, and ensure the network can reach new-api for initial "
                   "validation.",
                   true);
      co_return;
    }
    // The cap is checked after validation has been awaited, against the count at that moment;
    // rejected clients are asked to retry after one second.
    if (inFlightRequests_ >= kMaxConcurrentRequests) {
      say("Rejecting request: concurrency cap " + std::to_string(inFlightRequests_) + "/" +
          std::to_string(kMaxConcurrentRequests) + " reached");
      ex->setHeader("retry-after", "1");
      respondError(*ex, 503,
                   "Local proxy concurrency limit reached (" + std::to_string(kMaxConcurrentRequests) +
                       "). Please retry later.");
      co_return;
    }
    // The slot is held for the whole authenticated handling, including the upstream forwarding.
    InFlightSlot slot(inFlightRequests_);
    co_await handleAuthenticatedRequest(ex, *key);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // A 500 is only attempted when the exchange is not chunked; failures are always logged and
  // reported first.
  if (failure.empty()) co_return;
  say("Request handling error: " + failure);
  reportBug("_handleRequest", failure);
  if (!ex->isChunked()) respondError(*ex, 500, "Internal proxy error: " + failure);
}

// Only the too-large and timeout body errors become 413 and 408. Any other exception reaches
// handleRequest and becomes a 500. The refusal is recorded in the catch and answered after the try
// block.
QCoro::Task<void> LocalProxyServer::handleAuthenticatedRequest(std::shared_ptr<HttpExchange> ex, std::string key) {
  QByteArray body;
  int refusal = 0;
  try {
    body = co_await ex->readBody(options_.timings.bodyRead);
  } catch (const RequestBodyTooLargeError&) {
    refusal = 413;
  } catch (const RequestBodyTimeoutError&) {
    refusal = 408;
  }
  if (refusal == 413) {
    respondError(*ex, 413, "Request body exceeds the local proxy limit (32 MB).");
    co_return;
  }
  if (refusal == 408) {
    respondError(*ex, 408, "Timed out waiting for request body (30s).");
    co_return;
  }

  logIncomingRequestBody(body);
  const auto model = parseModelFromBody(body);
  // A copy of the config pointer, so an updateConfig during the awaits below does not change the
  // routes this request uses.
  const auto config = config_;

  if (model) {
    const auto t = trimmed(*model);
    // A platform-prefixed model skips BYOK routing entirely, so it works even with no routes. The
    // model with the prefix removed is written into the body and sent to the relay root with the
    // client's own key.
    if (const auto prefix = platformModelPrefix(t)) {
      const auto relay = config->platformRelayBaseUrl ? trimmed(*config->platformRelayBaseUrl) : std::string();
      if (relay.empty()) {
        respondError(*ex, 400,
                     "This model uses a platform route (vexmora-platform/…) but no new-api root URL is configured. "
                     "Please check the gateway address in the app or re-login and try again.");
        co_return;
      }
      const std::string upstreamModel = t.substr(prefix->size());
      auto route = platformRoute(*config->platformRelayBaseUrl, key);
      co_await forwarder_->forward(ex, std::move(route), rewriteModelInBody(body, upstreamModel), upstreamModel);
      co_return;
    }
  }

  // The relay branch has already returned, so only BYOK requests reach this empty-routes 404.
  if (config->routes.empty()) {
    respondError(*ex, 404,
                 "Local proxy is running but has no BYOK routes on this device. Your credential list may be synced "
                 "from VexMora, but upstream provider API keys are stored on each device only and are not downloaded "
                 "from the server. On THIS device, open VexMora → BYOK credentials, edit each credential, and "
                 "re-enter the upstream API key, then retry.");
    co_return;
  }
  // The selection may name a different upstream model. When it does not, the client's model passes
  // through unchanged, and the body is rewritten with whichever name applies.
  auto selection = selectRouteForModel(model, config->routes);
  if (!selection) {
    respondError(*ex, 404,
                 "Local proxy is running but no BYOK route matched model \"" + model.value_or("") +
                     "\". Please open VexMora APP → My Models → tap the copy button on the model card to get the "
                     "correct model name (e.g. vexmora/route-1:gpt-4o), then use it in your tool.");
    co_return;
  }
  const auto modelName = selection->model ? selection->model : model;
  const auto rewritten = rewriteModelInBody(body, modelName);
  const auto& route = selection->route;
  say("Matched route: " + route.provider + " (id=" + route.id + ", target=" + route.targetBaseUrl +
      ", model=" + modelName.value_or("null") + ", rawModel=" + model.value_or("null") + ")");
  co_await forwarder_->forward(ex, route, rewritten, modelName);
}

}  // namespace vexmora::local_proxy
