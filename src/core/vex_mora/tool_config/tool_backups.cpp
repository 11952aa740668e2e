/*
 * Writes time-stamped copies of tool files next to them, and lists and restores the copies of each
 * tool's single primary file. backupFile names the copy <path>.bak.<stamp>, creates it exclusively
 * with owner-only bits, and removes a partial copy on failure. listToolConfigBackups scans the
 * primary file's folder for regular files with that prefix and labels each one from its suffix
 * through backupSuffixToLabel. restoreToolConfigBackupNow checks that a backup belongs to the
 * primary file before replacing the file atomically.
 */
#include "core/vex_mora/tool_config/tool_backups.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/diagnostics/diagnostics.h"
#include "core/vex_mora/tool_config/desktop_user_home.h"
#include "core/vex_mora/tool_config/tool_files.h"

namespace vexmora::tool_config {
namespace {

constexpr char kTag[] = "ToolConfigService";

std::string errnoText() { return std::strerror(errno); }

// Loops because write may store fewer bytes than asked. EINTR retries; any other error throws with
// the errno text.
void writeAll(int fd, const QByteArray& content) {
  qint64 written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.constData() + written, static_cast<size_t>(content.size() - written));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errnoText());
    }
    written += n;
  }
}

QString folderOf(const QString& path) { return path.left(path.lastIndexOf(QLatin1Char('/'))); }
QString nameOf(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

std::string formatLabel(const QDateTime& t) {
  // Gives for example "2025-03-07 09:05:02", the same layout that backupSuffixToLabel builds from
  // a stamp.
  return (QString::number(t.date().year()) + t.toString(QStringLiteral("-MM-dd HH:mm:ss"))).toStdString();
}

}  // namespace

QString backupStamp(const QDateTime& localTime) {
  return QString::number(localTime.date().year()) + localTime.toString(QStringLiteral("-MM-dd_HH-mm-ss"));
}

void backupFile(const QString& path, const QDateTime& now) {
  if (!QFileInfo::exists(path)) return;
  const QString target = path + QStringLiteral(".bak.") + backupStamp(now.toLocalTime());
  const QByteArray content = readWholeFile(path);
  // Keeps only the owner read/write bits of the source: 0644 gives 0600, 0400 stays 0400, and an
  // unknown mode falls back to 0600.
  const unsigned mode = filePermissionBits(path).value_or(0600u) & 0600u;
  const QByteArray native = QFile::encodeName(target);
  // O_EXCL lets an existing backup from the same second win, and EEXIST then returns quietly.
  // O_NOFOLLOW refuses to open through a symlink at the backup name.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw std::runtime_error("cannot back up " + path.toStdString() + ": " + errnoText());
  }
  try {
    // fchmod sets the bits exactly, whatever the process umask removed from open's mode argument.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) throw std::runtime_error(errnoText());
    writeAll(fd, content);
    // A failed close can mean lost data, so the file is unlinked instead of being left as an
    // incomplete backup.
    if (::close(fd) != 0) {
      ::unlink(native.constData());
      throw std::runtime_error(errnoText());
    }
  } catch (const std::exception& e) {
    ::close(fd);
    ::unlink(native.constData());
    throw std::runtime_error("cannot back up " + path.toStdString() + ": " + e.what());
  }
}

std::optional<QString> primaryToolConfigPath(std::string_view toolId) {
  const char* relative = nullptr;
  if (toolId == "claude_code") relative = "/.claude/settings.json";
  else if (toolId == "openclaw") relative = "/.openclaw/openclaw.json";
  else if (toolId == "codex") relative = "/.codex/auth.json";
  else if (toolId == "gemini_cli") relative = "/.gemini/.env";
  else if (toolId == "hermes_agent") relative = "/.hermes/config.yaml";
  if (!relative) return std::nullopt;
  return DesktopUserHome::Resolve() + QLatin1String(relative);
}

std::vector<ToolConfigBackup> listToolConfigBackups(std::string_view toolId) {
  std::vector<ToolConfigBackup> backups;
  const auto primary = primaryToolConfigPath(toolId);
  if (!primary) return backups;
  const QString folder = folderOf(*primary);
  if (!QFileInfo(folder).isDir()) return backups;
  // The prefix is built in the file system's encoding so it compares byte for byte with directory
  // entry names.
  const std::string prefix = QFile::encodeName(nameOf(*primary) + QStringLiteral(".bak.")).toStdString();
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(QFile::encodeName(folder).toStdString(), ec);
  // increment(ec) ends the loop on the first error without throwing; entries collected before it
  // are still returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    // symlink_status does not follow links, so symlinks and folders with a backup-like name are
    // skipped.
    if (it->symlink_status(statusError).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const QString file = folder + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(name));
    backups.push_back({file.toStdString(), backupSuffixToLabel(name.substr(prefix.size()))});
  }
  if (ec) diag(kTag, "list backups failed: " + ec.message());
  // Descending path order puts the newest first, because the year-first stamp sorts lexically in
  // time order.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.file > b.file; });
  return backups;
}

bool toolConfigBackupExists(std::string_view toolId) { return !listToolConfigBackups(toolId).empty(); }

std::string backupSuffixToLabel(std::string_view suffix) {
  const QString text = QString::fromUtf8(suffix.data(), static_cast<qsizetype>(suffix.size()));
  static const QRegularExpression stamp(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})_(\\d{2})-(\\d{2})-(\\d{2})$"));
  if (const auto m = stamp.match(text); m.hasMatch()) {
    return (m.captured(1) + '-' + m.captured(2) + '-' + m.captured(3) + ' ' + m.captured(4) + ':' + m.captured(5) +
            ':' + m.captured(6))
        .toStdString();
  }
  // A suffix of digits, optionally negative, is read as milliseconds since the epoch in local
  // time; for example "1500" is 1.5 s after the epoch.
  static const QRegularExpression number(QStringLiteral("^-?\\d+$"));
  if (number.match(text).hasMatch()) {
    bool ok = false;
    const qint64 ms = text.toLongLong(&ok);
    if (ok) {
      const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
      if (t.isValid()) return formatLabel(t);
    }
  }
  return std::string(suffix);
}

bool restoreToolConfigBackupNow(std::string_view toolId, const ToolConfigBackup& backup) {
  const auto primary = primaryToolConfigPath(toolId);
  if (!primary) return false;
  try {
    const QString file = QString::fromStdString(backup.file);
    // Only a backup of this tool's own primary file may replace it.
    if (folderOf(file) != folderOf(*primary) || !nameOf(file).startsWith(nameOf(*primary) + QStringLiteral(".bak.")))
      throw std::runtime_error(backup.file + " is not a backup of " + primary->toStdString());
    // The restored file goes through the same atomic replace as a fresh write, marked
    // FileSecrecy::secret, and the backup file stays in place.
    replaceFileAtomically(*primary, readWholeFile(file), FileSecrecy::secret);
    return true;
  } catch (const std::exception& e) {
    diag(kTag, std::string("restore failed: ") + e.what());
    return false;
  }
}

}  // namespace vexmora::tool_config
