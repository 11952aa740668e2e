/*
 * Reads the signed-in user's quota from the service and caches the read in a shared task. value()
 * starts readSnapshot once and lets every caller await that same task. invalidate() drops the task
 * and emits changed, and the next value() starts a fresh read. readSnapshot fetches the status and
 * user objects at the same time and gives none unless both succeed.
 */
#include "features/ai_chat/data/ai_chat_wallet_quota_provider.h"

#include <boost/json.hpp>

#include <cmath>
#include <stdexcept>

#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/new_api_dio.h"

namespace vexmora::ai_chat {
namespace {

// The "data" object of a successful envelope; none for every other answer or a failure.
QCoro::Task<std::optional<boost::json::object>> readData(std::shared_ptr<NewApiDio> client, QString path) {
  // Any exception from the request or the envelope parse becomes none, so a failed read never
  // throws into value().
  try {
    const http::HttpResponse response = co_await client->get(path);
    const NewApiEnvelope envelope = NewApiEnvelope::FromBody(response.data);
    if (envelope.success && envelope.DataObject()) {
      boost::json::object data = *envelope.DataObject();
      co_return std::optional<boost::json::object>(std::move(data));
    }
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<AiChatWalletQuotaSnapshot>> readSnapshot(StateContainer& container) {
  std::shared_ptr<NewApiDio> client;
  try {
    client = container.read(NewApiDioProvider)->client();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  // Both requests run at once.
  auto statusTask = readData(client, QStringLiteral("/api/status"));
  auto userTask = readData(client, QStringLiteral("/api/user/self"));
  const std::optional<boost::json::object> status = co_await std::move(statusTask);
  const std::optional<boost::json::object> user = co_await std::move(userTask);
  // The status data must be present, but its contents are not used.
  if (!status || !user) co_return std::nullopt;
  try {
    // parseQuotaInt throws for a non-finite number; that also gives none.
    AiChatWalletQuotaSnapshot snapshot{parseQuotaInt(user->if_contains("quota")),
                                       parseQuotaInt(user->if_contains("used_quota"))};
    co_return std::optional<AiChatWalletQuotaSnapshot>(snapshot);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

std::int64_t parseQuotaInt(const boost::json::value* value) {
  if (value && value->is_double()) {
    // e.g. 2.5 becomes 3 and -2.5 becomes -3.
    const double rounded = std::round(value->get_double());  // halves away from zero
    if (!std::isfinite(rounded)) throw std::range_error("quota is not a finite number");
    const boost::json::value truncated(rounded);
    return VexMoraReadInt(&truncated);  // saturates beyond the integer range
  }
  return VexMoraReadInt(value);
}

QCoro::Task<std::optional<AiChatWalletQuotaSnapshot>> AiChatWalletQuotaSource::value() {
  // An empty SharedTask is not valid, so the first call, and the first after invalidate(), starts
  // a read; later calls share it.
  if (!current_.valid())
    current_ = SharedTask<std::optional<AiChatWalletQuotaSnapshot>>::start(readSnapshot(container_));
  // The task is copied before the await, so the await does not go through current_, which
  // invalidate() may reset in the meantime.
  auto task = current_;
  co_return co_await task.wait();
}

void AiChatWalletQuotaSource::invalidate() {
  current_ = {};
  Q_EMIT changed();
}

const ProviderKey<AiChatWalletQuotaSource> AiChatWalletQuotaSnapshotProvider{
    "AiChatWalletQuotaSnapshotProvider",
    [](StateContainer& c) { return std::make_shared<AiChatWalletQuotaSource>(c); }, true};

}  // namespace vexmora::ai_chat
