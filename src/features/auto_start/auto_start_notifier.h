#pragma once
// Whether the app launches at login. The value is re-read every 900 s so that a change made
// in the desktop's own settings shows up; the app keeps no copy of it.
#include <QObject>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/async/shared_task.h"
#include "core/logger/logger.h"
#include "core/state/state_container.h"
#include "features/auto_start/launch_at_login.h"

namespace vexmora {

class AppInfo;

class AutoStartNotifier : public QObject, public logging::InfraLogger {
  Q_OBJECT
 public:
  enum class Status { loading, data, error };
  static constexpr std::chrono::seconds refreshInterval{900};

  // Starts the first build at once; `appInfo` yields the record whose name the entry takes.
  AutoStartNotifier(std::shared_ptr<AppInfo> appInfo, std::shared_ptr<LaunchAtLogin> facility, QString executablePath,
                    std::chrono::milliseconds interval = refreshInterval);
  ~AutoStartNotifier() override;

  // The first build's value (throws its failure): what the start-up step awaits.
  QCoro::Task<bool> firstValue() const { return first_.wait(); }

  Status status() const { return status_; }
  bool value() const { return status_ == Status::data && value_; }
  const std::string& errorText() const { return error_; }
  bool timerActive() const { return timer_.isActive(); }

  QCoro::Task<void> enable();
  QCoro::Task<void> disable();
  QCoro::Task<bool> updateStatus();

 Q_SIGNALS:
  void stateChanged();

 private:
  QCoro::Task<bool> build();
  void startTimer();
  void publish(bool value);
  void tick();

  std::shared_ptr<AppInfo> appInfo_;
  std::shared_ptr<LaunchAtLogin> facility_;
  QString executablePath_;
  QTimer timer_;
  Status status_ = Status::loading;
  bool value_ = false;
  std::string error_;
  SharedTask<bool> first_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

extern const ProviderKey<AutoStartNotifier> autoStartNotifierProvider;

// Start-up step "auto start service".
QCoro::Task<bool> initAutoStart(StateContainer& container);

}  // namespace vexmora
