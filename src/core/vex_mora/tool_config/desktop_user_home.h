#pragma once
// The user's real home folder, under which every tool path is built. Inside a macOS sandbox
// HOME points into the app's container; elsewhere (Linux included) it is HOME itself.
#include <QString>

#include <functional>
#include <optional>

namespace vexmora::tool_config {

class DesktopUserHome {
 public:
  // Resolved on the first call and kept for the process; never empty.
  static QString Resolve();

  using EnvLookup = std::function<std::optional<QString>(const char* name)>;
  using DirExists = std::function<bool(const QString& path)>;
  // The resolution itself over the given environment and file system.
  static QString resolveWith(const EnvLookup& env, const DirExists& dirExists);

  // Forgets the cached value (tests that point HOME elsewhere).
  static void resetCacheForTesting();
};

// "/Library/Containers/" (or its backslash form) in the path.
bool isSandboxContainerPath(const QString& path);

}  // namespace vexmora::tool_config
