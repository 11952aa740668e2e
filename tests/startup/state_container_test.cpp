/*
 * Checks how StateContainer creates, shares, updates and disposes provider values between a root
 * and a child container, and what the child's observers are told. Recorder turns each observer
 * callback into the line the bootstrap's observer formats, so the expected lines also check that
 * formatting. Provider keys are globals, so g_created is reset at the start of the test that
 * counts creations.
 */
#include <gtest/gtest.h>

#include "bootstrap/providers.h"
#include "core/app_info/environment.h"
#include "bootstrap/state_container_observer.h"
#include "core/state/state_container.h"

using namespace vexmora;

namespace {
struct Recorder : StateObserver {
  std::vector<std::string> lines;
  void didAddProvider(const std::string& n, const std::optional<std::string>& v) override {
    lines.push_back(bootstrap::StateContainerObserver::addLine(n, v));
  }
  void didUpdateProvider(const std::string& n, const std::optional<std::string>& p,
                         const std::optional<std::string>& x) override {
    lines.push_back(bootstrap::StateContainerObserver::updateLine(n, p, x));
  }
  void didDisposeProvider(const std::string& n) override {
    lines.push_back(bootstrap::StateContainerObserver::disposeLine(n));
  }
};

int g_created = 0;
// Counts each run of its factory, so the test can see that reads through child and root build the
// value only once.
const ProviderKey<int> counterProvider{"counterProvider", [](StateContainer&) {
                                         ++g_created;
                                         return std::make_shared<int>(1);
                                       },
                                       true, [](const int& v) { return std::to_string(v); }};
const ProviderKey<std::string> keyProvider{"keyProvider", [](StateContainer&) {
                                             return std::make_shared<std::string>("sk-secret-value");
                                           },
                                           false, [](const std::string& v) { return v; }, true};
}  // namespace

TEST(StateContainer, CreatesOnceSharesWithChildAndTellsObservers) {
  g_created = 0;
  StateContainer root;
  auto recorder = std::make_shared<Recorder>();
  StateContainer ui({}, &root, {recorder});
  EXPECT_EQ(*ui.read(counterProvider), 1);
  EXPECT_EQ(*root.read(counterProvider), 1);
  // The child has no override, so both reads resolve to one value held by root and the factory ran
  // once.
  EXPECT_EQ(g_created, 1);
  ui.set(counterProvider, std::make_shared<int>(2));
  // A set through the child replaces root's value, which the child's observer reports as 1 -> 2.
  EXPECT_EQ(*root.read(counterProvider), 2);
  root.disposeAutoDisposeEntries();
  // The child's observer is also told of this disposal on root, as the expected lines show.
  EXPECT_FALSE(root.exists(counterProvider));
  ui.read(keyProvider);
  EXPECT_EQ(recorder->lines, (std::vector<std::string>{
                                 "didAddProvider : counterProvider : 1",
                                 "didUpdateProvider : counterProvider : 1 -> 2",
                                 "didDisposeProvider : counterProvider",
                                 "didAddProvider : keyProvider",
                             }));
}

TEST(StateContainer, OverridesWinAndEnvironmentNeedsOne) {
  StateContainer plain;
  try {
    // Reading environmentProvider without an override throws, and the exception text names the
    // override that is needed.
    plain.read(environmentProvider);
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "override environmentProvider");
  }
  StateContainer root({overrideWithValue(environmentProvider, std::make_shared<Environment>(Environment::dev))});
  StateContainer child({overrideWithValue(counterProvider, std::make_shared<int>(7))}, &root);
  EXPECT_EQ(*child.read(environmentProvider), Environment::dev);
  EXPECT_EQ(*child.read(counterProvider), 7);
  // An override given to the child stays there: root never gets counterProvider.
  EXPECT_FALSE(root.exists(counterProvider));
}
