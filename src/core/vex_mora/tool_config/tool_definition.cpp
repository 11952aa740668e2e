/*
 * Builds tool definitions from the service's JSON entries, holds the built-in table of seven
 * tools, merges the two into the list the grid shows, and maps each ToolConfigState to its name
 * and card text keys. fromJson reads each member through present and the opt* readers, so a
 * missing or null member takes a default while a member of the wrong type throws
 * ToolDefinitionParseError. mergeToolDefinitions then lays those parsed entries over
 * builtInToolDefinitions by id. The state helpers build dotted keys under kToolConfigCardGroup and
 * resolve them through the caller's TextLookup.
 */
#include "core/vex_mora/tool_config/tool_definition.h"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace vexmora::tool_config {
namespace {

// An empty string is blank too, so an empty script counts as no script. Each char is cast to
// unsigned char because std::isspace takes only unsigned char values or EOF.
bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "double";
    case boost::json::kind::string: return "String";
    case boost::json::kind::array: return "List";
    case boost::json::kind::object: return "Map";
    default: return "Null";
  }
}

// The message names the found kind, the expected type and the member. For example, a string in
// sort_order gives: type 'String' is not a subtype of type 'int?' in member "sort_order".
[[noreturn]] void wrongType(std::string_view member, const boost::json::value& v, std::string_view expected) {
  throw ToolDefinitionParseError("type '" + std::string(kindName(v)) + "' is not a subtype of type '" +
                                 std::string(expected) + "?' in member \"" + std::string(member) + "\"");
}

// A missing member and an explicit JSON null are treated alike, so both let the caller's default
// apply.
const boost::json::value* present(const boost::json::object& json, std::string_view member) {
  auto it = json.find(member);
  if (it == json.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

std::optional<std::string> optString(const boost::json::object& json, std::string_view member) {
  const auto* v = present(json, member);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(member, *v, "String");
  return std::string(v->get_string());
}

// Accepts only integers that fit in int: an int64 within int's range, or a uint64 up to INT_MAX. A
// double such as 2.0 falls through to wrongType, and so does 3000000000, which is an int64 above
// INT_MAX.
std::optional<int> optInt(const boost::json::object& json, std::string_view member) {
  const auto* v = present(json, member);
  if (!v) return std::nullopt;
  if (v->is_int64()) {
    auto n = v->get_int64();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return static_cast<int>(v->get_uint64());
  }
  wrongType(member, *v, "int");
}

std::optional<bool> optBool(const boost::json::object& json, std::string_view member) {
  const auto* v = present(json, member);
  if (!v) return std::nullopt;
  if (!v->is_bool()) wrongType(member, *v, "bool");
  return v->get_bool();
}

// Built-in entries keep fromService false and get a configType that matches guideOnly:
// "guide_only" when true, "auto" otherwise.
ToolDefinition builtIn(std::string id, std::string name, std::string icon, std::string colorIcon, std::string url,
                       std::string description, int sortOrder, bool guideOnly) {
  ToolDefinition d;
  d.id = std::move(id);
  d.displayName = std::move(name);
  d.localIconAsset = std::move(icon);
  d.localColorIconAsset = std::move(colorIcon);
  d.downloadUrl = std::move(url);
  d.description = std::move(description);
  d.sortOrder = sortOrder;
  d.configType = guideOnly ? "guide_only" : "auto";
  d.guideOnly = guideOnly;
  return d;
}

// An empty service string counts as absent, so the local value is used instead, and that value may
// itself be nullopt.
void nonEmptyOr(const std::optional<std::string>& preferred, const std::optional<std::string>& other,
                std::optional<std::string>& out) {
  out = (preferred && !preferred->empty()) ? preferred : other;
}

}  // namespace

bool ToolDefinition::hasScript() const { return script && !isBlank(*script); }

ToolDefinition ToolDefinition::fromJson(const boost::json::object& json) {
  ToolDefinition d;
  // A missing id becomes empty, and mergeToolDefinitions skips such entries; display_name falls
  // back to the id.
  d.id = optString(json, "id").value_or("");
  d.displayName = optString(json, "display_name").value_or(d.id);
  d.iconUrl = optString(json, "icon_url");
  d.downloadUrl = optString(json, "download_url");
  d.description = optString(json, "description");
  // Absent members take the same defaults the struct has: sort order 0, "auto" and not guide-only.
  d.sortOrder = optInt(json, "sort_order").value_or(0);
  d.configType = optString(json, "config_type").value_or("auto");
  d.guideOnly = optBool(json, "guide_only").value_or(false);
  d.script = optString(json, "script");
  d.scriptSignature = optString(json, kScriptSignatureMember);
  d.localIconAsset = "";
  d.fromService = true;
  return d;
}

// Built once on first call as a function-local static and returned by reference, so every caller
// shares one table.
const std::vector<ToolDefinition>& builtInToolDefinitions() {
  static const std::vector<ToolDefinition> table = {
      builtIn("openclaw", "OpenClaw", "assets/images/lobe_icons/openclaw.svg",
              "assets/images/lobe_icons/openclaw-color.svg", "https://openclaw.ai",
              "多渠道 AI Agent 平台", 1, false),
      builtIn("claude_code", "Claude Code", "assets/images/lobe_icons/claudecode.svg",
              "assets/images/lobe_icons/claudecode-color.svg", "https://www.anthropic.com/claude-code",
              "终端 AI 编程助手", 2, false),
      builtIn("codex", "Codex", "assets/images/lobe_icons/codex.svg", "assets/images/lobe_icons/codex.svg",
              "https://github.com/openai/codex", "OpenAI CLI 编程工具", 3, false),
      builtIn("gemini_cli", "Gemini CLI", "assets/images/lobe_icons/geminicli.svg",
              "assets/images/lobe_icons/geminicli-color.svg", "https://github.com/google-gemini/gemini-cli",
              "Google AI 编程助手", 4, false),
      builtIn("hermes_agent", "Hermes Agent", "assets/images/lobe_icons/nousresearch.svg",
              "assets/images/lobe_icons/nousresearch.svg", "https://github.com/NousResearch/hermes-agent",
              "Nous 终端 AI Agent（OpenAI 兼容端点）", 5, false),
      builtIn("cursor", "Cursor", "assets/images/lobe_icons/cursor.svg", "assets/images/lobe_icons/cursor.svg",
              "https://cursor.com", "AI 代码编辑器", 6, true),
      builtIn("cherry_studio", "Cherry Studio", "assets/images/lobe_icons/cherrystudio-color.svg",
              "assets/images/lobe_icons/cherrystudio-color.svg", "https://cherry-ai.com", "AI 聊天桌面端", 7,
              true),
  };
  return table;
}

std::vector<ToolDefinition> mergeToolDefinitions(const std::optional<std::vector<ToolDefinition>>& remote) {
  const auto& table = builtInToolDefinitions();
  // Without a service list the built-in table is copied out unchanged. An empty list instead
  // yields every built-in through the final append loop, then sorted.
  if (!remote) return table;
  std::map<std::string, const ToolDefinition*> byId;
  for (const auto& d : table) byId.emplace(d.id, &d);
  std::vector<ToolDefinition> merged;
  std::set<std::string> seen;
  for (const auto& service : *remote) {
    // Entries without an id are dropped. An id the service sends twice yields two merged entries,
    // both based on the same built-in.
    if (service.id.empty()) continue;
    seen.insert(service.id);
    auto it = byId.find(service.id);
    // Ids the app does not know are kept exactly as the service sent them.
    if (it == byId.end()) {
      merged.push_back(service);
      continue;
    }
    const ToolDefinition& local = *it->second;
    // For a known id the local id and icon assets always stay. Name, icon URL, download URL and
    // description take the service value unless it is empty.
    ToolDefinition d;
    d.id = local.id;
    d.localIconAsset = local.localIconAsset;
    d.localColorIconAsset = local.localColorIconAsset;
    d.displayName = service.displayName.empty() ? local.displayName : service.displayName;
    nonEmptyOr(service.iconUrl, local.iconUrl, d.iconUrl);
    nonEmptyOr(service.downloadUrl, local.downloadUrl, d.downloadUrl);
    nonEmptyOr(service.description, local.description, d.description);
    // Sort order, config type and guide-only always come from the service entry, so a service
    // entry without sort_order moves that tool to 0.
    d.sortOrder = service.sortOrder;
    d.configType = service.configType;
    d.guideOnly = service.guideOnly;
    // Script and signature travel as a pair. A service script, even a blank one, replaces the
    // local pair, so a local signature never sits beside a service script.
    if (service.script) {
      d.script = service.script;
      d.scriptSignature = service.scriptSignature;
    } else {
      d.script = local.script;
      d.scriptSignature = local.scriptSignature;
    }
    d.fromService = true;
    merged.push_back(std::move(d));
  }
  for (const auto& d : table)
    if (!seen.count(d.id)) merged.push_back(d);
  // The sort is stable, so equal sort orders keep service entries first, then table order.
  // Example: the service sends codex with 9 and a new tool with 0. The result runs: new tool (0),
  // openclaw (1), claude_code (2), gemini_cli (4), hermes_agent (5), cursor (6), cherry_studio
  // (7), codex (9).
  std::stable_sort(merged.begin(), merged.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.sortOrder < b.sortOrder; });
  return merged;
}

std::string_view toolConfigStateName(ToolConfigState state) {
  switch (state) {
    case ToolConfigState::managed: return "managed";
    case ToolConfigState::thirdParty: return "thirdParty";
    case ToolConfigState::notConfigured: return "notConfigured";
    case ToolConfigState::notInstalled: return "notInstalled";
    case ToolConfigState::accessDenied: return "accessDenied";
  }
  // Reached only for a value outside the five enumerators, which then reads as notInstalled,
  // matching parseToolConfigState's fallback.
  return "notInstalled";
}

std::string toolConfigStateText(ToolConfigState state) {
  return "ToolConfigState." + std::string(toolConfigStateName(state));
}

ToolConfigState parseToolConfigState(std::string_view name) {
  if (name == "managed") return ToolConfigState::managed;
  if (name == "thirdParty") return ToolConfigState::thirdParty;
  if (name == "notConfigured") return ToolConfigState::notConfigured;
  if (name == "accessDenied") return ToolConfigState::accessDenied;
  return ToolConfigState::notInstalled;
}

std::string toolConfigStateLabelKey(ToolConfigState state) {
  // Seeded with the notInstalled leaf, so a value outside the switch still yields a key within the
  // card group.
  const char* leaf = "statusNotInstalled";
  switch (state) {
    case ToolConfigState::managed: leaf = "statusManaged"; break;
    case ToolConfigState::thirdParty: leaf = "statusConfigured"; break;  // statusThirdParty is unused on cards
    case ToolConfigState::notConfigured: leaf = "statusNotConfigured"; break;
    case ToolConfigState::notInstalled: leaf = "statusNotInstalled"; break;
    case ToolConfigState::accessDenied: leaf = "statusAccessDenied"; break;
  }
  return std::string(kToolConfigCardGroup) + "." + leaf;
}

std::string toolConfigStateSubtitleKey(ToolConfigState state) {
  const char* leaf = "subtitleManualSetupGuide";
  switch (state) {
    case ToolConfigState::managed: leaf = "subtitleManaged"; break;
    case ToolConfigState::thirdParty: leaf = "subtitleSwitchToManaged"; break;
    case ToolConfigState::notConfigured: leaf = "subtitleOneTapConfigure"; break;
    case ToolConfigState::notInstalled: leaf = "subtitleManualSetupGuide"; break;
    case ToolConfigState::accessDenied: leaf = "subtitleAccessDenied"; break;
  }
  return std::string(kToolConfigCardGroup) + "." + leaf;
}

std::string toolConfigStateLabel(ToolConfigState state, const TextLookup& texts) {
  return texts(toolConfigStateLabelKey(state));
}

std::string toolConfigStateSubtitle(ToolConfigState state, const TextLookup& texts,
                                    const std::optional<std::string>& managedSubtitle) {
  // The caller's text is used only for managed; every other state ignores it and looks up its key.
  if (state == ToolConfigState::managed && managedSubtitle) return *managedSubtitle;
  return texts(toolConfigStateSubtitleKey(state));
}

}  // namespace vexmora::tool_config
