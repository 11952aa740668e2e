/*
 * Holds an observable launch-at-login state for the UI. The constructor starts a single build that
 * reads the app record, prepares the facility, reads the current setting and then starts the
 * periodic timer; the start-up step awaits that build's value. Every later read or change goes
 * through publish, which sets the status to data and emits stateChanged. Each coroutine keeps a
 * copy of the shared alive flag, which the destructor clears, so a result that arrives after
 * destruction is not written into the object.
 */
#include "features/auto_start/auto_start_notifier.h"

#include <QCoreApplication>

#include "core/analytics/error_kinds.h"
#include "core/analytics/sentry_app_options.h"
#include "core/app_info/app_info.h"

namespace vexmora {

AutoStartNotifier::AutoStartNotifier(std::shared_ptr<AppInfo> appInfo, std::shared_ptr<LaunchAtLogin> facility,
                                     QString executablePath, std::chrono::milliseconds interval)
    : InfraLogger("AutoStartNotifier"),
      appInfo_(std::move(appInfo)),
      facility_(std::move(facility)),
      executablePath_(std::move(executablePath)) {
  timer_.setInterval(interval);
  connect(&timer_, &QTimer::timeout, this, &AutoStartNotifier::tick);
  // The build starts here, before any caller awaits firstValue.
  first_ = SharedTask<bool>::start(build());
}

AutoStartNotifier::~AutoStartNotifier() {
  *alive_ = false;
  timer_.stop();
}

QCoro::Task<bool> AutoStartNotifier::build() {
  auto alive = alive_;
  try {
    const AppInfoEntity info = co_await appInfo_->value();
    if (!*alive) co_return false;
    facility_->setup(QString::fromStdString(info.name), executablePath_);
    const bool enabled = co_await facility_->isEnabled();
    // If the object went away during the read, the value is still returned, but nothing is logged,
    // the timer is not started and no state is changed.
    if (!*alive) co_return enabled;
    loggy().info(std::string("auto start is [") + (enabled ? "Enabled" : "Disabled") + "]");
    // The timer starts only after a successful first read; a failed build leaves it stopped.
    startTimer();
    publish(enabled);
    co_return enabled;
  } catch (...) {
    if (*alive) {
      error_ = vexmora::errorText(std::current_exception());
      status_ = Status::error;
      Q_EMIT stateChanged();
    }
    // Rethrown so that the shared first task, and with it firstValue and initAutoStart, fail too.
    throw;
  }
}

void AutoStartNotifier::startTimer() {
  // Stopping first restarts the full interval when the timer was already running.
  timer_.stop();
  timer_.start();
}

void AutoStartNotifier::publish(bool value) {
  status_ = Status::data;
  value_ = value;
  error_.clear();
  Q_EMIT stateChanged();
}

QCoro::Task<bool> AutoStartNotifier::updateStatus() {
  auto alive = alive_;
  loggy().debug("update auto start status");
  const bool enabled = co_await facility_->isEnabled();
  if (*alive) publish(enabled);
  co_return enabled;
}

QCoro::Task<void> AutoStartNotifier::enable() {
  auto alive = alive_;
  loggy().debug("enabling auto start");
  co_await facility_->enable();
  if (*alive) publish(true);
}

QCoro::Task<void> AutoStartNotifier::disable() {
  auto alive = alive_;
  loggy().debug("disabling auto start");
  co_await facility_->disable();
  if (*alive) publish(false);
}

void AutoStartNotifier::tick() {
  // A failed periodic read goes to the global error handler; the value and the timer stay.
  [](AutoStartNotifier* self) -> QCoro::Task<void> {
    try {
      co_await self->updateStatus();
    } catch (...) {
      handlePlatformDispatcherError(vexmora::errorText(std::current_exception()), std::nullopt);
    }
  }(this);
}

// The last lambda gives the container a text for the state, shaped as AsyncData, AsyncError or
// AsyncLoading.
const ProviderKey<AutoStartNotifier> autoStartNotifierProvider{
    "autoStartNotifierProvider",
    [](StateContainer& c) {
      return std::make_shared<AutoStartNotifier>(c.read(appInfoProvider), c.read(launchAtLoginProvider),
                                                 QCoreApplication::applicationFilePath());
    },
    false, [](const AutoStartNotifier& n) {
      switch (n.status()) {
        case AutoStartNotifier::Status::data: return std::string(n.value() ? "AsyncData<bool>(value: true)" : "AsyncData<bool>(value: false)");
        case AutoStartNotifier::Status::error: return "AsyncError<bool>(error: " + n.errorText() + ")";
        case AutoStartNotifier::Status::loading: break;
      }
      return std::string("AsyncLoading<bool>()");
    }};

QCoro::Task<bool> initAutoStart(StateContainer& container) {
  auto notifier = container.read(autoStartNotifierProvider);
  co_return co_await notifier->firstValue();
}

}  // namespace vexmora
