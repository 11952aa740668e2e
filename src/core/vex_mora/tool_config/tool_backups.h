#pragma once
// Time-stamped backups of the tools' files ("<file>.bak.2025-03-07_09-05-02"), and the
// listing and restoring of the backups of each tool's primary file.
#include <QDateTime>
#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vex_mora/tool_config/tool_definition.h"

namespace vexmora::tool_config {

// "yyyy-MM-dd_HH-mm-ss" of a local time.
QString backupStamp(const QDateTime& localTime);

// Copies an existing file to its backup, readable by its owner only (an existing stricter
// mode is kept). A backup of that name that already exists is kept: within one second the
// first copy, the user's own file, is the one worth having. Nothing happens for a missing
// file. Throws std::runtime_error when the copy fails.
void backupFile(const QString& path, const QDateTime& now);

// The one file per tool whose backups are listed and restored, under DesktopUserHome.
std::optional<QString> primaryToolConfigPath(std::string_view toolId);

// Newest first (path descending); a listing error keeps what was found before it.
std::vector<ToolConfigBackup> listToolConfigBackups(std::string_view toolId);
bool toolConfigBackupExists(std::string_view toolId);

// "2025-03-07_09-05-02" -> "2025-03-07 09:05:02"; milliseconds since 1970 -> the same layout
// in local time; any other suffix is its own label.
std::string backupSuffixToLabel(std::string_view suffix);

// Puts a backup of the tool's primary file back over it; the backup stays. Never throws.
bool restoreToolConfigBackupNow(std::string_view toolId, const ToolConfigBackup& backup);

}  // namespace vexmora::tool_config
