/*
 * Fetches the service's status answer and turns its tool list into ToolDefinition values.
 * fetchRemoteToolDefinitions asks the ToolServiceClient for the status and hands the body to
 * toolDefinitionsFromStatusBody. That function walks success, data, tool_definitions and tools,
 * then parses each entry. Any exception along the way is logged and becomes no result.
 * HttpToolServiceClient is one such client: a GET of /api/status that throws on connection errors
 * and on 5xx answers.
 */
#include "core/vex_mora/tool_config/remote_tool_definitions.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <boost/json.hpp>

#include <stdexcept>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"

namespace vexmora::tool_config {
namespace {

constexpr char kTag[] = "RemoteToolDefs";

// A member that must be an object when present: nothing for absent or null.
const boost::json::object* objectMember(const boost::json::object& parent, std::string_view name) {
  auto it = parent.find(name);
  if (it == parent.end() || it->value().is_null()) return nullptr;
  // A member that is present but not an object throws, which tells a wrong shape apart from an
  // absent one; the fetch catches the throw and yields nothing.
  if (!it->value().is_object()) throw std::runtime_error("\"" + std::string(name) + "\" is not a JSON object");
  return &it->value().get_object();
}

}  // namespace

std::optional<std::vector<ToolDefinition>> toolDefinitionsFromStatusBody(const std::string& body,
                                                                         ToolBugReporter* reporter) {
  bool ok = false;
  const boost::json::value root = json::parse(body, &ok);
  if (!ok || !root.is_object()) return std::nullopt;
  const auto& envelope = root.get_object();
  auto success = envelope.find("success");
  // Only a boolean success of true counts; a missing, false or non-boolean flag means no list at
  // all.
  if (success == envelope.end() || !success->value().is_bool() || !success->value().get_bool()) return std::nullopt;
  const auto* data = objectMember(envelope, "data");
  if (!data) return std::nullopt;
  const auto* definitions = objectMember(*data, "tool_definitions");
  if (!definitions) return std::nullopt;
  auto tools = definitions->find("tools");
  if (tools == definitions->end() || !tools->value().is_array()) return std::nullopt;

  std::vector<ToolDefinition> result;
  for (const auto& element : tools->value().get_array()) {
    // Elements that are not objects are skipped silently. An entry is dropped only when enabled is
    // explicitly false, so a missing or non-boolean flag keeps it.
    if (!element.is_object()) continue;
    const auto& entry = element.get_object();
    auto enabled = entry.find("enabled");
    if (enabled != entry.end() && enabled->value().is_bool() && !enabled->value().get_bool()) continue;
    try {
      result.push_back(ToolDefinition::fromJson(entry));
    } catch (const ToolDefinitionParseError& e) {
      diag(kTag, std::string("Failed to parse tool entry: ") + e.what());
      if (reporter) reporter->report("toolDetect", e.what(), "fetchRemoteToolDefinitions.parseEntry");
    }
  }
  return result;
}

QCoro::Task<std::optional<std::vector<ToolDefinition>>> fetchRemoteToolDefinitions(
    std::shared_ptr<ToolServiceClient> client, std::shared_ptr<ToolBugReporter> reporter) {
  try {
    if (!client) throw std::runtime_error("no service client");
    const ServiceAnswer answer = co_await client->getStatus();
    co_return toolDefinitionsFromStatusBody(answer.body, reporter.get());
  } catch (const std::exception& e) {
    diag(kTag, std::string("Failed to fetch remote tool definitions: ") + e.what());
    co_return std::nullopt;
  }
}

HttpToolServiceClient::HttpToolServiceClient(std::string baseUrl)
    : baseUrl_(std::move(baseUrl)), network_(std::make_unique<QNetworkAccessManager>()) {}

HttpToolServiceClient::~HttpToolServiceClient() = default;

QCoro::Task<ServiceAnswer> HttpToolServiceClient::getStatus() {
  QString base = QString::fromStdString(baseUrl_);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  QNetworkRequest request(QUrl(base + QStringLiteral("/api/status")));
  request.setRawHeader("Accept", "application/json");
  std::unique_ptr<QNetworkReply> reply(network_->get(request));
  co_await reply.get();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No HTTP status attribute means no answer arrived at all. Answers with 4xx codes are returned
  // with their body, and only codes of 500 and above throw.
  if (!status.isValid()) throw std::runtime_error("connection error: " + reply->errorString().toStdString());
  const int code = status.toInt();
  const QByteArray body = reply->readAll();
  if (code >= 500) throw std::runtime_error("bad response: status " + std::to_string(code));
  co_return ServiceAnswer{code, body.toStdString()};
}

}  // namespace vexmora::tool_config
