#pragma once
// The records the tool engine passes around: a known coding tool, its detected state, the
// detection result, a backup file and the outcome of a restart.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace vexmora::tool_config {

// A member of a service tool entry had the wrong JSON type.
class ToolDefinitionParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ToolDefinition {
  std::string id;
  std::string displayName;
  std::string localIconAsset;
  std::optional<std::string> localColorIconAsset;
  std::optional<std::string> downloadUrl;
  std::optional<std::string> description;
  std::optional<std::string> iconUrl;
  int sortOrder = 0;
  std::string configType = "auto";
  bool guideOnly = false;
  std::optional<std::string> script;
  // Base64 Ed25519 signature over the exact script text, delivered with the script.
  std::optional<std::string> scriptSignature;
  bool fromService = false;

  bool operator==(const ToolDefinition&) const = default;

  // A script counts only when it is not blank.
  bool hasScript() const;

  // One entry of the service's "tool_definitions.tools" list. Throws ToolDefinitionParseError.
  static ToolDefinition fromJson(const boost::json::object& json);
};

// The service member that carries a script's signature.
inline constexpr std::string_view kScriptSignatureMember = "script_signature";

// The seven tools the app knows by itself, in grid order.
const std::vector<ToolDefinition>& builtInToolDefinitions();

// The service's definitions merged over the built-in table, sorted by sortOrder (stable).
// Without a service list (nullopt) the built-in table is returned unchanged.
std::vector<ToolDefinition> mergeToolDefinitions(const std::optional<std::vector<ToolDefinition>>& remote);

enum class ToolConfigState { managed, thirdParty, notConfigured, notInstalled, accessDenied };

std::string_view toolConfigStateName(ToolConfigState state);  // "managed", ...
std::string toolConfigStateText(ToolConfigState state);       // "ToolConfigState.managed", ...
// Exact, case-sensitive names; anything else is notInstalled.
ToolConfigState parseToolConfigState(std::string_view name);

// Card texts: looked up by dotted key in the current text table.
using TextLookup = std::function<std::string(std::string_view dottedKey)>;
inline constexpr std::string_view kToolConfigCardGroup = "pages.vexMoraAccount.byok.toolConfigCard";
std::string toolConfigStateLabelKey(ToolConfigState state);
std::string toolConfigStateSubtitleKey(ToolConfigState state);
std::string toolConfigStateLabel(ToolConfigState state, const TextLookup& texts);
// For managed, the caller's text (the card passes the tool's model) wins when given.
std::string toolConfigStateSubtitle(ToolConfigState state, const TextLookup& texts,
                                    const std::optional<std::string>& managedSubtitle = std::nullopt);

struct ToolConfigResult {
  ToolDefinition definition;
  ToolConfigState state = ToolConfigState::notInstalled;
  std::optional<std::string> endpoint;
  std::optional<std::string> apiKeySuffix;
  std::optional<std::string> model;
  std::optional<std::string> configFilePath;

  bool operator==(const ToolConfigResult&) const = default;
};

struct ToolConfigBackup {
  std::string file;
  std::string label;

  bool operator==(const ToolConfigBackup&) const = default;
};

struct RestartResult {
  bool ok = false;
  std::optional<std::string> message;

  bool operator==(const RestartResult&) const = default;
};

}  // namespace vexmora::tool_config
