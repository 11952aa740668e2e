/*
 * Chooses the user's home folder from the environment and keeps the result in a mutex-guarded
 * static for the rest of the process. Resolve connects resolveWith to the real environment and
 * file system. resolveWith stays callable with injected lookups, and resetCacheForTesting clears
 * the static so the next Resolve recomputes.
 */
#include "core/vex_mora/tool_config/desktop_user_home.h"

#include <QFileInfo>
#include <QMutex>

namespace vexmora::tool_config {
namespace {

QMutex cacheMutex;
QString cachedHome;

QString normalizePath(QString path) {
  if (path.isEmpty()) return path;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path;
}

// True when the candidate equals home, or is an ancestor of it, once backslashes become slashes
// and trailing slashes are dropped. For example, home /Users/ann/x with candidate /Users/ann
// matches.
bool pathLooksLikeUserHome(const QString& home, const QString& candidate) {
  const QString h = normalizePath(home);
  const QString c = normalizePath(candidate);
  return h == c || h.startsWith(c + QLatin1Char('/'));
}

}  // namespace

bool isSandboxContainerPath(const QString& path) {
  if (path.isEmpty()) return false;
  return path.contains(QLatin1String("/Library/Containers/")) || path.contains(QLatin1String("\\Library\\Containers\\"));
}

QString DesktopUserHome::resolveWith(const EnvLookup& env, const DirExists& dirExists) {
  // HOME is preferred over USERPROFILE. Only an unset variable falls back; a HOME that is set but
  // empty is taken as it is.
  QString home = env("HOME").value_or(env("USERPROFILE").value_or(QString()));
  const QString user = env("USER").value_or(QString()).trimmed();
  if (!user.isEmpty()) {
    const QString candidate = QStringLiteral("/Users/") + user;
    // A HOME inside a sandbox container is replaced by /Users/<USER> without checking that the
    // folder exists.
    if (isSandboxContainerPath(home)) return candidate;
    // Outside a sandbox, /Users/<USER> wins only when it exists and HOME is neither that folder
    // nor somewhere below it.
    if (dirExists(candidate) && !pathLooksLikeUserHome(home, candidate)) return candidate;
  }
  // The result is never empty, so after the first call Resolve always finds its cache filled.
  return home.isEmpty() ? QStringLiteral("/tmp") : home;
}

QString DesktopUserHome::Resolve() {
  QMutexLocker lock(&cacheMutex);
  if (!cachedHome.isEmpty()) return cachedHome;
  cachedHome = resolveWith(
      [](const char* name) -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
        return qEnvironmentVariable(name);
      },
      [](const QString& path) { return QFileInfo(path).isDir(); });
  return cachedHome;
}

void DesktopUserHome::resetCacheForTesting() {
  QMutexLocker lock(&cacheMutex);
  cachedHome.clear();
}

}  // namespace vexmora::tool_config
