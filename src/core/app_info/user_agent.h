#pragma once
// The User-Agent text of the app and the English OS version text it carries.
#include <optional>
#include <string>
#include <string_view>

#include "core/app_info/environment.h"
#include "core/app_info/release.h"

namespace vexmora {

struct UserAgentParams {
  std::string buildNumber;
  std::string deviceModel;
  Environment environment = Environment::prod;
  std::string operatingSystem;
  std::string operatingSystemVersion;
  Release release = Release::general;
  std::string version;
};

std::string buildVexMoraUserAgent(const UserAgentParams& params);
// Used while the app-info record is not known yet.
std::string buildPendingVexMoraUserAgent(const std::string& operatingSystem);

// The operating-system label of this platform ("linux").
std::string resolveOperatingSystemLabelForUserAgent();
// "web", "mobile" or "desktop".
std::string resolveDeviceFormFactor(std::string_view operatingSystem);

struct MacOsVersionParts {
  std::optional<std::string> macOsRelease;
  std::optional<int> macMajor;
  std::optional<int> macMinor;
  std::optional<int> macPatch;
};

// `label` is this platform's label unless given (tests pass others).
std::string formatEnglishOperatingSystemVersion(std::string_view rawVersion, const MacOsVersionParts& parts = {},
                                                std::optional<std::string> label = std::nullopt);
std::string englishVersionFallbackFromLocalized(std::string_view label, std::string_view rawVersion);
std::string extractAsciiVersionFromLocalized(std::string_view rawVersion);

// One User-Agent token: printable ASCII only, separators turned into "_", at most `cap`
// characters, "unknown" when nothing is left.
std::string sanitizeUaToken(std::string_view value, std::size_t cap);

}  // namespace vexmora
