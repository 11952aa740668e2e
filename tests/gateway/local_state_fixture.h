#pragma once
// What the gateway's device-side parts stand on in tests: an in-memory keychain, a preference
// store on a file in a fresh temporary folder, a state container over both, and the captured
// diagnostics and crash reports.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/async_test.h"
#include "core/platform/keychain/in_memory_keychain.h"
#include "core/preferences/preferences.h"
#include "core/state/state_container.h"
#include "core/vex_mora/local_proxy/local_proxy_services.h"
#include "support/diag_capture.h"

namespace vexmora::test {

// Spins the event loop until `done` holds; false after ten seconds.
template <typename Done>
bool eventually(Done done) {
  QDeadlineTimer deadline(10000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

struct BugReport {
  std::string domain;
  std::string operation;
  std::string error;
  bool operator==(const BugReport&) const = default;
};

class LocalStateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    store = run(PreferenceStore::open(QDir(dir.path()).filePath("preferences.json")));
  }

  // A container whose keychain and preference store are this fixture's.
  std::unique_ptr<StateContainer> container(std::vector<ProviderOverride> more = {}) {
    more.push_back(overrideWithValue<Keychain>(keychainProvider, keychain));
    more.push_back(overrideWithValue<PreferenceStore>(sharedPreferencesProvider, store));
    return std::make_unique<StateContainer>(std::move(more));
  }

  local_proxy::BugReporter bugReporter() {
    return [this](const std::string& d, const std::string& o, const std::string& e) { reports.push_back({d, o, e}); };
  }

  QTemporaryDir dir;
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<PreferenceStore> store;
  std::vector<BugReport> reports;
  DiagCapture diags;
};

}  // namespace vexmora::test
