/*
 * Keeps the user's analytics switch as a status and a value, loaded from the preference store at
 * construction. Changes are written back while the controller reports a loading state. A provider
 * builds it from shared preferences, and a static accessor gives the single analytics service.
 */
#include "core/analytics/analytics_controller.h"

#include "core/preferences/preferences.h"

namespace vexmora {
namespace {
const QString kEnableAnalytics = QString::fromLatin1(preference_keys::enableAnalytics);
}

AnalyticsController::AnalyticsController(std::shared_ptr<PreferenceStore> store)
    : AppLogger("AnalyticsController"), store_(std::move(store)) {
  build();
}

// An absent key counts as enabled.
void AnalyticsController::build() { setState(Status::data, store_->getBool(kEnableAnalytics).value_or(true)); }

void AnalyticsController::setState(Status status, bool value) {
  status_ = status;
  value_ = value;
  Q_EMIT stateChanged();
}

QCoro::Task<void> AnalyticsController::enableAnalytics() {
  // Ignored while a write is in flight, so two toggles cannot overlap.
  if (status_ != Status::data) co_return;
  loggy().debug("enabling optional UI interaction analytics");
  const bool old = value_;
  setState(Status::loading, old);
  // When already enabled no write happens, though the state still passes through loading.
  if (!old) {
    try {
      co_await store_->setBool(kEnableAnalytics, true);
    } catch (...) {
      setState(Status::data, old);  // a failed write must not leave the switch loading for good
      throw;
    }
  }
  setState(Status::data, true);
}

QCoro::Task<void> AnalyticsController::disableAnalytics() {
  // Unlike enabling, this always writes, even when the value is already false.
  if (status_ != Status::data) co_return;
  loggy().debug("disabling optional UI interaction analytics");
  const bool old = value_;
  setState(Status::loading, old);
  try {
    co_await store_->setBool(kEnableAnalytics, false);
  } catch (...) {
    setState(Status::data, old);
    throw;
  }
  setState(Status::data, false);
}

const ProviderKey<AnalyticsController> analyticsControllerProvider{
    "analyticsControllerProvider",
    [](StateContainer& c) { return std::make_shared<AnalyticsController>(c.read(sharedPreferencesProvider)); }, false,
    [](const AnalyticsController& a) {
      return a.isLoaded() ? std::string(a.value() ? "AsyncData<bool>(value: true)" : "AsyncData<bool>(value: false)")
                          : std::string("AsyncLoading<bool>()");
    }};

FirebaseAnalyticsService& FirebaseAnalyticsService::instance() {
  static FirebaseAnalyticsService service;
  return service;
}

std::vector<QObject*> firebaseAnalyticsNavigationObservers() {
  (void)FirebaseAnalyticsService::instance();
  return {};
}

}  // namespace vexmora
