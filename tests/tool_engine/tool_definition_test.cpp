/*
 * Covers the tool catalogue: the built-in table of seven tools, reading a service entry with
 * ToolDefinition::fromJson, merging an optional service list over the built-ins, and the config
 * state names and card texts. The helpers ids and fromJsonText let tests compare orders as id
 * lists and write entries as JSON text. The merge cases fix the ordering rules. A service sort
 * order wins, and an entry without one sorts as 0. Equal orders keep service entries in their
 * listed order, ahead of built-ins the service does not list. Entries with an empty id are
 * dropped.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json/json_writer.h"
#include "core/vex_mora/tool_config/tool_definition.h"

namespace vexmora::tool_config {
namespace {

std::vector<std::string> ids(const std::vector<ToolDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

ToolDefinition fromJsonText(const std::string& text) { return ToolDefinition::fromJson(json::parse(text).as_object()); }

const std::vector<std::string> kBuiltInOrder = {"openclaw", "claude_code", "codex", "gemini_cli",
                                                "hermes_agent", "cursor", "cherry_studio"};

TEST(BuiltInToolTable, HoldsTheSevenToolsInGridOrder) {
  const auto& table = builtInToolDefinitions();
  EXPECT_EQ(ids(table), kBuiltInOrder);
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& d = table[i];
    // sortOrder counts from 1 in table order, so index 4 must hold 5.
    EXPECT_EQ(d.sortOrder, static_cast<int>(i) + 1) << d.id;
    EXPECT_FALSE(d.fromService) << d.id;
    EXPECT_FALSE(d.script) << d.id;
    EXPECT_FALSE(d.iconUrl) << d.id;
    EXPECT_TRUE(d.downloadUrl && d.downloadUrl->rfind("https://", 0) == 0) << d.id;
    // Only cursor and cherry_studio are guide-only, and configType follows that flag.
    const bool guide = d.id == "cursor" || d.id == "cherry_studio";
    EXPECT_EQ(d.guideOnly, guide) << d.id;
    EXPECT_EQ(d.configType, guide ? "guide_only" : "auto") << d.id;
  }
  EXPECT_EQ(table[4].displayName, "Hermes Agent");
  EXPECT_EQ(table[4].description, "Nous 终端 AI Agent（OpenAI 兼容端点）");
  // Cherry Studio uses the same color SVG for both icon assets.
  EXPECT_EQ(table[6].localIconAsset, "assets/images/lobe_icons/cherrystudio-color.svg");
  EXPECT_EQ(table[6].localColorIconAsset, "assets/images/lobe_icons/cherrystudio-color.svg");
  EXPECT_EQ(table[1].localColorIconAsset, "assets/images/lobe_icons/claudecode-color.svg");
}

TEST(ToolDefinitionFromJson, FillsDefaultsAndReadsTheSignature) {
  const auto d = fromJsonText(R"({"id":"aider","script":"echo hi","script_signature":"c2ln"})");
  EXPECT_EQ(d.id, "aider");
  // With no display_name member, the id stands in as the name.
  EXPECT_EQ(d.displayName, "aider");
  EXPECT_EQ(d.localIconAsset, "");
  EXPECT_FALSE(d.localColorIconAsset);
  EXPECT_EQ(d.sortOrder, 0);
  EXPECT_EQ(d.configType, "auto");
  EXPECT_FALSE(d.guideOnly);
  EXPECT_EQ(d.script, "echo hi");
  EXPECT_EQ(d.scriptSignature, "c2ln");
  // Anything read from JSON is marked as coming from the service.
  EXPECT_TRUE(d.fromService);

  const auto full = fromJsonText(
      R"({"id":"x","display_name":"","icon_url":"https://i","download_url":null,"description":"d",)"
      R"("sort_order":4,"config_type":"guide_only","guide_only":true})");
  EXPECT_EQ(full.displayName, "");  // an empty name stays empty here
  EXPECT_EQ(full.iconUrl, "https://i");
  EXPECT_FALSE(full.downloadUrl);
  EXPECT_EQ(full.sortOrder, 4);
  EXPECT_TRUE(full.guideOnly);
}

TEST(ToolDefinitionFromJson, RejectsMembersOfTheWrongType) {
  // Each text has exactly one member of the wrong JSON type: a numeric id, sort_order as a string
  // or a fraction, a string guide_only, an array script, or a numeric signature.
  for (const char* text : {R"({"id":5})", R"({"id":"a","sort_order":"3"})", R"({"id":"a","sort_order":3.5})",
                           R"({"id":"a","guide_only":"yes"})", R"({"id":"a","script":["x"]})",
                           R"({"id":"a","script_signature":1})"}) {
    EXPECT_THROW(fromJsonText(text), ToolDefinitionParseError) << text;
  }
}

// hasScript is false both for an unset script and for one holding only whitespace.
TEST(ToolDefinition, BlankScriptCountsAsNone) {
  ToolDefinition d;
  EXPECT_FALSE(d.hasScript());
  d.script = " \n\t ";
  EXPECT_FALSE(d.hasScript());
  d.script = "true";
  EXPECT_TRUE(d.hasScript());
}

// serviceEntries as nullopt means no service list at all, which differs from an empty list, though
// both expect the built-in order.
struct MergeCase {
  const char* name;
  std::optional<std::vector<std::string>> serviceEntries;  // JSON objects
  std::vector<std::string> expectedOrder;
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, OrdersTheMergedList) {
  const auto& c = GetParam();
  std::optional<std::vector<ToolDefinition>> remote;
  if (c.serviceEntries) {
    remote.emplace();
    for (const auto& e : *c.serviceEntries) remote->push_back(fromJsonText(e));
  }
  EXPECT_EQ(ids(mergeToolDefinitions(remote)), c.expectedOrder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(
        MergeCase{"no_service_list", std::nullopt, kBuiltInOrder},
        MergeCase{"empty_service_list", std::vector<std::string>{}, kBuiltInOrder},
        MergeCase{"codex_moved_to_nine",
                  std::vector<std::string>{R"({"id":"codex","display_name":"","sort_order":9,"script":"x"})"},
                  {"openclaw", "claude_code", "gemini_cli", "hermes_agent", "cursor", "cherry_studio", "codex"}},
        MergeCase{"known_tool_without_sort_order_goes_first", std::vector<std::string>{R"({"id":"cursor"})"},
                  {"cursor", "openclaw", "claude_code", "codex", "gemini_cli", "hermes_agent", "cherry_studio"}},
        MergeCase{"service_only_before_unlisted_codex", std::vector<std::string>{R"({"id":"aider","sort_order":3})"},
                  {"openclaw", "claude_code", "aider", "codex", "gemini_cli", "hermes_agent", "cursor", "cherry_studio"}},
        MergeCase{"service_only_after_codex_listed_first",
                  std::vector<std::string>{R"({"id":"codex","sort_order":3})", R"({"id":"aider","sort_order":3})"},
                  {"openclaw", "claude_code", "codex", "aider", "gemini_cli", "hermes_agent", "cursor", "cherry_studio"}},
        MergeCase{"empty_id_skipped", std::vector<std::string>{R"({"id":"","sort_order":1})"}, kBuiltInOrder}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeToolDefinitions, ServiceValuesOverBuiltInOnes) {
  std::vector<ToolDefinition> remote = {
      fromJsonText(R"({"id":"codex","display_name":"","sort_order":9,"script":"echo","script_signature":"s"})"),
      fromJsonText(R"({"id":"gemini_cli","display_name":"Gemini","description":"","icon_url":"https://icon",)"
                   R"("sort_order":4,"config_type":"guide_only","guide_only":true})")};
  const auto merged = mergeToolDefinitions(remote);
  // The service sort order 9 moves codex to the end, so back() finds it.
  const auto& codex = merged.back();
  // Index 2 is codex in the built-in order.
  const auto& builtInCodex = builtInToolDefinitions()[2];
  EXPECT_EQ(codex.id, "codex");
  // The service's empty display_name falls back to the built-in name here, unlike fromJson alone,
  // which keeps it empty.
  EXPECT_EQ(codex.displayName, "Codex");
  EXPECT_EQ(codex.localIconAsset, builtInCodex.localIconAsset);
  EXPECT_EQ(codex.localColorIconAsset, builtInCodex.localColorIconAsset);
  EXPECT_EQ(codex.description, builtInCodex.description);
  EXPECT_EQ(codex.downloadUrl, builtInCodex.downloadUrl);
  EXPECT_EQ(codex.sortOrder, 9);
  // Values the service gives, such as sort order, script, signature and guide flags, replace the
  // built-in ones. Empty texts keep the built-in text.
  EXPECT_EQ(codex.configType, "auto");
  EXPECT_FALSE(codex.guideOnly);
  EXPECT_EQ(codex.script, "echo");
  EXPECT_EQ(codex.scriptSignature, "s");
  EXPECT_TRUE(codex.fromService);

  const auto gemini = *std::find_if(merged.begin(), merged.end(), [](auto& d) { return d.id == "gemini_cli"; });
  EXPECT_EQ(gemini.displayName, "Gemini");
  EXPECT_EQ(gemini.iconUrl, "https://icon");
  EXPECT_EQ(gemini.description, "Google AI 编程助手");  // empty service text keeps the built-in one
  EXPECT_TRUE(gemini.guideOnly);
  EXPECT_EQ(gemini.configType, "guide_only");
  EXPECT_FALSE(gemini.script);

  const auto openclaw = merged.front();
  EXPECT_EQ(openclaw, builtInToolDefinitions()[0]);  // unlisted built-ins are unchanged
}

TEST(ToolConfigStateNames, RoundTripAndRejectOtherSpellings) {
  const std::vector<std::pair<std::string, ToolConfigState>> cases = {
      {"managed", ToolConfigState::managed},           {"thirdParty", ToolConfigState::thirdParty},
      {"notConfigured", ToolConfigState::notConfigured}, {"notInstalled", ToolConfigState::notInstalled},
      {"accessDenied", ToolConfigState::accessDenied},   {"ThirdParty", ToolConfigState::notInstalled},
      {"MANAGED", ToolConfigState::notInstalled},         {"", ToolConfigState::notInstalled}};
  // Only the exact camelCase names parse. Any other spelling, including a differently cased one or
  // an empty string, falls back to notInstalled.
  for (const auto& [name, state] : cases) EXPECT_EQ(parseToolConfigState(name), state) << name;
  // The display text carries the enum name with a ToolConfigState. prefix.
  EXPECT_EQ(toolConfigStateText(ToolConfigState::thirdParty), "ToolConfigState.thirdParty");
}

TEST(ToolConfigStateCardTexts, ReadTheCardGroup) {
  // The lookup echoes each key in angle brackets, so the test sees exactly which key was asked
  // for.
  const TextLookup texts = [](std::string_view key) { return "<" + std::string(key) + ">"; };
  const std::string g = "pages.vexMoraAccount.byok.toolConfigCard.";
  const std::vector<std::tuple<ToolConfigState, std::string, std::string>> cases = {
      {ToolConfigState::managed, "statusManaged", "subtitleManaged"},
      {ToolConfigState::thirdParty, "statusConfigured", "subtitleSwitchToManaged"},
      {ToolConfigState::notConfigured, "statusNotConfigured", "subtitleOneTapConfigure"},
      {ToolConfigState::notInstalled, "statusNotInstalled", "subtitleManualSetupGuide"},
      {ToolConfigState::accessDenied, "statusAccessDenied", "subtitleAccessDenied"}};
  for (const auto& [state, label, subtitle] : cases) {
    EXPECT_EQ(toolConfigStateLabel(state, texts), "<" + g + label + ">");
    EXPECT_EQ(toolConfigStateSubtitle(state, texts), "<" + g + subtitle + ">");
  }
  // A model name given for managed replaces the managed subtitle. For thirdParty it is ignored,
  // and the lookup text is used.
  EXPECT_EQ(toolConfigStateSubtitle(ToolConfigState::managed, texts, std::string("gpt-5")), "gpt-5");
  EXPECT_EQ(toolConfigStateSubtitle(ToolConfigState::thirdParty, texts, std::string("gpt-5")),
            "<" + g + "subtitleSwitchToManaged>");
}

}  // namespace
}  // namespace vexmora::tool_config
