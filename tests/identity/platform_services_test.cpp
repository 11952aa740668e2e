/*
 * Checks several small services. OptionalRange parses "min-max" text and formats, converts and
 * hashes it. HapticService honours a haptic_feedback setting read once at construction.
 * AnalyticsController keeps consent under "enable_analytics" and ignores toggles while a write is
 * pending. SkarvelCoreService answers with empty successes. StoreTest opens a PreferenceStore on a
 * fresh temporary file for each test.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <boost/json.hpp>

#include "core/analytics/analytics_controller.h"
#include "core/json/json_writer.h"
#include "core/model/optional_range.h"
#include "core/platform/services/haptic_service.h"
#include "core/platform/services/skarvel_core_service.h"
#include "core/preferences/preference_store.h"
#include "identity_fixture.h"

namespace vexmora {
namespace {

// "a-b" fills both bounds and a single number fills only min. Spaces around the numbers and the
// dash are trimmed. "" is accepted only when allowEmpty is true, giving both bounds empty.
TEST(OptionalRange, ParsesRangesAndSingleValues) {
  const std::vector<std::tuple<std::string, bool, OptionalRange>> cases = {
      {"10-30", false, {10, 30}},
      {"7", false, {7, std::nullopt}},
      {"", true, {}},
      {" 8 - 9 ", false, {8, 9}},
  };
  for (const auto& [text, allowEmpty, expected] : cases) EXPECT_EQ(OptionalRange::parse(text, allowEmpty), expected) << text;
}

// With the default allowEmpty, "" is rejected. More than one dash is an invalid range. An empty
// side, as in "-5" or "3-", is reported as an empty number. A value too large for the integer type
// is rejected with its text.
TEST(OptionalRange, RejectsWhatIsNoRange) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1-2-3", "Invalid range: 1-2-3"},
      {"", "Invalid radix-10 number: "},
      {"-5", "Invalid radix-10 number: "},
      {"a-3", "Invalid radix-10 number: a"},
      {"3-", "Invalid radix-10 number: "},
      {"99999999999", "Invalid radix-10 number: 99999999999"},
  };
  for (const auto& [text, message] : cases) {
    try {
      OptionalRange::parse(text);
      ADD_FAILURE() << "parsed " << text;
    } catch (const FormatException& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}

// format prints "a-b" only when both bounds are set. A single bound prints alone, so min 10 and
// max 30 look alike as text. The hash still tells swapped sides apart. The converter round-trips
// through the text form, while toJson writes an object with a null for an empty bound.
TEST(OptionalRange, FormatsAndConverts) {
  EXPECT_EQ((OptionalRange{10, 30}).format(), "10-30");
  EXPECT_EQ((OptionalRange{10, std::nullopt}).format(), "10");
  EXPECT_EQ((OptionalRange{std::nullopt, 30}).format(), "30");
  EXPECT_EQ(OptionalRange{}.format(), "");
  EXPECT_EQ(OptionalRangeJsonConverter::toJson(OptionalRange{}), "");
  EXPECT_EQ(OptionalRangeJsonConverter::fromJson(""), OptionalRange{});
  EXPECT_EQ(OptionalRangeJsonConverter::fromJson(OptionalRangeJsonConverter::toJson({5, 6})), (OptionalRange{5, 6}));
  EXPECT_EQ(json::write((OptionalRange{1, std::nullopt}).toJson()), R"({"min":1,"max":null})");
  EXPECT_EQ(OptionalRange::fromJson(boost::json::parse(R"({"min":2,"max":4})")), (OptionalRange{2, 4}));
  EXPECT_NE(std::hash<OptionalRange>{}({1, std::nullopt}), std::hash<OptionalRange>{}({std::nullopt, 1}));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    store = test::run(PreferenceStore::open(dir.filePath("preferences.json")));
  }
  QTemporaryDir dir;
  std::shared_ptr<PreferenceStore> store;
};

// With no stored haptic_feedback, every impact runs at its level. With false stored at
// construction, none run.
TEST_F(StoreTest, HapticsFollowTheSettingReadOnce) {
  std::vector<HapticImpact> performed;
  auto record = [&](HapticImpact i) { performed.push_back(i); };
  HapticService absent(store, record);
  test::run(absent.lightImpact());
  test::run(absent.mediumImpact());
  test::run(absent.heavyImpact());
  EXPECT_EQ(performed, (std::vector<HapticImpact>{HapticImpact::light, HapticImpact::medium, HapticImpact::heavy}));

  test::run(store->setBool("haptic_feedback", false));
  performed.clear();
  HapticService off(store, record);
  test::run(off.heavyImpact());
  EXPECT_TRUE(performed.empty());
  test::run(store->setBool("haptic_feedback", true));
  test::run(off.heavyImpact());  // the state was read when built
  EXPECT_TRUE(performed.empty());
}

// With no stored value, consent is on and the controller is loaded at once. Each toggle writes
// "enable_analytics".
TEST_F(StoreTest, AnalyticsConsentDefaultsOnAndIsStored) {
  AnalyticsController controller(store);
  EXPECT_TRUE(controller.isLoaded());
  EXPECT_TRUE(controller.value());
  test::run(controller.disableAnalytics());
  EXPECT_FALSE(controller.value());
  EXPECT_EQ(store->getBool("enable_analytics"), false);
  test::run(controller.enableAnalytics());
  EXPECT_TRUE(controller.value());
  EXPECT_EQ(store->getBool("enable_analytics"), true);
  // A new controller reads the stored true back.
  EXPECT_FALSE(AnalyticsController(store).value() == false);
}

// While the disabling write is pending, the status is loading and enable does nothing. The first
// toggle's value therefore stands at the end.
TEST_F(StoreTest, AnalyticsIgnoresTogglesWhileLoading) {
  AnalyticsController controller(store);
  auto disabling = controller.disableAnalytics();  // suspends on the file write
  ASSERT_EQ(controller.status(), AnalyticsController::Status::loading);
  test::run(controller.enableAnalytics());  // does nothing while loading
  test::run(std::move(disabling));
  EXPECT_TRUE(controller.isLoaded());
  EXPECT_FALSE(controller.value());
  EXPECT_EQ(store->getBool("enable_analytics"), false);
}

TEST(AnalyticsConsent, FailedWriteKeepsTheSwitchUsable) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The parent "file" is a regular file, so the preferences file cannot be created, yet opening
  // the store still succeeds.
  auto store = test::run(PreferenceStore::open(dir.filePath("file/preferences.json")));  // cannot be written
  AnalyticsController controller(store);
  // The failed write is reported, the controller returns to loaded, and the previous value true is
  // kept.
  EXPECT_NE(test::runForFailure(controller.disableAnalytics()), nullptr);
  EXPECT_TRUE(controller.isLoaded());
  EXPECT_TRUE(controller.value());
}

// Both calls ignore their input and give right-side results. The config for a nonexistent path is
// "{}".
TEST(LegacyCore, AlwaysSucceedsEmpty) {
  SkarvelCoreService core;
  EXPECT_TRUE(test::run(core.changeOptions("{\"anything\":1}")).isRight());
  const auto config = test::run(core.generateFullConfigByPath("/no/such/profile.json"));
  EXPECT_TRUE(config.isRight());
  EXPECT_EQ(config.value, "{}");
}

}  // namespace
}  // namespace vexmora
