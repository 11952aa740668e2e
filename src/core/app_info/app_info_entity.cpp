/*
 * Renders the app-info record in its text forms and hashes it. userAgent hands the fields to the
 * User-Agent builder, the other methods concatenate them directly, and the hash mixes each field
 * that the defaulted operator== compares, so equal records hash alike.
 */
#include "core/app_info/app_info_entity.h"

#include <functional>

#include "core/app_info/user_agent.h"

namespace vexmora {

std::string AppInfoEntity::userAgent() const {
  return buildVexMoraUserAgent(UserAgentParams{buildNumber, deviceModel, environment, operatingSystem,
                                               operatingSystemVersion, release, version});
}

std::string AppInfoEntity::presentVersionWithBuild() const {
  return buildNumber.empty() ? version : version + " (" + buildNumber + ")";
}

std::string AppInfoEntity::format() const {
  // Unlike presentVersionWithBuild, this keeps "()" when the build number is empty, e.g. "VexMora
  // v1.0.0 () [prod]", then "general release", then "linux [...]".
  return name + " v" + version + " (" + buildNumber + ") [" + environmentName(environment) + "]\n" +
         releaseName(release) + " release\n" + operatingSystem + " [" + operatingSystemVersion + "]";
}

std::string AppInfoEntity::toString() const {
  return "AppInfoEntity(name: " + name + ", version: " + version + ", buildNumber: " + buildNumber +
         ", release: " + releaseToString(release) + ", operatingSystem: " + operatingSystem +
         ", operatingSystemVersion: " + operatingSystemVersion + ", environment: " + environmentToString(environment) +
         ", deviceModel: " + deviceModel + ")";
}

}  // namespace vexmora

std::size_t std::hash<vexmora::AppInfoEntity>::operator()(const vexmora::AppInfoEntity& e) const noexcept {
  std::size_t seed = 0;
  // This is a hash-combine step: the added constant and the shifts spread each field's bits, so
  // fields with equal hashes don't simply cancel under xor, and the order of the mix calls changes
  // the result.
  auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  std::hash<std::string> hs;
  mix(hs(e.name));
  mix(hs(e.version));
  mix(hs(e.buildNumber));
  // Enums are mixed as their underlying values rather than hashed.
  mix(static_cast<std::size_t>(e.release));
  mix(hs(e.operatingSystem));
  mix(hs(e.operatingSystemVersion));
  mix(static_cast<std::size_t>(e.environment));
  mix(hs(e.deviceModel));
  return seed;
}
