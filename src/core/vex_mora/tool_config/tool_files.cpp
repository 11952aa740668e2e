/*
 * Lets the tools' hand-edited JSON files, which may carry comments and trailing commas, be parsed
 * as strict JSON by boost::json, and rewrites such files in place. tryParseJson5File runs a fixed
 * chain: existence check, readWholeFile, trimming, comment stripping, comma stripping, parse,
 * object check. Any step that fails yields nothing, and a failed read or parse also logs a
 * diagnostic line. The two strippers share copyQuotedRun, so slashes and commas inside quoted runs
 * pass through unchanged. replaceFileAtomically reads the old mode with filePermissionBits before
 * QSaveFile opens its temporary file, so a secret file keeps at most its owner bits.
 */
#include "core/vex_mora/tool_config/tool_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <boost/json.hpp>

#include <cctype>
#include <stdexcept>
#include <sys/stat.h>

#include "core/diagnostics/diagnostics.h"

namespace vexmora::tool_config {
namespace {

// Backticks open a quoted run as well as both kinds of quote.
bool opensQuotedRun(char c) { return c == '"' || c == '\'' || c == '`'; }

// Copies the quoted run that starts at text[i] and returns the index after it.
size_t copyQuotedRun(std::string_view text, size_t i, std::string& out) {
  const char quote = text[i];
  out.push_back(quote);
  ++i;
  while (i < text.size()) {
    const char c = text[i];
    // A backslash and the character after it are copied as a pair, so an escaped quote does not
    // end the run; for example "a\"b" is copied whole.
    if (c == '\\') {
      out.push_back(c);
      if (i + 1 < text.size()) out.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    // The closing quote is pushed before the break, so it stays in the output; a run that is never
    // closed is copied to the end of the text.
    out.push_back(c);
    ++i;
    if (c == quote) break;
  }
  return i;
}

// The cast to unsigned char keeps std::isspace defined for bytes above 127.
std::string trimmedText(const QByteArray& bytes) {
  std::string_view text(bytes.constData(), static_cast<size_t>(bytes.size()));
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string stripJson5Comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (opensQuotedRun(c)) {
      i = copyQuotedRun(text, i, out);
      continue;
    }
    // The line comment is dropped up to the newline but not including it, so the following text
    // stays on its own line.
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      i += 2;
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      i += 2;
      // An unclosed comment stops before the text's last character, which is kept.
      while (i + 1 < n) {
        if (text[i] == '*' && text[i + 1] == '/') {
          i += 2;
          break;
        }
        ++i;
      }
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string stripTrailingCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (opensQuotedRun(c)) {
      i = copyQuotedRun(text, i, out);
      continue;
    }
    // Only the comma is removed and the white space after it is kept; for example "[1, 2 ,\n]"
    // becomes "[1, 2 \n]".
    if (c == ',') {
      size_t j = i + 1;
      while (j < n && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      if (j < n && (text[j] == '}' || text[j] == ']')) {
        ++i;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::optional<boost::json::object> tryParseJson5File(const QString& path) {
  // A missing file gives nothing without writing any diagnostic line.
  if (!QFileInfo::exists(path)) return std::nullopt;
  const std::string shown = path.toStdString();
  QByteArray bytes;
  try {
    bytes = readWholeFile(path);
  } catch (const std::exception& e) {
    diag("ToolConfigService", "Failed to parse " + shown + ": " + e.what());
    return std::nullopt;
  }
  const std::string text = trimmedText(bytes);
  // A file that holds only white space is treated like a missing one, with no diagnostic line.
  if (text.empty()) return std::nullopt;
  // Comments are stripped first, so a comma that is followed by a comment and then a brace counts
  // as trailing: "1, // x\n}" becomes "1, \n}" and then "1 \n}".
  const std::string cleaned = stripTrailingCommas(stripJson5Comments(text));
  // The error_code overload reports a parse failure through ec instead of throwing.
  boost::system::error_code ec;
  boost::json::value decoded = boost::json::parse(cleaned, ec);
  if (ec) {
    diag("ToolConfigService", "Failed to parse " + shown + ": FormatException: " + ec.message());
    return std::nullopt;
  }
  if (!decoded.is_object()) {
    diag("ToolConfigService", "Failed to parse " + shown + ": the file does not hold a JSON object");
    return std::nullopt;
  }
  return std::move(decoded.as_object());
}

QByteArray readWholeFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
  QByteArray bytes = file.readAll();
  // An error during readAll is caught here, after the file has been opened.
  if (file.error() != QFileDevice::NoError)
    throw std::runtime_error("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
  return bytes;
}

std::optional<unsigned> filePermissionBits(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return static_cast<unsigned>(info.st_mode & 07777);
}

void replaceFileAtomically(const QString& path, const QByteArray& content, FileSecrecy secrecy) {
  const std::string shown = path.toStdString();
  // Taken before the save file exists: it may replace a link's target, whose mode counts.
  const auto existing = filePermissionBits(path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw std::runtime_error("cannot write " + shown + ": " + file.errorString().toStdString());
  if (secrecy == FileSecrecy::secret) {
    // Set on the still empty file beside the target, before any byte of the key is in it.
    const unsigned mode = existing ? (*existing & 0600u) : 0600u;
    if (::fchmod(file.handle(), static_cast<mode_t>(mode)) != 0) {
      // Cancelling discards the temporary file, so the target is left as it was.
      file.cancelWriting();
      throw std::runtime_error("cannot restrict " + shown + " to its owner");
    }
  }
  // A short write counts as a failure, just like an error.
  if (file.write(content) != content.size()) {
    const std::string error = file.errorString().toStdString();
    file.cancelWriting();
    throw std::runtime_error("cannot write " + shown + ": " + error);
  }
  // The commit renames the temporary file over the target; until it succeeds, readers see the old
  // content.
  if (!file.commit()) throw std::runtime_error("cannot write " + shown + ": " + file.errorString().toStdString());
}

void ensureFolder(const QString& path) {
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(path)) throw std::runtime_error("cannot create folder " + path.toStdString());
}

}  // namespace vexmora::tool_config
