/*
 * Converts model identifiers into the gateway's wire forms. route and platformRest recognise the
 * prefixed forms. bare strips up to six stacked route prefixes and at most one platform prefix
 * from a model name. BuildVexMoraGatewayModelWireId rewrites a picker selection into
 * "vexmora/route-<id>:<m>" or "vexmora/platform:<m>", or passes other vexmora ids through. The App
 * Store helpers only map stored wire ids onto definitions.
 */
#include "core/vex_mora/tool_config/gateway_model_ids.h"

#include <QString>

namespace vexmora::tool_config {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// "<prefix><digits><separator><rest>": the digits and the rest (which may be empty).
std::optional<std::pair<QString, QString>> route(const QString& text, QLatin1String prefix, QChar separator) {
  if (!text.startsWith(prefix)) return std::nullopt;
  qsizetype i = prefix.size();
  const qsizetype start = i;
  while (i < text.size() && text[i].unicode() < 0x80 && text[i].isDigit()) ++i;
  // At least one digit is required, with the separator directly after the digits. So
  // "vexmora/route-:m" and "vexmora/route-12m" do not match.
  if (i == start || i >= text.size() || text[i] != separator) return std::nullopt;
  return std::make_pair(text.mid(start, i - start), text.mid(i + 1));
}

std::optional<QString> platformRest(const QString& text) {
  for (auto prefix : {QLatin1String("vexmora/platform:"), QLatin1String("vexmora-platform/")})
    if (text.startsWith(prefix)) return text.mid(prefix.size());
  return std::nullopt;
}

QString bare(const QString& model) {
  QString text = model.trimmed();
  // Each pass removes one route prefix: "vexmora/route-3:vexmora-route-4/m1" gives "m1" after two
  // passes. A platform prefix ends the loop, since only the text after it is returned.
  for (int removed = 0; removed < 6; ++removed) {
    auto r = route(text, QLatin1String("vexmora/route-"), QLatin1Char(':'));
    if (!r) r = route(text, QLatin1String("vexmora-route-"), QLatin1Char('/'));
    if (r) {
      text = r->second.trimmed();
      continue;
    }
    if (auto rest = platformRest(text)) return rest->trimmed();
    return text;
  }
  return text;
}

}  // namespace

bool IsMacAppStoreManualToolConfigChannel(Release release) { return release == Release::appStore; }
bool IsMacAppStoreManualToolConfigChannel() { return IsMacAppStoreManualToolConfigChannel(readRelease()); }

std::vector<ToolConfigResult> BuildMacAppStoreManualToolResults(const std::map<std::string, std::string>& wireIds,
                                                                const std::vector<ToolDefinition>& definitions) {
  std::vector<ToolConfigResult> results;
  results.reserve(definitions.size());
  for (const auto& definition : definitions) {
    ToolConfigResult r;
    r.definition = definition;
    r.state = ToolConfigState::managed;
    // A definition without a stored wire id gets no model but is still marked managed.
    if (auto it = wireIds.find(definition.id); it != wireIds.end()) r.model = it->second;
    results.push_back(std::move(r));
  }
  return results;
}

std::string BareUpstreamForGatewayWire(std::string_view model) { return bare(qs(model)).toStdString(); }

std::string BuildVexMoraGatewayModelWireId(const CredentialModelSelection& selection) {
  const QString model = qs(selection.modelId.value_or("")).trimmed();
  if (model.isEmpty()) return std::string();
  // An id already in a route form keeps its own credential id, not selection.credentialId. The
  // picker's slash form is rewritten to the colon form.
  if (auto r = route(model, QLatin1String("vexmora/route-"), QLatin1Char(':')))
    return ("vexmora/route-" + r->first + ":" + bare(r->second)).toStdString();
  if (auto r = route(model, QLatin1String("vexmora-route-"), QLatin1Char('/')))
    return ("vexmora/route-" + r->first + ":" + bare(r->second)).toStdString();
  if (auto rest = platformRest(model)) return ("vexmora/platform:" + bare(*rest)).toStdString();
  // Other ids that begin with vexmora/ or vex_mora/ are returned trimmed but otherwise unchanged.
  if (model.startsWith(QLatin1String("vexmora/")) || model.startsWith(QLatin1String("vex_mora/")))
    return model.toStdString();
  // With no prefix at all, the selection's flag decides the form. For example, credential 12 and "
  // m1 " give "vexmora/route-12:m1".
  if (selection.platformModel) return ("vexmora/platform:" + bare(model)).toStdString();
  return ("vexmora/route-" + QString::number(selection.credentialId) + ":" + bare(model)).toStdString();
}

}  // namespace vexmora::tool_config
