/*
 * Checks VexMoraJpushIosBootstrap, which follows macOS APNs registration over the Apple push
 * method channel. ensureStarted installs a call handler once and then polls
 * getPushRegistrationState up to eight times, with 2000 ms waits in between. Polling stops on a
 * token or on register_failed. A token is trimmed, stored in the keychain and followed by a
 * PushInfoSync call. Native onApnsStatus and onApnsToken callbacks are also handled. The fixture
 * records waits instead of sleeping, counts keychain writes, records sync triggers, and keeps only
 * the "[PushSync] " diagnostic lines.
 */
#include <gtest/gtest.h>

#include <deque>

#include <boost/json.hpp>

#include "core/platform/keychain/in_memory_keychain.h"
#include "core/push/apple_push_channel.h"
#include "core/push/vex_mora_jpush_ios_bootstrap.h"
#include "identity_fixture.h"

namespace vexmora {
namespace {

// A native side scripted answer by answer; past the script it answers like the Linux shell.
class ScriptedChannel : public MethodChannel {
 public:
  // Answers are used in order, and each may throw. Past the script, the channel answers stage
  // waiting.
  std::deque<std::function<boost::json::value()>> answers;
  int calls = 0;
  int handlersInstalled = 0;
  Handler handler;

  std::string name() const override { return kApplePushChannelName; }
  // Every poll must use this method name.
  QCoro::Task<boost::json::value> invokeMethod(std::string method, boost::json::value) override {
    EXPECT_EQ(method, "getPushRegistrationState");
    ++calls;
    if (answers.empty()) co_return boost::json::value(boost::json::object{{"stage", "waiting"}});
    auto next = answers.front();
    answers.pop_front();
    co_return next();
  }
  void setMethodCallHandler(Handler h) override {
    ++handlersInstalled;
    handler = std::move(h);
  }
  // Runs the installed handler to completion. It needs ensureStarted first, or no handler is set.
  void nativeCalls(const std::string& method, boost::json::value arguments) {
    test::run(handler(method, std::move(arguments)));
  }
};

// Counts every write, including repeats of the same value, then stores it as usual.
class CountingKeychain : public InMemoryKeychain {
 public:
  int writes = 0;
  QCoro::Task<void> write(QString name, QString value) override {
    ++writes;
    co_await InMemoryKeychain::write(name, value);
  }
};

class PushBridge : public ::testing::Test {
 protected:
  // Keeps the "[PushSync] " lines and strips that 11-character prefix.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : diagnostics.lines())
      if (l.rfind("[PushSync] ", 0) == 0) out.push_back(l.substr(11));
    return out;
  }
  // Each call replaces the container. The sync records its trigger before it throws, so failed
  // syncs still show up in triggers.
  StateContainer& containerWith(std::shared_ptr<MethodChannel> channel) {
    container = std::make_unique<StateContainer>(std::vector<ProviderOverride>{
        overrideWithValue<MethodChannel>(applePushChannelProvider, channel),
        overrideWithValue<Keychain>(keychainProvider, keychain),
        overrideWithValue(pushInfoSyncProvider, std::make_shared<PushInfoSync>(PushInfoSync{
                                                    [this](std::string trigger) -> QCoro::Task<void> {
                                                      triggers.push_back(trigger);
                                                      if (failSync) throw std::runtime_error("service said no");
                                                      co_return;
                                                    }}))});
    return *container;
  }
  // pollFinished waits for the polling that ensureStarted began, so the checks see every poll.
  void startAndFinish(StateContainer& c) {
    test::run(bridge.ensureStarted(c));
    test::run(bridge.pollFinished());
  }

  test::DiagnosticsCapture diagnostics;
  std::shared_ptr<CountingKeychain> keychain = std::make_shared<CountingKeychain>();
  std::vector<std::chrono::milliseconds> waits;
  // Records the requested wait and returns at once, so polling runs without real delay.
  VexMoraJpushIosBootstrap bridge{[this](std::chrono::milliseconds ms) -> QCoro::Task<void> {
    waits.push_back(ms);
    co_return;
  }};
  std::vector<std::string> triggers;
  bool failSync = false;
  std::unique_ptr<StateContainer> container;
};

// The Linux channel always answers unavailable. That gives eight polls numbered 0 to 7 and seven
// waits between them, then a closing line. There is no sync and no keychain entry.
TEST_F(PushBridge, LinuxShellNeverHasATokenSoAllEightPollsRun) {
  auto& c = containerWith(std::make_shared<LinuxApplePushChannel>());
  startAndFinish(c);
  std::vector<std::string> expected{"macOS push bridge installed; waiting for APNs registration callback"};
  for (int i = 0; i < 8; ++i)
    expected.push_back("macOS push state poll #" + std::to_string(i) +
                       ": {stage: unavailable, detail: no push notification service on Linux}");
  expected.push_back("macOS APNs token not received after polling; will rely on onApnsToken callback");
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(7, std::chrono::milliseconds(2000)));  // 14 s in all
  EXPECT_TRUE(triggers.empty());
  EXPECT_TRUE(keychain->entries().empty());
}

// The log shows the raw map with its spaces, but the token is trimmed before it is stored, hence
// len=6. Success on poll 0 means no wait and a single sync.
TEST_F(PushBridge, FirstPollWithTokenStoresAndSyncsOnce) {
  auto channel = std::make_shared<ScriptedChannel>();
  channel->answers.push_back([] { return boost::json::value(boost::json::object{{"pendingToken", " abc123 "}, {"stage", "registered"}}); });
  auto& c = containerWith(channel);
  startAndFinish(c);
  EXPECT_EQ(channel->calls, 1);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(triggers, std::vector<std::string>{"macos_apns_registration"});
  EXPECT_EQ(keychain->entries().at("secure_vex_mora_macos_apns_device_token"), "abc123");
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], "macOS push state poll #0: {pendingToken:  abc123 , stage: registered}");
  EXPECT_EQ(l[2], "macOS APNs deviceToken via poll#0 len=6");
}

// A non-map answer logs "null" and a throwing poll logs its message, and polling goes on after
// both. register_failed ends polling with its detail and no sync.
TEST_F(PushBridge, RegisterFailedStopsPolling) {
  auto channel = std::make_shared<ScriptedChannel>();
  channel->answers.push_back([] { return boost::json::value(nullptr); });  // not a map
  channel->answers.push_back([]() -> boost::json::value { throw std::runtime_error("channel closed"); });
  channel->answers.push_back([] { return boost::json::value(boost::json::object{{"stage", "register_failed"}, {"detail", "no entitlement"}}); });
  auto& c = containerWith(channel);
  startAndFinish(c);
  EXPECT_EQ(channel->calls, 3);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "macOS push bridge installed; waiting for APNs registration callback",
                         "macOS push state poll #0: null",
                         "macOS push state poll #1 failed: channel closed",
                         "macOS push state poll #2: {stage: register_failed, detail: no entitlement}",
                         "macOS APNs registration failed: no entitlement"}));
  EXPECT_TRUE(triggers.empty());
}

// A second ensureStarted neither reinstalls the handler nor polls again. The eight calls are the
// first run's polls, since the script is empty and every answer is waiting.
TEST_F(PushBridge, StartsOnlyOnce) {
  auto channel = std::make_shared<ScriptedChannel>();
  auto& c = containerWith(channel);
  startAndFinish(c);
  test::run(bridge.ensureStarted(c));
  EXPECT_TRUE(bridge.started());
  EXPECT_EQ(channel->handlersInstalled, 1);
  EXPECT_EQ(channel->calls, 8);
}

// A status call logs its fields, which are empty when the argument is not a map. A token call is
// ignored unless the trimmed, lowercased platform is "macos" and the token is not blank. The
// unknown method leaves no line.
TEST_F(PushBridge, NativeCallbacks) {
  auto channel = std::make_shared<ScriptedChannel>();
  auto& c = containerWith(channel);
  startAndFinish(c);
  const auto before = lines().size();

  channel->nativeCalls("onApnsStatus", boost::json::object{{"platform", "macos"}, {"stage", "registered"}, {"detail", "ok"}});
  channel->nativeCalls("onApnsStatus", boost::json::value("not a map"));
  channel->nativeCalls("onApnsToken", boost::json::object{{"token", "t1"}, {"platform", "iOS"}});
  channel->nativeCalls("onApnsToken", boost::json::object{{"token", "  "}, {"platform", "macos"}});
  channel->nativeCalls("somethingElse", nullptr);
  EXPECT_TRUE(triggers.empty());
  EXPECT_EQ(keychain->writes, 0);

  channel->nativeCalls("onApnsToken", boost::json::object{{"token", "tok"}, {"platform", " MacOS "}});
  channel->nativeCalls("onApnsToken", boost::json::object{{"token", "tok"}, {"platform", "macos"}});
  EXPECT_EQ(keychain->writes, 1);  // stored once
  // A repeated token skips the keychain write but still syncs each time.
  EXPECT_EQ(triggers, (std::vector<std::string>{"macos_apns_registration", "macos_apns_registration"}));

  // A failing sync is logged with its trigger and message and is not thrown out of the callback.
  failSync = true;
  channel->nativeCalls("onApnsToken", boost::json::object{{"token", "tok2"}, {"platform", "macos"}});

  const auto all = lines();
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
            (std::vector<std::string>{
                "Native push status platform=macos stage=registered detail=ok",
                "Native push status platform= stage= detail=",
                "macOS token callback ignored (source=callback platform=ios empty=false)",
                "macOS token callback ignored (source=callback platform=macos empty=true)",
                "macOS APNs deviceToken via callback len=3",
                "macOS APNs deviceToken via callback len=3",
                "macOS APNs deviceToken via callback len=4",
                "sync failed for trigger=macos_apns_registration: service said no"}));
}

}  // namespace
}  // namespace vexmora
