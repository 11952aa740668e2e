#pragma once
// The client of the service's console API: the user's API keys (tokens), the key text of one
// key, usage logs and their totals, the status block, the user's cloud-forwarding flag,
// feedback, provider credentials (BYOK) and the usage upload of locally forwarded requests.
//
//   auto repo = co_await container.read(vexMoraConsoleRepositoryProvider)->repository();
//   VexMoraPagedResult<VexMoraTokenRow> page = co_await repo->ListTokens();
//   std::string key = co_await repo->FetchTokenKey(page.items.at(0).id);
//   std::vector<boost::json::object> list = co_await repo->ListByokCredentials();
//
// Refusals raise NewApiServiceError with the service's "message" (its text form) or the
// fallback text of VexMoraConsoleApiMessages; failures of the HTTP layer (transport, time-out,
// 500 and above) reach the caller unchanged. A repository is immutable and is held by a
// shared_ptr (its calls keep it alive while they run); callers read the current one per action.
#include <QString>
#include <QCoro/QCoroTask>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/analytics/report.h"

namespace vexmora {

class NewApiDio;
class Translations;

// The table the service's texts are read from: the current one in English and simplified
// Chinese, the English one for every other display language.
std::shared_ptr<const Translations> VexMoraServiceTexts(const Translations& current);

// Fallback texts for answers without a "message" (group pages.vexMoraConsole).
struct VexMoraConsoleApiMessages {
  std::string apiRequestFailed;
  std::string apiInvalidData;
  std::string apiFetchKeyFailed;
  std::string apiKeyEmpty;
  std::string apiDeleteFailed;
  std::string apiCreateFailed;
  std::string apiCloudRelayToggleFailed;
  std::string apiFeedbackEmpty;
  std::string apiFeedbackSubmitFailed;
  std::string apiByokListFailed;
  std::string apiByokCreateFailed;
  std::string apiByokCreateInvalidData;
  std::string apiByokUpdateFailed;
  std::string apiByokUpdateInvalidData;
  std::string apiByokDeleteFailed;

  static VexMoraConsoleApiMessages fromTranslations(const Translations& translations);
  bool operator==(const VexMoraConsoleApiMessages&) const = default;
};

// A list element that is not what the list must hold.
class VexMoraTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename Row>
struct VexMoraPagedResult {
  std::vector<Row> items;
  std::int64_t total = 0;
  std::int64_t page = 1;      // at least 1
  std::int64_t pageSize = 10;  // at least 1
  bool operator==(const VexMoraPagedResult&) const = default;
};

struct VexMoraTokenRow {
  std::int64_t id = 0;
  std::string name;
  static VexMoraTokenRow FromJson(const boost::json::object& object);
  bool operator==(const VexMoraTokenRow&) const = default;
};

// One usage log record; the whole object is kept (the console shows it raw) and read on demand.
class VexMoraUsageLogRow {
 public:
  explicit VexMoraUsageLogRow(boost::json::object raw = {}) : raw_(std::move(raw)) {}
  static VexMoraUsageLogRow FromJson(const boost::json::object& object) { return VexMoraUsageLogRow(object); }

  const boost::json::object& raw() const { return raw_; }
  std::int64_t id() const;
  std::int64_t type() const;  // 1 recharge, 2 consumption, 3 management, 4 system, 5 error, 6 refund
  std::int64_t quota() const;
  std::int64_t channelId() const;
  std::int64_t createdAt() const;  // Unix seconds
  std::int64_t useTime() const;    // seconds
  std::int64_t promptTokens() const;
  std::int64_t completionTokens() const;
  std::string requestId() const;
  std::string ip() const;
  std::string modelName() const;
  std::string tokenName() const;
  std::string prompt() const;
  std::string completion() const;
  boost::json::value other() const;  // null when absent
  bool isStream() const;

  bool operator==(const VexMoraUsageLogRow&) const = default;

 private:
  boost::json::object raw_;
};

// Where a usage record's model came from.
struct VexMoraUsageLogRowModelSource {
  static bool isByokModelSource(const VexMoraUsageLogRow& row);
  static bool isLocalUsageSource(const VexMoraUsageLogRow& row);
};

struct VexMoraUsageLogStat {
  std::int64_t quota = 0;
  std::int64_t count = 0;
  std::int64_t rpm = 0;
  std::int64_t tpm = 0;
  std::int64_t token = 0;
  bool operator==(const VexMoraUsageLogStat&) const = default;
};

struct VexMoraUsageLogFilter {
  std::int64_t type = 0;  // 0: all
  std::string tokenName;
  std::string modelName;
  std::string group;
  std::string requestId;    // list only
  std::int64_t channelId = 0;  // 0: not sent
  std::int64_t startTimestamp = 0;
  std::int64_t endTimestamp = 0;
};

// One locally forwarded request, as the usage upload sends it.
struct VexMoraLocalForwardUsage {
  std::int64_t credentialId = 0;
  std::string modelName;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::int64_t useTimeSeconds = 0;
  bool isStream = false;
  std::string httpPath;
  int httpStatus = 0;
  std::string prompt;      // may be empty
  std::string completion;  // may be empty
};

inline constexpr int kVexMoraUsageTextLimit = 120000;  // UTF-16 code units
// Longer texts keep their first kVexMoraUsageTextLimit units and get "\n…(truncated, client)".
QString ClipVexMoraUsageText(const QString& text);
boost::json::object VexMoraLocalForwardUsageBody(const VexMoraLocalForwardUsage& usage);

inline constexpr char kVexMoraLocalForwardUsagePath[] = "/api/user/self/byok/local-forward/usage";
inline constexpr char kVexMoraLocalForwardUsageFallbackPath[] = "/api/user/byok/local-forward/usage";

// Crash reporting as the console client uses it (label = short operation name). Not awaited.
using VexMoraBugReporter =
    std::function<void(VexMoraSentryDomain domain, std::exception_ptr error, const std::string& label)>;
VexMoraBugReporter DefaultVexMoraBugReporter();

class VexMoraConsoleRepository : public std::enable_shared_from_this<VexMoraConsoleRepository> {
 public:
  // The pause between attempts of the key fetch.
  using Wait = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

  // Empty `wait` and `reportBug` take the real pause and crash reporting.
  VexMoraConsoleRepository(std::shared_ptr<NewApiDio> dio, VexMoraConsoleApiMessages messages, Wait wait = nullptr,
                           VexMoraBugReporter reportBug = nullptr);

  const std::shared_ptr<NewApiDio>& dio() const { return dio_; }
  const VexMoraConsoleApiMessages& messages() const { return messages_; }

  // The user's first key only (page 1, size 1).
  QCoro::Task<VexMoraPagedResult<VexMoraTokenRow>> ListTokens() const;
  // Up to three attempts: 300 ms after a first 429, 600 ms after a second.
  QCoro::Task<std::string> FetchTokenKey(std::int64_t tokenId) const;
  QCoro::Task<void> CreateToken(boost::json::object fields) const;
  QCoro::Task<void> DeleteToken(std::int64_t tokenId) const;
  QCoro::Task<VexMoraPagedResult<VexMoraUsageLogRow>> ListUsageLogsSelf(VexMoraUsageLogFilter filter, std::int64_t page,
                                                                         std::int64_t pageSize) const;
  // A refused answer gives the empty statistic.
  QCoro::Task<VexMoraUsageLogStat> StatUsageLogsSelf(VexMoraUsageLogFilter filter) const;
  // A refused answer or non-object data gives an empty object.
  QCoro::Task<boost::json::object> GetStatusData() const;
  // Never raises: none for any failure.
  QCoro::Task<std::optional<bool>> GetSelfCloudForwardingEnabled() const;
  QCoro::Task<void> SetSelfCloudForwardingEnabled(bool enabled) const;
  // Blank text is refused before any request.
  QCoro::Task<void> SubmitUserFeedback(std::string text) const;
  QCoro::Task<std::vector<boost::json::object>> ListByokCredentials() const;
  QCoro::Task<boost::json::object> CreateByokCredential(boost::json::object credential) const;
  // The credential carries its "id".
  QCoro::Task<boost::json::object> UpdateByokCredential(boost::json::object credential) const;
  QCoro::Task<void> DeleteByokCredential(std::int64_t credentialId) const;
  // Tries both upload paths in turn; true when one accepted the item. Never raises.
  QCoro::Task<bool> PostLocalForwardUsageLog(VexMoraLocalForwardUsage usage) const;

 private:
  std::shared_ptr<NewApiDio> dio_;
  VexMoraConsoleApiMessages messages_;
  Wait wait_;
  VexMoraBugReporter reportBug_;
};

// The two page readers over an unwrapped "data" object.
VexMoraPagedResult<VexMoraTokenRow> VexMoraParseTokenPage(const boost::json::object& data);
VexMoraPagedResult<VexMoraUsageLogRow> VexMoraParseLogPage(const boost::json::object& data);

}  // namespace vexmora
