/*
 * Creates the log folder if it is absent, then empties box.log and app.log, creating either one if
 * it is missing; the first failure is returned as a LogFailure with no stack trace.
 */
#include "core/logger/log_repository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vexmora::logging {

std::optional<LogFailure> LogRepositoryImpl::init() {
  if (!QDir(paths_.directory).exists() && !QDir().mkpath(paths_.directory))
    return LogFailure{"cannot create directory " + paths_.directory.toStdString(), std::nullopt};
  // box.log comes first, so a failure there returns before app.log is touched.
  for (const QString& path : {paths_.coreFile(), paths_.appFile()}) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return LogFailure{"cannot empty " + path.toStdString() + ": " + file.errorString().toStdString(), std::nullopt};
  }
  return std::nullopt;
}

}  // namespace vexmora::logging
