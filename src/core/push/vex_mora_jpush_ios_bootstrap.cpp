/*
 * Starts the macOS push-token bridge once per bootstrap object. It routes native channel calls to
 * onNativeCall, then starts a background poll of getPushRegistrationState and keeps it in poll_. A
 * token that arrives by poll or by the onApnsToken callback goes through handleMacOsToken. That
 * method stores the token in the keychain-backed preference and then runs the push-info sync
 * through safeSync. Errors from polling, storing and syncing are caught and reported as
 * diagnostics or warnings instead of propagating.
 */
#include "core/push/vex_mora_jpush_ios_bootstrap.h"

#include <QString>

#include <boost/json.hpp>
#include <stdexcept>

#include "core/analytics/error_kinds.h"
#include "core/async/shared_task.h"
#include "core/diagnostics/diagnostics.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/push/apple_push_channel.h"

namespace vexmora {

// Held through a shared_ptr so that pollFinished can keep the task alive while it awaits it.
struct PollState {
  SharedTask<void> task;
};

namespace {

void pushDiag(const std::string& message) { diag("PushSync", message); }

// A member "as text": absent and null give "", texts themselves, anything else its printed form.
std::string memberText(const boost::json::value& arguments, const char* key) {
  // For non-object arguments, such as the null that polls send, every key reads as "".
  if (!arguments.is_object()) return {};
  const auto* value = arguments.get_object().if_contains(key);
  if (!value || value->is_null()) return {};
  return value->is_string() ? std::string(value->get_string()) : methodValueText(*value);
}

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

}  // namespace

// Reading this provider without an override throws; safeSync catches that and prints it as a
// failed sync.
const ProviderKey<PushInfoSync> pushInfoSyncProvider{
    "pushInfoSyncProvider",
    [](StateContainer&) -> std::shared_ptr<PushInfoSync> { throw std::logic_error("override pushInfoSyncProvider"); }};

// A null Wait falls back to delay(), so tests can pass a faster wait between polls.
VexMoraJpushIosBootstrap::VexMoraJpushIosBootstrap(Wait wait)
    : wait_(wait ? std::move(wait) : Wait([](std::chrono::milliseconds ms) { return delay(ms); })) {}

QCoro::Task<void> VexMoraJpushIosBootstrap::ensureStarted(StateContainer& container) {
  if (started_) co_return;
  started_ = true;  // first, so that a failure below never starts the bridge twice
  co_await ensureMacOsStarted(container);
}

QCoro::Task<void> VexMoraJpushIosBootstrap::ensureMacOsStarted(StateContainer& container) {
  auto channel = container.read(applePushChannelProvider);
  // The handler captures this and a raw container pointer, so both must outlive any native call
  // that reaches it.
  StateContainer* c = &container;
  channel->setMethodCallHandler([this, c](std::string method, boost::json::value arguments) {
    return onNativeCall(*c, std::move(method), std::move(arguments));
  });
  poll_ = std::make_shared<PollState>();
  // Kept in poll_ so that pollFinished awaits this same run instead of starting another.
  poll_->task = SharedTask<void>::start(macOsPollForApnsToken(container));
  pushDiag("macOS push bridge installed; waiting for APNs registration callback");
  co_return;
}

QCoro::Task<void> VexMoraJpushIosBootstrap::pollFinished() const {
  // Before ensureStarted runs there is no poll, so this returns at once.
  if (!poll_) co_return;
  auto poll = poll_;
  co_await poll->task.wait();
}

QCoro::Task<boost::json::value> VexMoraJpushIosBootstrap::onNativeCall(StateContainer& container, std::string method,
                                                                       boost::json::value arguments) {
  // onApnsStatus only logs, and unknown methods are ignored. Every call is answered with null.
  if (method == "onApnsStatus") {
    pushDiag("Native push status platform=" + memberText(arguments, "platform") + " stage=" +
             memberText(arguments, "stage") + " detail=" + memberText(arguments, "detail"));
  } else if (method == "onApnsToken") {
    co_await handleMacOsToken(container, std::move(arguments), "callback");
  }
  co_return boost::json::value(nullptr);
}

QCoro::Task<void> VexMoraJpushIosBootstrap::macOsPollForApnsToken(StateContainer& container) {
  auto channel = container.read(applePushChannelProvider);
  // A channel call always answers later; yield once so a channel that answers at once still
  // lets the caller print its "installed" line first.
  co_await delay(std::chrono::milliseconds(0));
  // The first attempt runs without waiting and later ones wait pollInterval first. With 8 attempts
  // 2 s apart, the last request goes out about 14 s after the first.
  for (int attempt = 0; attempt < maxPolls; ++attempt) {
    if (attempt > 0) co_await wait_(pollInterval);
    const std::string number = std::to_string(attempt);
    std::string token;
    bool registerFailed = false;
    std::string detail;
    try {
      const boost::json::value answer = co_await channel->invokeMethod("getPushRegistrationState", boost::json::value(nullptr));
      pushDiag("macOS push state poll #" + number + ": " + (answer.is_object() ? methodValueText(answer) : "null"));
      if (answer.is_object()) {
        token = trimmed(memberText(answer, "pendingToken"));
        // A register_failed stage counts only when no token came back; a token takes precedence.
        if (token.empty() && memberText(answer, "stage") == "register_failed") {
          registerFailed = true;
          const auto* d = answer.get_object().if_contains("detail");
          // An absent detail prints as "null", and a text detail prints without quotes.
          detail = d ? methodValueText(*d) : "null";
        }
      }
    } catch (...) {
      pushDiag("macOS push state poll #" + number + " failed: " + errorText(std::current_exception()));
      // A failed call uses up its attempt, and polling goes on with the next one.
      continue;
    }
    if (!token.empty()) {
      boost::json::object arguments;
      arguments["token"] = token;
      arguments["platform"] = "macos";
      co_await handleMacOsToken(container, boost::json::value(std::move(arguments)), "poll#" + number);
      // The first token ends polling; any later token can only arrive through the callback.
      co_return;
    }
    // A reported registration failure ends polling early, without using the remaining attempts.
    if (registerFailed) {
      pushDiag("macOS APNs registration failed: " + detail);
      co_return;
    }
  }
  pushDiag("macOS APNs token not received after polling; will rely on onApnsToken callback");
}

QCoro::Task<void> VexMoraJpushIosBootstrap::handleMacOsToken(StateContainer& container, boost::json::value arguments,
                                                             std::string source) {
  const std::string token = trimmed(memberText(arguments, "token"));
  // The platform is trimmed and lower-cased before comparison, so " MacOS " is accepted.
  const std::string platform = QString::fromStdString(memberText(arguments, "platform")).trimmed().toLower().toStdString();
  if (token.empty() || platform != "macos") {
    // Only whether the token is empty is logged, never its text.
    pushDiag("macOS token callback ignored (source=" + source + " platform=" + platform +
             " empty=" + (token.empty() ? "true" : "false") + ")");
    co_return;
  }
  // Only the token's length is logged.
  pushDiag("macOS APNs deviceToken via " + source + " len=" + std::to_string(QString::fromStdString(token).size()));
  try {
    auto setting = container.read(Preferences::vexMoraMacosApnsDeviceToken);
    const QString value = QString::fromStdString(token);
    // An unchanged token is not written to the keychain again; the sync below still runs.
    if (setting->state() != value) co_await setting->update(value);  // a failure is logged by the setting
  } catch (...) {
    logging::Logger::named("SecureStringPreferenceNotifier")
        .warning("error updating secure preference[secure_vex_mora_macos_apns_device_token]: " +
                     errorText(std::current_exception()),
                 errorText(std::current_exception()));
  }
  // The sync runs even when storing the token failed.
  co_await safeSync(container, "macos_apns_registration");
}

QCoro::Task<void> VexMoraJpushIosBootstrap::safeSync(StateContainer& container, std::string trigger) {
  try {
    auto sync = container.read(pushInfoSyncProvider);
    co_await sync->sync(trigger);
  } catch (...) {
    pushDiag("sync failed for trigger=" + trigger + ": " + errorText(std::current_exception()));
  }
}

const ProviderKey<VexMoraJpushIosBootstrap> pushBridgeProvider{
    "pushBridgeProvider", [](StateContainer&) { return std::make_shared<VexMoraJpushIosBootstrap>(); }};

QCoro::Task<void> ensurePushBridgeStarted(StateContainer& container) {
  // The bootstrap is shared through the container, so repeated calls reach the same started_ flag.
  co_await container.read(pushBridgeProvider)->ensureStarted(container);
}

}  // namespace vexmora
