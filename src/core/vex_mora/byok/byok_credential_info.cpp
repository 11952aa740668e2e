/*
 * Builds BYOK credential records from console JSON rows and reads credential ids from either
 * numbers or decimal text, returning nullopt when an id cannot be parsed.
 */
#include "core/vex_mora/byok/byok_credential_info.h"

#include <QByteArray>
#include <QString>

#include <charconv>

#include "core/vex_mora/new_api_envelope.h"

namespace vexmora {
namespace {

// Accepts surrounding whitespace and one leading '+'. Example: " +42 " gives 42, while "", "4x2"
// or a value beyond the int64 range give nullopt.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
  QByteArray trimmed = QByteArray::fromStdString(text).trimmed();
  const char* begin = trimmed.constData();
  const char* end = begin + trimmed.size();
  if (begin != end && *begin == '+') ++begin;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, out);
  // The begin == end test also rejects a lone "+".
  if (begin == end || ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

}  // namespace

ByokCredentialInfo ByokCredentialInfo::fromConsoleRow(const boost::json::object& row) {
  ByokCredentialInfo info;
  info.id = VexMoraReadInt(row.if_contains("id"));
  info.name = VexMoraTextOrEmpty(row, "name");
  info.provider = VexMoraTextOrEmpty(row, "provider");
  info.mode = VexMoraTextOrEmpty(row, "mode");
  info.baseUrl = VexMoraTextOrEmpty(row, "base_url");
  if (const auto* list = row.if_contains("model_allowlist"); list && list->is_array()) {
    for (const auto& item : list->get_array()) {
      const QString model = QString::fromStdString(VexMoraJsonText(item)).trimmed();
      // Models that are blank after trimming are skipped; the others are stored trimmed.
      if (!model.isEmpty()) info.modelAllowlist.push_back(model.toStdString());
    }
  }
  return info;
}

std::optional<std::int64_t> ByokReadCredentialId(const boost::json::value* id) {
  if (!id || id->is_null()) return std::nullopt;
  // Numbers are read through VexMoraReadInt; any other kind is read as text and parsed as a
  // decimal.
  if (id->is_number()) return VexMoraReadInt(id);
  return parseDecimal(VexMoraJsonText(*id));
}

std::optional<std::int64_t> ByokCredentialIdFromText(const boost::json::value* id) {
  if (!id) return std::nullopt;
  // Unlike ByokReadCredentialId, numbers get no separate path here: every value is turned into
  // text first and then parsed.
  return parseDecimal(VexMoraJsonText(*id));
}

std::string ByokCredentialText(const boost::json::object& credential, const char* key) {
  return VexMoraTextOrEmpty(credential, key);
}

}  // namespace vexmora
