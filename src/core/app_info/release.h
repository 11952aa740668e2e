#pragma once
#include <string>
#include <string_view>

namespace vexmora {

// The distribution channel of the build.
enum class Release { general, appStore };

std::string releaseName(Release release);      // "general", "appStore"
std::string releaseKey(Release release);       // the text the User-Agent carries
std::string releaseToString(Release release);  // "Release.general"

// The first channel whose key is `configuredKey`; general when none matches.
Release releaseFromKey(std::string_view configuredKey);
// The channel this build was configured with.
Release readRelease();

}  // namespace vexmora
