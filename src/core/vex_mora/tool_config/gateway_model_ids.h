#pragma once
// The App Store build's manual mode (nothing detected or written; the screens show what to
// copy into each tool) and the model identifier a tool sends so that the gateway or the
// cloud relay picks the right model.
//
// Forms (id: a credential id in decimal digits, m: a model name):
//   "vexmora/route-<id>:<m>"   a model through the user's credential   (wire ids, OpenClaw)
//   "vexmora/platform:<m>"     the service's own model                 (wire ids, OpenClaw)
//   "vex_mora/route<id>:<m>"   the first form, for Claude Code          (Claude Code writer)
//   "vex_mora/platform:<m>"    the second form, for Claude Code         (Claude Code writer)
//   "vexmora-route-<id>/<m>"   the model picker's credential model      (read back by detection)
//   "vexmora-platform/<m>"     the model picker's service model         (read back by detection)
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_info/release.h"
#include "core/vex_mora/tool_config/tool_definition.h"

namespace vexmora::tool_config {

// What the model picker hands over: the chosen credential's id, the model in picker form
// and whether a service ("platform") model was chosen.
struct CredentialModelSelection {
  std::int64_t credentialId = 0;
  std::optional<std::string> modelId;
  bool platformModel = false;

  bool operator==(const CredentialModelSelection&) const = default;
};

// True exactly for the release channel appStore.
bool IsMacAppStoreManualToolConfigChannel();
bool IsMacAppStoreManualToolConfigChannel(Release release);

// One managed result per definition, in order, with the stored wire id as its model; no
// file is read.
std::vector<ToolConfigResult> BuildMacAppStoreManualToolResults(const std::map<std::string, std::string>& wireIds,
                                                                const std::vector<ToolDefinition>& definitions);

// The wire id of a selection; empty without a model.
std::string BuildVexMoraGatewayModelWireId(const CredentialModelSelection& selection);

// The model name without route and platform prefixes (at most six removed).
std::string BareUpstreamForGatewayWire(std::string_view model);

}  // namespace vexmora::tool_config
