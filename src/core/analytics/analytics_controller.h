#pragma once
// The user's consent to the optional recording of UI interactions ("enable_analytics").
// It does not govern crash events, breadcrumbs or the report functions.
#include <QObject>
#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

#include "core/logger/logger.h"
#include "core/state/state_container.h"

namespace vexmora {

class PreferenceStore;

class AnalyticsController : public QObject, public logging::AppLogger {
  Q_OBJECT
 public:
  enum class Status { loading, data, error };

  explicit AnalyticsController(std::shared_ptr<PreferenceStore> store);

  Status status() const { return status_; }
  bool isLoaded() const { return status_ == Status::data; }
  // The consent when loaded; false otherwise.
  bool value() const { return status_ == Status::data && value_; }

  QCoro::Task<void> enableAnalytics();
  QCoro::Task<void> disableAnalytics();

 Q_SIGNALS:
  void stateChanged();

 private:
  void build();
  void setState(Status status, bool value);

  std::shared_ptr<PreferenceStore> store_;
  Status status_ = Status::loading;
  bool value_ = false;
};

extern const ProviderKey<AnalyticsController> analyticsControllerProvider;

// The analytics service of this build does nothing; the start-up step awaits its start.
class FirebaseAnalyticsService {
 public:
  static FirebaseAnalyticsService& instance();
  QCoro::Task<void> start() { co_return; }
};

// The router's navigation observers for analytics: none.
std::vector<QObject*> firebaseAnalyticsNavigationObservers();

}  // namespace vexmora
