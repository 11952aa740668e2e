/*
 * Defines the two start-up providers. One holds app directories built by AppDirectories::build.
 * The other is a log path resolver whose directory is the directories' workingDir, so reading the
 * resolver reads the directories first.
 */
#include "bootstrap/providers.h"

#include <stdexcept>

namespace vexmora::bootstrap {

const ProviderKey<AppDirectories> appDirectoriesProvider{
    "appDirectoriesProvider", [](StateContainer&) { return std::make_shared<AppDirectories>(AppDirectories::build()); },
    false, [](const AppDirectories& d) {
      // Lists all three paths on one line; the resolver's form shows only its directory.
      return "AppDirectories(baseDir: " + d.baseDir.toStdString() + ", tempDir: " + d.tempDir.toStdString() +
             ", workingDir: " + d.workingDir.toStdString() + ")";
    }};

const ProviderKey<logging::LogPathResolver> logPathResolverProvider{
    "logPathResolverProvider",
    [](StateContainer& c) {
      return std::make_shared<logging::LogPathResolver>(logging::LogPathResolver{c.read(appDirectoriesProvider)->workingDir});
    },
    false, [](const logging::LogPathResolver& r) { return "LogPathResolver(" + r.directory.toStdString() + ")"; }};

}  // namespace vexmora::bootstrap
