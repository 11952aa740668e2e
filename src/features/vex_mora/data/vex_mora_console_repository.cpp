/*
 * Wraps the service's console endpoints: tokens, usage logs and their statistics, status, the
 * user's cloud relay flag, feedback, BYOK credentials and locally forwarded usage. Each repository
 * method keeps itself alive through shared_from_this across its awaits and sends requests through
 * the NewApiDio client. Most read the JSON envelope with checked, which throws NewApiServiceError
 * with the service's message or a translated fallback, or with unwrapData, which also demands a
 * data object. A few read calls instead fall back to empty or default results. The fallbacks come
 * from VexMoraConsoleApiMessages, built from English or Simplified Chinese service texts.
 */
#include "features/vex_mora/data/vex_mora_console_repository.h"

#include <boost/json.hpp>

#include "core/async/shared_task.h"
#include "core/http_client/dio_exception.h"
#include "core/json/json_writer.h"
#include "core/localization/translations.h"
#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/new_api_dio.h"

namespace vexmora {
namespace {

// Plain concatenation: ("/api/token/", 42) gives "/api/token/42", so the prefix must carry its
// trailing slash.
QString idPath(const char* prefix, std::int64_t id) { return QLatin1String(prefix) + QString::number(id); }

std::string textOr(const boost::json::object& object, std::string_view key) { return VexMoraTextOrEmpty(object, key); }

// Check rule: success true, or the service's message / the fallback.
NewApiEnvelope checked(const http::HttpResponse& response, const std::string& fallback) {
  // Returning the envelope lets callers go on to read its data after the success check.
  NewApiEnvelope envelope = NewApiEnvelope::FromBody(response.data);
  if (!envelope.success) throw NewApiServiceError(envelope.MessageOr(fallback));
  return envelope;
}

// Unwrap rule: the "data" object of a successful answer.
boost::json::object unwrapData(const http::HttpResponse& response, const VexMoraConsoleApiMessages& messages) {
  const NewApiEnvelope envelope = NewApiEnvelope::FromBody(response.data);
  if (!envelope.success) throw NewApiServiceError(envelope.MessageOr(messages.apiRequestFailed));
  const boost::json::object* data = envelope.DataObject();
  // A successful answer whose data is not an object still fails, with the apiInvalidData text
  // instead of the service message.
  if (!data) throw NewApiServiceError(messages.apiInvalidData);
  return *data;
}

template <typename Row>
VexMoraPagedResult<Row> parsePage(const boost::json::object& data) {
  VexMoraPagedResult<Row> page;
  // A missing or non-array items gives an empty page, and non-object entries are dropped, so items
  // may be shorter than the service's list.
  if (const auto* items = data.if_contains("items"); items && items->is_array()) {
    for (const auto& item : items->get_array())
      if (item.is_object()) page.items.push_back(Row::FromJson(item.get_object()));
  }
  page.total = VexMoraReadInt(data.if_contains("total"));
  page.page = VexMoraReadInt(data.if_contains("page"));
  page.pageSize = VexMoraReadInt(data.if_contains("page_size"));
  // Non-positive page numbers become 1 and sizes become 10: page 0 with page_size -5 reads as page
  // 1 of size 10; total is kept as read.
  if (page.page <= 0) page.page = 1;
  if (page.pageSize <= 0) page.pageSize = 10;
  return page;
}

// list selects the list form, which adds request_id; the stat query leaves it out.
void addFilter(std::vector<std::pair<QString, QString>>& query, const VexMoraUsageLogFilter& filter, bool list) {
  auto add = [&query](const char* name, const QString& value) { query.emplace_back(QLatin1String(name), value); };
  // Every field except channel is always sent, empty strings included; channel is left out when it
  // is 0.
  add("type", QString::number(filter.type));
  add("token_name", QString::fromStdString(filter.tokenName));
  add("model_name", QString::fromStdString(filter.modelName));
  add("group", QString::fromStdString(filter.group));
  if (list) add("request_id", QString::fromStdString(filter.requestId));
  if (filter.channelId != 0) add("channel", QString::number(filter.channelId));
  add("start_timestamp", QString::number(filter.startTimestamp));
  add("end_timestamp", QString::number(filter.endTimestamp));
}

// "other" as an object: directly, or decoded from non-blank JSON text.
std::optional<boost::json::object> otherObject(const boost::json::object& raw) {
  // Only object or string forms count; a string that does not decode to an object, or any other
  // type, gives none.
  const auto* other = raw.if_contains("other");
  if (!other) return std::nullopt;
  if (other->is_object()) return other->get_object();
  if (const auto* text = other->if_string()) {
    const QByteArray bytes(text->data(), static_cast<qsizetype>(text->size()));
    return NewApiDecodeJsonObject(bytes);
  }
  return std::nullopt;
}

// Only a JSON boolean true counts; 1 or "true" do not.
bool isTrue(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// Looser than isTrue: accepts true, or the number 1 in integer, unsigned or floating form; "1" as
// text is false.
bool trueOrOne(const boost::json::value* v) {
  if (!v) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_int64()) return v->get_int64() == 1;
  if (v->is_uint64()) return v->get_uint64() == 1;
  if (v->is_double()) return v->get_double() == 1.0;
  return false;
}

// Gives 1 for a 429 status and 0 otherwise; FetchTokenKey uses it as a bool.
int retryAfter429(const http::HttpResponse& response) { return response.statusCode == 429 ? 1 : 0; }

}  // namespace

std::shared_ptr<const Translations> VexMoraServiceTexts(const Translations& current) {
  // English and Simplified Chinese tables are used as they are, as is any table without a base.
  // Every other locale is rebuilt as English from the same base table, so service messages appear
  // only in those two languages.
  if (current.locale() == AppLocale::en || current.locale() == AppLocale::zhCn || !current.baseTable())
    return current.shared_from_this();
  return Translations::create(AppLocale::en, current.baseTable());
}

VexMoraConsoleApiMessages VexMoraConsoleApiMessages::fromTranslations(const Translations& translations) {
  const auto table = VexMoraServiceTexts(translations);
  const TranslationGroup& g = table->pages().group("vexMoraConsole");
  // Each key is looked up in the vexMoraConsole group and converted to std::string; the braces
  // fill the struct by position, so this order must match its field order.
  auto t = [&g](std::string_view key) { return g.text(key).toStdString(); };
  return VexMoraConsoleApiMessages{
      t("apiRequestFailed"),        t("apiInvalidData"),        t("apiFetchKeyFailed"),
      t("apiKeyEmpty"),             t("apiDeleteFailed"),       t("apiCreateFailed"),
      t("apiCloudRelayToggleFailed"), t("apiFeedbackEmpty"),    t("apiFeedbackSubmitFailed"),
      t("apiByokListFailed"),       t("apiByokCreateFailed"),   t("apiByokCreateInvalidData"),
      t("apiByokUpdateFailed"),     t("apiByokUpdateInvalidData"), t("apiByokDeleteFailed"),
  };
}

VexMoraTokenRow VexMoraTokenRow::FromJson(const boost::json::object& object) {
  return VexMoraTokenRow{VexMoraReadInt(object.if_contains("id")), textOr(object, "name")};
}

// Each getter reads raw_ afresh on every call; nothing is cached or validated when the row is
// built.
std::int64_t VexMoraUsageLogRow::id() const { return VexMoraReadInt(raw_.if_contains("id")); }
std::int64_t VexMoraUsageLogRow::type() const { return VexMoraReadInt(raw_.if_contains("type")); }
std::int64_t VexMoraUsageLogRow::quota() const { return VexMoraReadInt(raw_.if_contains("quota")); }
std::int64_t VexMoraUsageLogRow::channelId() const { return VexMoraReadInt(raw_.if_contains("channel")); }
std::int64_t VexMoraUsageLogRow::createdAt() const { return VexMoraReadInt(raw_.if_contains("created_at")); }
std::int64_t VexMoraUsageLogRow::useTime() const { return VexMoraReadInt(raw_.if_contains("use_time")); }
std::int64_t VexMoraUsageLogRow::promptTokens() const { return VexMoraReadInt(raw_.if_contains("prompt_tokens")); }
std::int64_t VexMoraUsageLogRow::completionTokens() const {
  return VexMoraReadInt(raw_.if_contains("completion_tokens"));
}
std::string VexMoraUsageLogRow::requestId() const { return textOr(raw_, "request_id"); }
std::string VexMoraUsageLogRow::ip() const { return textOr(raw_, "ip"); }
std::string VexMoraUsageLogRow::modelName() const { return textOr(raw_, "model_name"); }
std::string VexMoraUsageLogRow::tokenName() const { return textOr(raw_, "token_name"); }
std::string VexMoraUsageLogRow::prompt() const { return textOr(raw_, "prompt"); }
std::string VexMoraUsageLogRow::completion() const { return textOr(raw_, "completion"); }
// Returns a copy of the stored value, or a null value when "other" is absent.
boost::json::value VexMoraUsageLogRow::other() const {
  const auto* v = raw_.if_contains("other");
  return v ? *v : boost::json::value();
}
bool VexMoraUsageLogRow::isStream() const {
  // Either field name is accepted; the row is a stream if either reads as true or 1.
  return trueOrOne(raw_.if_contains("is_stream")) || trueOrOne(raw_.if_contains("stream"));
}

bool VexMoraUsageLogRowModelSource::isByokModelSource(const VexMoraUsageLogRow& row) {
  // When other holds an object, its byok flag alone decides, even if content mentions BYOK. Only
  // without such an object does the content text count, matched case-insensitively, so "byok
  // relay" gives true.
  if (const auto other = otherObject(row.raw())) return isTrue(*other, "byok");
  return QString::fromStdString(textOr(row.raw(), "content")).toUpper().contains(QLatin1String("BYOK"));
}

bool VexMoraUsageLogRowModelSource::isLocalUsageSource(const VexMoraUsageLogRow& row) {
  // A row is local when usage_source is "local" after lowercasing and trimming, when
  // local_forward_app is boolean true, or when byok_mode is exactly "local_forwarding"; without an
  // other object it is never local.
  const auto other = otherObject(row.raw());
  if (!other) return false;
  if (QString::fromStdString(textOr(*other, "usage_source")).toLower().trimmed() == QLatin1String("local")) return true;
  if (isTrue(*other, "local_forward_app")) return true;
  return textOr(*other, "byok_mode") == "local_forwarding";
}

QString ClipVexMoraUsageText(const QString& text) {
  // Size is counted in UTF-16 units. A longer text keeps its first kVexMoraUsageTextLimit units
  // plus the truncation marker, so the result exceeds the limit by the marker's length.
  if (text.size() <= kVexMoraUsageTextLimit) return text;
  return text.left(kVexMoraUsageTextLimit) + QStringLiteral("\n\u2026(truncated, client)");
}

boost::json::object VexMoraLocalForwardUsageBody(const VexMoraLocalForwardUsage& usage) {
  boost::json::object body;
  body["byok_credential_id"] = usage.credentialId;
  // Only the model name is trimmed; the other fields are sent as given.
  body["model_name"] = QString::fromStdString(usage.modelName).trimmed().toStdString();
  body["prompt_tokens"] = usage.promptTokens;
  body["completion_tokens"] = usage.completionTokens;
  body["use_time_seconds"] = usage.useTimeSeconds;
  body["is_stream"] = usage.isStream;
  body["http_path"] = usage.httpPath;
  body["http_status"] = usage.httpStatus;
  // An empty prompt or completion is left out of the body instead of being sent as an empty
  // string; non-empty ones are clipped.
  if (!usage.prompt.empty())
    body["prompt"] = ClipVexMoraUsageText(QString::fromStdString(usage.prompt)).toStdString();
  if (!usage.completion.empty())
    body["completion"] = ClipVexMoraUsageText(QString::fromStdString(usage.completion)).toStdString();
  return body;
}

VexMoraBugReporter DefaultVexMoraBugReporter() {
  // Hands each report to ReportVexMoraBugUnawaited without waiting for it.
  return [](VexMoraSentryDomain domain, std::exception_ptr error, const std::string& label) {
    ReportVexMoraBugUnawaited(domain, std::move(error), label);
  };
}

VexMoraPagedResult<VexMoraTokenRow> VexMoraParseTokenPage(const boost::json::object& data) {
  return parsePage<VexMoraTokenRow>(data);
}
VexMoraPagedResult<VexMoraUsageLogRow> VexMoraParseLogPage(const boost::json::object& data) {
  return parsePage<VexMoraUsageLogRow>(data);
}

VexMoraConsoleRepository::VexMoraConsoleRepository(std::shared_ptr<NewApiDio> dio, VexMoraConsoleApiMessages messages,
                                                   Wait wait, VexMoraBugReporter reportBug)
    : dio_(std::move(dio)), messages_(std::move(messages)), wait_(std::move(wait)), reportBug_(std::move(reportBug)) {
  // Empty callbacks are replaced with the real delay and the default reporter, so tests can pass
  // their own and other callers can pass none.
  if (!wait_) wait_ = [](std::chrono::milliseconds ms) { return delay(ms); };
  if (!reportBug_) reportBug_ = DefaultVexMoraBugReporter();
}

QCoro::Task<VexMoraPagedResult<VexMoraTokenRow>> VexMoraConsoleRepository::ListTokens() const {
  // Holding a shared_ptr to this keeps the repository alive while the coroutine is suspended, so
  // the object must already be owned by a shared_ptr before any method is called.
  auto self = shared_from_this();
  NewApiRequestOptions options;
  // Requests page 1 with one row per page; the result carries items, total and paging as the
  // service returns them.
  options.query = {{QStringLiteral("p"), QStringLiteral("1")}, {QStringLiteral("size"), QStringLiteral("1")}};
  const http::HttpResponse response = co_await self->dio_->get(QStringLiteral("/api/token/"), std::move(options));
  VexMoraPagedResult<VexMoraTokenRow> page = VexMoraParseTokenPage(unwrapData(response, self->messages_));
  co_return page;
}

QCoro::Task<std::string> VexMoraConsoleRepository::FetchTokenKey(std::int64_t tokenId) const {
  auto self = shared_from_this();
  const QString path = idPath("/api/token/", tokenId) + QStringLiteral("/key");
  // Makes at most three posts. A 429 on attempt 1 waits 300 ms and one on attempt 2 waits 600 ms;
  // on attempt 3 a 429 is no longer retried, so it is either rethrown or goes on to the envelope
  // check.
  for (int attempt = 1;; ++attempt) {
    std::optional<http::HttpResponse> response;
    bool rateLimited = false;
    try {
      response = co_await self->dio_->post(path);
      rateLimited = attempt < 3 && retryAfter429(*response);
    } catch (const http::DioException& error) {
      // Only a DioException carrying a 429 response before the third attempt is retried; any other
      // error, or a third 429, propagates.
      if (attempt >= 3 || !error.response() || error.response()->statusCode != 429) throw;
      rateLimited = true;
    }
    if (rateLimited) {
      // wait_ is injectable, so tests can make these pauses instant.
      auto pause = self->wait_(std::chrono::milliseconds(attempt == 1 ? 300 : 600));
      co_await std::move(pause);
      continue;
    }
    const NewApiEnvelope envelope = NewApiEnvelope::FromBody(response->data);
    if (!envelope.success) throw NewApiServiceError(envelope.MessageOr(self->messages_.apiFetchKeyFailed));
    const boost::json::object* data = envelope.DataObject();
    // A missing data object, a missing key or a null key all fail with apiKeyEmpty; any other
    // value, numbers included, is turned into text.
    const boost::json::value* key = data ? data->if_contains("key") : nullptr;
    if (!key || key->is_null()) throw NewApiServiceError(self->messages_.apiKeyEmpty);
    std::string text = VexMoraJsonText(*key);
    co_return text;
  }
}

QCoro::Task<void> VexMoraConsoleRepository::CreateToken(boost::json::object fields) const {
  auto self = shared_from_this();
  const http::HttpResponse response = co_await self->dio_->postJson(QStringLiteral("/api/token/"), fields);
  checked(response, self->messages_.apiCreateFailed);
}

QCoro::Task<void> VexMoraConsoleRepository::DeleteToken(std::int64_t tokenId) const {
  auto self = shared_from_this();
  const http::HttpResponse response = co_await self->dio_->deleteResource(idPath("/api/token/", tokenId));
  checked(response, self->messages_.apiDeleteFailed);
}

QCoro::Task<VexMoraPagedResult<VexMoraUsageLogRow>> VexMoraConsoleRepository::ListUsageLogsSelf(
    VexMoraUsageLogFilter filter, std::int64_t page, std::int64_t pageSize) const {
  auto self = shared_from_this();
  NewApiRequestOptions options;
  // p and page_size come first, followed by the filter fields in addFilter's order.
  options.query = {{QStringLiteral("p"), QString::number(page)}, {QStringLiteral("page_size"), QString::number(pageSize)}};
  addFilter(options.query, filter, true);
  const http::HttpResponse response = co_await self->dio_->get(QStringLiteral("/api/log/self/"), std::move(options));
  VexMoraPagedResult<VexMoraUsageLogRow> result = VexMoraParseLogPage(unwrapData(response, self->messages_));
  co_return result;
}

QCoro::Task<VexMoraUsageLogStat> VexMoraConsoleRepository::StatUsageLogsSelf(VexMoraUsageLogFilter filter) const {
  auto self = shared_from_this();
  NewApiRequestOptions options;
  addFilter(options.query, filter, false);
  const http::HttpResponse response = co_await self->dio_->get(QStringLiteral("/api/log/self/stat"), std::move(options));
  const NewApiEnvelope envelope = NewApiEnvelope::FromBody(response.data);
  VexMoraUsageLogStat stat;
  // A failed envelope does not throw here: the stat keeps its default values, and a missing data
  // object is read as an empty one.
  if (envelope.success) {
    const boost::json::object empty;
    const boost::json::object& data = envelope.DataObject() ? *envelope.DataObject() : empty;
    stat.quota = VexMoraReadInt(data.if_contains("quota"));
    stat.count = VexMoraReadInt(data.if_contains("count"));
    stat.rpm = VexMoraReadInt(data.if_contains("rpm"));
    stat.tpm = VexMoraReadInt(data.if_contains("tpm"));
    stat.token = VexMoraReadInt(data.if_contains("token"));
  }
  co_return stat;
}

QCoro::Task<boost::json::object> VexMoraConsoleRepository::GetStatusData() const {
  auto self = shared_from_this();
  const http::HttpResponse response = co_await self->dio_->get(QStringLiteral("/api/status"));
  const NewApiEnvelope envelope = NewApiEnvelope::FromBody(response.data);
  boost::json::object data;
  // A failed envelope or missing data yields an empty object instead of an exception; errors
  // thrown by get are not caught.
  if (envelope.success && envelope.DataObject()) data = *envelope.DataObject();
  co_return data;
}

QCoro::Task<std::optional<bool>> VexMoraConsoleRepository::GetSelfCloudForwardingEnabled() const {
  auto self = shared_from_this();
  std::optional<bool> result;
  // Every failure, transport errors included, ends in none, so callers can tell "unknown" apart
  // from an explicit off.
  try {
    const http::HttpResponse response = co_await self->dio_->get(QStringLiteral("/api/user/self"));
    const std::optional<boost::json::object> body = NewApiDecodeJsonObject(response.data);
    if (!body) co_return result;
    const NewApiEnvelope envelope = NewApiEnvelope::FromObject(*body);
    const boost::json::object* data = envelope.DataObject();
    if (!envelope.success || !data) co_return result;
    const boost::json::value* flag = data->if_contains("cloud_forwarding_enabled");
    // A successful answer counts as on unless the flag says otherwise. Missing, null or unreadable
    // flags stay true, numbers are true unless 0, and only the strings "false" and "0" turn it
    // off, so "no" stays true.
    result = true;
    if (flag && flag->is_bool()) {
      result = flag->get_bool();
    } else if (flag && flag->is_number()) {
      result = flag->to_number<double>() != 0.0;
    } else if (flag && flag->is_string()) {
      const QString text = QString::fromStdString(VexMoraJsonText(*flag)).trimmed().toLower();
      if (text == QLatin1String("false") || text == QLatin1String("0")) result = false;
    }
  } catch (...) {
    result.reset();
  }
  co_return result;
}

QCoro::Task<void> VexMoraConsoleRepository::SetSelfCloudForwardingEnabled(bool enabled) const {
  auto self = shared_from_this();
  const boost::json::object body{{"cloud_forwarding_enabled", enabled}};
  const http::HttpResponse response = co_await self->dio_->putJson(QStringLiteral("/api/user/self"), body);
  checked(response, self->messages_.apiCloudRelayToggleFailed);
}

QCoro::Task<void> VexMoraConsoleRepository::SubmitUserFeedback(std::string text) const {
  auto self = shared_from_this();
  const std::string content = QString::fromStdString(text).trimmed().toStdString();
  // Trimming comes first, so whitespace-only feedback is rejected with apiFeedbackEmpty before any
  // request is sent.
  if (content.empty()) throw NewApiServiceError(self->messages_.apiFeedbackEmpty);
  const boost::json::object body{{"content", content}};
  const http::HttpResponse response = co_await self->dio_->postJson(QStringLiteral("/api/user/self/feedback"), body);
  checked(response, self->messages_.apiFeedbackSubmitFailed);
}

QCoro::Task<std::vector<boost::json::object>> VexMoraConsoleRepository::ListByokCredentials() const {
  auto self = shared_from_this();
  const http::HttpResponse response = co_await self->dio_->get(QStringLiteral("/api/user/self/byok/credentials"));
  const NewApiEnvelope envelope = checked(response, self->messages_.apiByokListFailed);
  std::vector<boost::json::object> list;
  // A successful answer without a data array gives an empty list; one non-object element fails the
  // whole call with VexMoraTypeError showing that element's JSON.
  if (const boost::json::array* items = envelope.DataArray()) {
    for (const auto& item : *items) {
      if (!item.is_object()) throw VexMoraTypeError("credential list element is not an object: " + json::write(item));
      list.push_back(item.get_object());
    }
  }
  co_return list;
}

QCoro::Task<boost::json::object> VexMoraConsoleRepository::CreateByokCredential(boost::json::object credential) const {
  auto self = shared_from_this();
  const http::HttpResponse response =
      co_await self->dio_->postJson(QStringLiteral("/api/user/self/byok/credentials"), credential);
  const NewApiEnvelope envelope = checked(response, self->messages_.apiByokCreateFailed);
  // The saved credential must come back as a data object; otherwise the call fails with the
  // create-specific invalid-data text even though the envelope succeeded.
  if (!envelope.DataObject()) throw NewApiServiceError(self->messages_.apiByokCreateInvalidData);
  boost::json::object saved = *envelope.DataObject();
  co_return saved;
}

QCoro::Task<boost::json::object> VexMoraConsoleRepository::UpdateByokCredential(boost::json::object credential) const {
  auto self = shared_from_this();
  const http::HttpResponse response =
      co_await self->dio_->putJson(QStringLiteral("/api/user/self/byok/credentials"), credential);
  const NewApiEnvelope envelope = checked(response, self->messages_.apiByokUpdateFailed);
  if (!envelope.DataObject()) throw NewApiServiceError(self->messages_.apiByokUpdateInvalidData);
  boost::json::object saved = *envelope.DataObject();
  co_return saved;
}

QCoro::Task<void> VexMoraConsoleRepository::DeleteByokCredential(std::int64_t credentialId) const {
  auto self = shared_from_this();
  const http::HttpResponse response =
      co_await self->dio_->deleteResource(idPath("/api/user/self/byok/credentials/", credentialId));
  checked(response, self->messages_.apiByokDeleteFailed);
}

QCoro::Task<bool> VexMoraConsoleRepository::PostLocalForwardUsageLog(VexMoraLocalForwardUsage usage) const {
  auto self = shared_from_this();
  const boost::json::object body = VexMoraLocalForwardUsageBody(usage);
  // The primary path is tried first, then the fallback. The first answer with a successful
  // envelope returns true, while an unsuccessful envelope also moves on to the next path.
  for (const char* path : {kVexMoraLocalForwardUsagePath, kVexMoraLocalForwardUsageFallbackPath}) {
    try {
      const http::HttpResponse response = co_await self->dio_->postJson(QString::fromLatin1(path), body);
      if (NewApiEnvelope::FromBody(response.data).success) co_return true;
    } catch (const http::DioException&) {
      // The HTTP layer failed: the other path may still work.
    } catch (...) {
      // Errors other than DioException are reported with the console domain before the next path
      // is tried; if both paths fail, the result is false.
      self->reportBug_(VexMoraSentryDomain::console, std::current_exception(), "PostLocalForwardUsageLog");
    }
  }
  co_return false;
}

}  // namespace vexmora
