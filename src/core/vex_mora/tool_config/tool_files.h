#pragma once
// File access shared by the tools' writers and detectors: the tolerant reader of the tools'
// hand-edited JSON files and atomic replacement of a tool's file.
#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace boost::json {
class object;
}  // namespace boost::json

namespace vexmora::tool_config {

// Drops // and /* */ comments outside quoted runs ("", '' and ``).
std::string stripJson5Comments(std::string_view text);
// Drops every comma outside quoted runs that only white space separates from a closing
// brace or bracket.
std::string stripTrailingCommas(std::string_view text);

// The file's JSON object, or nothing when the file is missing, empty, unreadable, invalid or
// not an object (the last three with a "[ToolConfigService] Failed to parse" line).
std::optional<boost::json::object> tryParseJson5File(const QString& path);

// Who may read a rewritten file.
enum class FileSecrecy {
  // Holds a key: 0600 from its creation; an existing stricter mode is kept.
  secret,
  // The existing mode is kept; a new file gets the default one.
  plain,
};

// Writes beside the file and renames it into place, so a reader never sees half a file.
// Throws std::runtime_error.
void replaceFileAtomically(const QString& path, const QByteArray& content, FileSecrecy secrecy);

// The whole file; throws std::runtime_error when it cannot be read.
QByteArray readWholeFile(const QString& path);

// Creates the folder and its parents; throws std::runtime_error.
void ensureFolder(const QString& path);

// Permission bits of an existing file, or nothing.
std::optional<unsigned> filePermissionBits(const QString& path);

}  // namespace vexmora::tool_config
