/*
 * Builds the app's User-Agent text and the English OS version text it carries.
 * buildVexMoraUserAgent joins named tokens, each cleaned by sanitizeUaToken under its own length
 * cap, and adds Build and Model only when they are non-blank; the pending variant fills in
 * placeholder values. formatEnglishOperatingSystemVersion uses mac parts for a macOS label and
 * otherwise keeps the ASCII runs of the raw localized version.
 */
#include "core/app_info/user_agent.h"

#include <QRegularExpression>
#include <QString>

namespace vexmora {
namespace {

std::string trimmed(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString(); }

std::string lowerTrimmed(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toLower().toStdString();
}

std::string collapseUnderscores(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Drops an underscore that follows another, so "a__b" becomes "a_b"; other characters may
    // repeat freely.
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  return out;
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

}  // namespace

std::string sanitizeUaToken(std::string_view value, std::size_t cap) {
  // Decoding to code points drops each non-ASCII character as a whole rather than byte by byte.
  const QList<uint> codePoints = QString::fromUtf8(value.data(), qsizetype(value.size())).toUcs4();
  std::string kept;
  for (uint cp : codePoints) {
    // Control characters and anything outside printable ASCII are removed, not replaced.
    if (cp < 32 || cp > 126) continue;
    const char c = static_cast<char>(cp);
    // Space, semicolon, comma and parentheses would break the User-Agent's token syntax, so each
    // becomes an underscore.
    kept.push_back((c == ';' || c == ',' || c == '(' || c == ')' || c == ' ') ? '_' : c);
  }
  std::string text = collapseUnderscores(kept);
  // After collapsing, at most one underscore sits at each end. For example, " (Ubuntu 22.04) "
  // gives "__Ubuntu_22.04__", then "_Ubuntu_22.04_", then "Ubuntu_22.04".
  if (!text.empty() && text.front() == '_') text.erase(0, 1);
  if (!text.empty() && text.back() == '_') text.pop_back();
  // Truncation comes after the edge trim, so a cut can end on an underscore.
  if (text.size() > cap) text.resize(cap);
  // For example, a value made only of non-ASCII characters becomes "unknown".
  return text.empty() ? "unknown" : text;
}

std::string resolveOperatingSystemLabelForUserAgent() { return "linux"; }

std::string resolveDeviceFormFactor(std::string_view operatingSystem) {
  const std::string os = lowerTrimmed(operatingSystem);
  if (os == "web") return "web";
  if (os == "ios" || os == "android") return "mobile";
  return "desktop";
}

std::string extractAsciiVersionFromLocalized(std::string_view rawVersion) {
  // Each match is a run that starts with a letter or digit, and any other character ends the run.
  // For example, "Ubuntu 22.04.3 LTS" gives "Ubuntu_22.04.3_LTS".
  static const QRegularExpression pattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._+-]*"));
  std::string joined;
  auto it = pattern.globalMatch(QString::fromUtf8(rawVersion.data(), qsizetype(rawVersion.size())));
  while (it.hasNext()) {
    if (!joined.empty()) joined += "_";
    joined += it.next().captured(0).toStdString();
  }
  return collapseUnderscores(joined);
}

std::string englishVersionFallbackFromLocalized(std::string_view label, std::string_view rawVersion) {
  const std::string ascii = extractAsciiVersionFromLocalized(rawVersion);
  // When no ASCII run is found, the result is e.g. "linux unknown".
  return lowerTrimmed(label) + (ascii.empty() ? " unknown" : " " + ascii);
}

std::string formatEnglishOperatingSystemVersion(std::string_view rawVersion, const MacOsVersionParts& parts,
                                                std::optional<std::string> label) {
  // The label is lowercased and trimmed, so "macOS" or " Web " still match.
  const std::string os = lowerTrimmed(label.value_or(resolveOperatingSystemLabelForUserAgent()));
  if (os == "web") return "web";
  if (os == "macos") {
    // A non-blank release text wins over the numeric parts; a missing minor or patch becomes 0, so
    // major 14 alone gives "macOS 14.0.0".
    if (parts.macOsRelease && !isBlank(*parts.macOsRelease)) return "macOS " + trimmed(*parts.macOsRelease);
    if (parts.macMajor)
      return "macOS " + std::to_string(*parts.macMajor) + "." + std::to_string(parts.macMinor.value_or(0)) + "." +
             std::to_string(parts.macPatch.value_or(0));
  }
  // Any other label, or macOS without usable parts, gives "<label> <ascii runs>".
  return englishVersionFallbackFromLocalized(os, rawVersion);
}

std::string buildVexMoraUserAgent(const UserAgentParams& p) {
  // The caps are: version 32, OS 16, OS version 48, build and release 24, environment 16, model
  // 48.
  std::string ua = "VexMora/" + sanitizeUaToken(p.version, 32) + " (" + sanitizeUaToken(p.operatingSystem, 16) + ")";
  // The form factor is derived from the raw OS label, before sanitizing.
  ua += " Device/" + resolveDeviceFormFactor(p.operatingSystem);
  ua += " OS/" + sanitizeUaToken(p.operatingSystemVersion, 48);
  // isBlank trims first, so a build number made only of spaces is omitted.
  if (!isBlank(p.buildNumber)) ua += " Build/" + sanitizeUaToken(p.buildNumber, 24);
  ua += " Release/" + sanitizeUaToken(releaseKey(p.release), 24);
  ua += " Env/" + sanitizeUaToken(environmentName(p.environment), 16);
  if (!isBlank(p.deviceModel)) ua += " Model/" + sanitizeUaToken(p.deviceModel, 48);
  return ua;
}

std::string buildPendingVexMoraUserAgent(const std::string& operatingSystem) {
  UserAgentParams p;
  // Gives "VexMora/0.0.0-pending (linux) Device/desktop OS/pending Release/general Env/prod", with
  // no Build or Model because both are left empty.
  p.environment = Environment::prod;
  p.operatingSystem = operatingSystem;
  p.operatingSystemVersion = "pending";
  p.release = Release::general;
  p.version = "0.0.0-pending";
  return buildVexMoraUserAgent(p);
}

}  // namespace vexmora
