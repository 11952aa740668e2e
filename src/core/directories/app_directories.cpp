/*
 * Builds the app's folder set from the platform's writable locations and creates the folders it
 * needs. It throws std::runtime_error when the support location is unknown or a folder cannot be
 * made.
 */
#include "core/directories/app_directories.h"

#include <QDir>
#include <QStandardPaths>
#include <stdexcept>

namespace vexmora {

AppDirectories AppDirectories::build() {
  const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  if (support.isEmpty()) throw std::runtime_error("no application-support directory");
  AppDirectories dirs{support, temp, support};
  // baseDir and workingDir are both the support path; tempDir is taken as reported and is not
  // created here.
  for (const QString& dir : {dirs.baseDir, dirs.workingDir}) {
    if (!QDir(dir).exists() && !QDir().mkpath(dir))
      throw std::runtime_error("cannot create directory " + dir.toStdString());
  }
  return dirs;
}

QString AppDirectories::getDatabaseDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

}  // namespace vexmora
