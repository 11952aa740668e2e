/*
 * Maps the distribution channel to and from its text and reads the channel this build was
 * configured with.
 */
#include "core/app_info/release.h"

#ifndef VEXMORA_IDENTITY_RELEASE
// Without a build definition, the channel is general.
#define VEXMORA_IDENTITY_RELEASE "general"
#endif

namespace vexmora {

std::string releaseName(Release release) { return release == Release::appStore ? "appStore" : "general"; }

std::string releaseKey(Release release) { return release == Release::appStore ? "appStore" : "general"; }

std::string releaseToString(Release release) { return "Release." + releaseName(release); }

Release releaseFromKey(std::string_view configuredKey) {
  for (Release r : {Release::general, Release::appStore})
    if (releaseKey(r) == configuredKey) return r;
  // An unknown key such as "beta", or an empty one, falls back to general rather than failing.
  return Release::general;
}

Release readRelease() { return releaseFromKey(VEXMORA_IDENTITY_RELEASE); }

}  // namespace vexmora
