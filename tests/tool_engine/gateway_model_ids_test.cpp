/*
 * Checks the pure model-id helpers. They turn a credential number, an optional picker model and a
 * platform flag into a gateway wire id, peel nested route prefixes off a wire id, and give the App
 * Store channel its manual results. Each table row is compared as a plain string, so a failure
 * prints the row's model.
 */
#include <gtest/gtest.h>

#include "core/vex_mora/tool_config/gateway_model_ids.h"

namespace vexmora::tool_config {
namespace {

// One row: credential number, picker model (nullopt for none), platform flag, and the expected
// wire id, where "" means no id is built.
struct WireCase {
  std::int64_t credential;
  std::optional<std::string> model;
  bool platform;
  std::string wire;
};

// The rows fix the precedence. A route already in the model beats the credential (7 still gives
// route-12), and only the outermost of nested prefixes is kept. The platform flag or a platform
// prefix gives "vexmora/platform:". A non-numeric "route-x" is an ordinary model under route-5,
// and a missing or blank model gives "".
TEST(BuildVexMoraGatewayModelWireId, FirstMatchingFormWins) {
  const std::vector<WireCase> cases = {
      {7, "vexmora-route-12/gpt-4o", false, "vexmora/route-12:gpt-4o"},  // the id in the model wins
      {7, "vexmora/route-12: gpt-4o ", false, "vexmora/route-12:gpt-4o"},
      {7, "vexmora/route-1:vexmora/route-2:gpt", false, "vexmora/route-1:gpt"},
      {7, "vexmora-route-1/vexmora-platform/gpt", false, "vexmora/route-1:gpt"},
      {0, "gpt-4o", true, "vexmora/platform:gpt-4o"},
      {0, "vexmora-platform/gpt-4o", false, "vexmora/platform:gpt-4o"},
      {0, "vexmora/platform:vexmora-route-3/gpt", false, "vexmora/platform:gpt"},
      {5, "claude-3", false, "vexmora/route-5:claude-3"},
      {5, " vex_mora/route3:x ", false, "vex_mora/route3:x"},
      {5, "vexmora/something", true, "vexmora/something"},
      {5, "vexmora-route-x/y", false, "vexmora/route-5:vexmora-route-x/y"},
      {5, std::nullopt, false, ""},
      {5, "   ", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildVexMoraGatewayModelWireId({c.credential, c.model, c.platform}), c.wire) << c.model.value_or("<none>");
}

TEST(BareUpstreamForGatewayWire, AtMostSixRouteLayers) {
  std::string nested = "gpt";
  // Route-6 ends up outermost; the helper strips six layers (route-6 down to route-1) and leaves
  // "vexmora/route-0:gpt".
  for (int i = 0; i < 7; ++i) nested = "vexmora/route-" + std::to_string(i) + ":" + nested;
  EXPECT_EQ(BareUpstreamForGatewayWire(nested), "vexmora/route-0:gpt");
  // Surrounding spaces are trimmed and the platform prefix dropped, yet the route prefix beneath
  // it stays.
  EXPECT_EQ(BareUpstreamForGatewayWire(" vexmora-platform/ vexmora/route-1:gpt "), "vexmora/route-1:gpt");
  EXPECT_EQ(BareUpstreamForGatewayWire("plain"), "plain");
}

// The argument-less overload must agree with readRelease(). The manual results hold one managed
// entry per built-in definition, in the same order, and only the codex entry carries the given
// model.
TEST(AppStoreManualMode, ChannelAndResults) {
  EXPECT_TRUE(IsMacAppStoreManualToolConfigChannel(Release::appStore));
  EXPECT_FALSE(IsMacAppStoreManualToolConfigChannel(Release::general));
  EXPECT_EQ(IsMacAppStoreManualToolConfigChannel(), readRelease() == Release::appStore);

  const auto& definitions = builtInToolDefinitions();
  const auto results = BuildMacAppStoreManualToolResults({{"codex", "vexmora/platform:gpt-5"}}, definitions);
  ASSERT_EQ(results.size(), definitions.size());
  for (size_t i = 0; i < results.size(); ++i) {
    ToolConfigResult expected;
    expected.definition = definitions[i];
    expected.state = ToolConfigState::managed;
    if (definitions[i].id == "codex") expected.model = "vexmora/platform:gpt-5";
    EXPECT_EQ(results[i], expected) << definitions[i].id;
  }
}

}  // namespace
}  // namespace vexmora::tool_config
