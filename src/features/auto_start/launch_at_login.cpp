/*
 * Implements launch at login as an XDG autostart desktop entry. setup must come first: it stores
 * the app name, which fixes the entry's file name, and the executable path, without which enable
 * throws. enable writes the whole entry through QSaveFile, disable deletes it, and isEnabled reads
 * it back. A missing file counts as off, and so does Hidden=true in the main group.
 */
#include "features/auto_start/launch_at_login.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace vexmora {
namespace {

QString configHome() {
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification requires.
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
  return QDir::homePath() + "/.config";
}

// The entry's file name comes from the app's name; keep it a plain file name.
QString fileStem(const QString& appName) {
  QString stem;
  // Anything else becomes an underscore, e.g. "Mÿ App" gives "M__App". Leading dots are then
  // stripped so the file is not hidden, and "app" is used when nothing is left.
  for (QChar c : appName) stem += (c.isLetterOrNumber() && c.unicode() < 128) || c == '-' || c == '_' || c == '.' ? c : '_';
  while (stem.startsWith('.')) stem.remove(0, 1);
  return stem.isEmpty() ? QStringLiteral("app") : stem;
}

// One Exec argument: quoted, with the characters the format reserves inside quotes escaped,
// then the string-level escaping of backslashes; "%" doubled so it is not a field code.
QString execArgument(const QString& path) {
  // A line break would end the Exec line and start a new key, so it is refused.
  if (path.contains('\n') || path.contains('\r')) throw std::invalid_argument("executable path holds a line break");
  QString quoted;
  for (QChar c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  // Second pass: every backslash is doubled, including those just added. E.g. a"b becomes a\"b,
  // then a\\"b, and is returned as "a\\"b".
  quoted.replace("\\", "\\\\");
  return '"' + quoted + '"';
}

bool isHidden(const QByteArray& content) {
  bool inMainGroup = false;
  for (const QByteArray& raw : content.split('\n')) {
    const QByteArray line = raw.trimmed();
    if (line.startsWith('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) continue;
    // Only the first Hidden key in [Desktop Entry] decides; any value other than exactly true
    // counts as not hidden.
    if (line.left(eq).trimmed() == "Hidden") return line.mid(eq + 1).trimmed() == "true";
  }
  return false;
}

}  // namespace

void XdgAutostartLaunchAtLogin::setup(const QString& appName, const QString& appPath) {
  appName_ = appName;
  appPath_ = appPath;
}

QString XdgAutostartLaunchAtLogin::entryPath() const {
  return configHome() + "/autostart/" + fileStem(appName_) + ".desktop";
}

QString XdgAutostartLaunchAtLogin::entryText(const QString& appName, const QString& appPath) {
  QString name = appName;
  // Line breaks in the name would split the Name key, so they become spaces.
  name.replace('\n', ' ').replace('\r', ' ');
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Exec=" + execArgument(appPath) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

QCoro::Task<bool> XdgAutostartLaunchAtLogin::isEnabled() {
  QFile file(entryPath());
  if (!file.exists()) co_return false;
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + file.fileName().toStdString());
  co_return !isHidden(file.readAll());
}

QCoro::Task<void> XdgAutostartLaunchAtLogin::enable() {
  if (appPath_.isEmpty()) throw std::logic_error("launch at login is not set up");
  const QString path = entryPath();
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    throw std::runtime_error("cannot create " + QFileInfo(path).absolutePath().toStdString());
  // QSaveFile replaces the entry only on commit, so a failed write leaves any earlier entry in
  // place.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
  file.write(entryText(appName_, appPath_).toUtf8());
  if (!file.commit()) throw std::runtime_error("cannot write " + path.toStdString());
  co_return;
}

QCoro::Task<void> XdgAutostartLaunchAtLogin::disable() {
  QFile file(entryPath());
  if (file.exists() && !file.remove()) throw std::runtime_error("cannot remove " + file.fileName().toStdString());
  co_return;
}

const ProviderKey<LaunchAtLogin> launchAtLoginProvider{
    "launchAtLoginProvider",
    [](StateContainer&) -> std::shared_ptr<LaunchAtLogin> { return std::make_shared<XdgAutostartLaunchAtLogin>(); }};

}  // namespace vexmora
