#pragma once
// Fake command-line programs for the integration tests: small shell scripts in a temporary
// folder put in front of PATH. Each records its arguments (one line per run, tab-separated)
// in calls.log beside it and may source "<name>.hook" from the same folder, which sees the
// arguments and decides what to print and how to exit.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vexmora::tool_config::test {

inline void writeExecutable(const QString& path, const std::string& content, int mode = 0755) {
  QDir().mkpath(path.left(path.lastIndexOf('/')));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write " + path.toStdString());
  f.write(content.data(), static_cast<qint64>(content.size()));
  f.close();
  ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

class FakeProgramFolder {
 public:
  // `onPath`: put the folder in front of PATH for the test's lifetime.
  explicit FakeProgramFolder(bool onPath = true) : oldPath_(qgetenv("PATH")), onPath_(onPath) {
    if (onPath_) qputenv("PATH", QFile::encodeName(dir_.path()) + ":" + oldPath_);
  }
  ~FakeProgramFolder() {
    if (onPath_) qputenv("PATH", oldPath_);
  }
  FakeProgramFolder(const FakeProgramFolder&) = delete;
  FakeProgramFolder& operator=(const FakeProgramFolder&) = delete;

  QString path() const { return dir_.path(); }
  QString operator()(const QString& name) const { return dir_.path() + "/" + name; }

  // A program that records its arguments, then runs its hook (if any) and exits 0.
  // `body` runs after the hook, for programs with built-in behaviour.
  QString addRecorder(const QString& name, const std::string& body = "exit 0\n") const {
    const std::string script =
        "#!/bin/sh\n"
        "dir=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n"
        "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; }"
        " >> \"$dir/calls.log\"\n"
        "[ -f \"$dir/$(basename \"$0\").hook\" ] && . \"$dir/$(basename \"$0\").hook\"\n" +
        body;
    writeExecutable((*this)(name), script);
    return (*this)(name);
  }
  void setHook(const QString& program, const std::string& hook) const {
    writeExecutable((*this)(program + ".hook"), hook, 0644);
  }

  // Every recorded run: the program's name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    QFile f((*this)("calls.log"));
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      std::vector<std::string> fields;
      for (const QByteArray& field : line.split('\t')) fields.push_back(field.toStdString());
      out.push_back(std::move(fields));
    }
    return out;
  }
  void clearCalls() const { QFile::remove((*this)("calls.log")); }

  static std::optional<std::string> readText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll().toStdString();
  }

 private:
  QTemporaryDir dir_;
  QByteArray oldPath_;
  bool onPath_;
};

}  // namespace vexmora::tool_config::test
