#pragma once
#include <QString>

namespace vexmora {

// baseDir and workingDir are the app's application-support folder, tempDir the temporary one.
struct AppDirectories {
  QString baseDir;
  QString tempDir;
  QString workingDir;

  bool operator==(const AppDirectories&) const = default;

  // Asks the platform for the folders and creates the support folder when missing.
  static AppDirectories build();
  // The "Library" folder that holds db.sqlite.
  static QString getDatabaseDirectory();
};

}  // namespace vexmora
