/*
 * Builds the model list the chat offers from two service reads: the platform price list, filtered
 * to models the user's groups can use, and the user's enabled BYOK credentials. mergedModelList
 * computes it from scratch on each call. MergedModelListSource shares one running computation
 * among readers through SharedTask and drops it when the signed-in user, the shared client or the
 * price list signals a change, emitting changed so listeners read again. Each part fails on its
 * own: an exception empties that part while the other is still filled.
 */
#include "features/ai_chat/data/merged_model_list_provider.h"

#include <QString>

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "core/preferences/preferences.h"
#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/new_api_dio.h"
#include "features/vex_mora/data/new_api_pricing_client.h"

namespace vexmora::ai_chat {
namespace {

QString trimmedQ(const QString& text) { return text.trimmed(); }

void addPlatformPart(const PricingApiResponse& pricing, MergedModelList& list) {
  // Group names are trimmed, and blank ones are ignored.
  std::set<QString> usableGroups;
  for (const auto& [name, description] : pricing.usableGroup)
    if (QString group = trimmedQ(name); !group.isEmpty()) usableGroups.insert(group);

  std::map<std::int64_t, QString> vendorNames;
  for (const auto& vendor : pricing.vendors)
    if (QString name = trimmedQ(vendor.name); vendor.id >= 1 && !name.isEmpty()) vendorNames[vendor.id] = name;

  std::set<QString> taken;
  for (const auto& model : pricing.models) {
    const QString name = trimmedQ(model.modelName);
    // The first model with a given trimmed name wins, so later duplicates are skipped. Models with
    // no enabled groups are skipped too.
    if (name.isEmpty() || taken.count(name) || model.enableGroups.isEmpty()) continue;
    // For example, groups {" vip ", "x"} against usable {"vip"} count as usable, because each
    // group is trimmed before lookup.
    const bool usable = std::any_of(model.enableGroups.begin(), model.enableGroups.end(),
                                    [&](const QString& group) { return usableGroups.count(group.trimmed()) > 0; });
    if (!usable) continue;
    taken.insert(name);
    list.platformModels.push_back(name.toStdString());
    // A model whose vendor id is unknown stays in the list without a vendor entry.
    if (auto it = vendorNames.find(model.vendorId); it != vendorNames.end())
      list.vendorByModel[name.toStdString()] = it->second.toStdString();
  }
  // Sorted after collection, so the price list's own order is not kept.
  std::sort(list.platformModels.begin(), list.platformModels.end(), modelIdLess);
}

// "an integer value, or text parsed as an integer; 0 when neither" (7.0 is neither).
std::int64_t strictInt(const boost::json::value* value) { return ByokCredentialIdFromText(value).value_or(0); }

std::vector<ByokCredentialInfo> enabledCredentials(const http::HttpResponse& response) {
  std::vector<ByokCredentialInfo> credentials;
  // Any status other than 200 gives no credentials, without reading the body.
  if (response.statusCode != 200) return credentials;
  const NewApiEnvelope envelope = NewApiEnvelope::FromBody(response.data);
  const boost::json::array* items = envelope.DataArray();
  if (!envelope.success || !items) return credentials;
  for (const auto& item : *items) {
    const boost::json::object* row = item.if_object();
    // Only rows with status 1 or "1" pass, so 1.0 reads as 0 and the row is dropped.
    if (!row || strictInt(row->if_contains("status")) != 1) continue;
    ByokCredentialInfo credential = ByokCredentialInfo::fromConsoleRow(*row);
    // Overrides the id with the strict reading, so an unparseable id becomes 0.
    credential.id = strictInt(row->if_contains("id"));
    credentials.push_back(std::move(credential));
  }
  return credentials;
}

}  // namespace

QCoro::Task<MergedModelList> mergedModelList(StateContainer& container) {
  // Nobody signed in returns the empty list before any request is made.
  if (container.read(Preferences::newApiAuthUserId)->state().trimmed().isEmpty()) co_return MergedModelList();

  // Everything the container hands out is taken before the first wait.
  std::shared_ptr<NewApiDio> client;
  try {
    client = container.read(NewApiDioProvider)->client();
  } catch (const std::exception&) {
    // Without the shared client neither part can be read.
    co_return MergedModelList();
  }
  auto pricing = container.read(newApiPricingProvider);

  MergedModelList list;
  try {
    // A missing price list leaves the platform part empty, just as a thrown error does.
    std::optional<PricingApiResponse> prices = co_await pricing->value();
    if (prices) addPlatformPart(*prices, list);
  } catch (const std::exception&) {
    // An unreadable price list leaves the platform part empty.
  }
  try {
    const http::HttpResponse response = co_await client->get(
        QStringLiteral("/api/user/self/byok/credentials"), NewApiRequestOptions::accepting(NewApiAcceptBelow500));
    list.credentials = enabledCredentials(response);
  } catch (const std::exception&) {
    // A failed listing leaves the credential part empty.
  }
  co_return list;
}

MergedModelListSource::MergedModelListSource(StateContainer& container)
    : container_(container), pricing_(container.read(newApiPricingProvider)) {
  connect(container.read(Preferences::newApiAuthUserId).get(), &PreferencesNotifierBase::stateChanged, this,
          &MergedModelListSource::invalidate);
  connect(container.read(NewApiDioProvider).get(), &NewApiDioSource::changed, this,
          &MergedModelListSource::invalidate);
  connect(pricing_.get(), &NewApiPricing::changed, this, &MergedModelListSource::invalidate);
}

QCoro::Task<MergedModelList> MergedModelListSource::value() {
  // Starts one computation on the first read after an invalidation; readers arriving before it
  // ends await the same task.
  if (!current_.valid()) current_ = SharedTask<MergedModelList>::start(mergedModelList(container_));
  // Awaits a local copy, so invalidate resetting current_ during the wait does not touch the
  // object being awaited.
  auto task = current_;
  co_return co_await task.wait();
}

void MergedModelListSource::invalidate() {
  // Only drops the member; a reader already awaiting its copy still receives that earlier result.
  current_ = {};
  Q_EMIT changed();
}

const ProviderKey<MergedModelListSource> mergedModelListProvider{
    "mergedModelListProvider", [](StateContainer& c) { return std::make_shared<MergedModelListSource>(c); }, true};

}  // namespace vexmora::ai_chat
