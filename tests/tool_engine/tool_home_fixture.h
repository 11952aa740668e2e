#pragma once
// A fresh home folder per test, file helpers and fakes of the gateway's key store, the
// folder access and the process runner, for the writer and detection tests.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/async/shared_task.h"
#include "core/vex_mora/tool_config/desktop_user_home.h"
#include "core/vex_mora/tool_config/macos_desktop_config_access.h"
#include "core/vex_mora/tool_config/process_runner.h"
#include "core/vex_mora/tool_config/tool_engine_ports.h"

namespace vexmora::tool_config::test {

// Points HOME at a fresh folder for one test and restores it afterwards.
class HomeFolder {
 public:
  HomeFolder() : old_(qgetenv("HOME")) {
    qputenv("HOME", dir_.path().toLocal8Bit());
    DesktopUserHome::resetCacheForTesting();
  }
  ~HomeFolder() {
    qputenv("HOME", old_);
    DesktopUserHome::resetCacheForTesting();
  }
  HomeFolder(const HomeFolder&) = delete;
  HomeFolder& operator=(const HomeFolder&) = delete;

  QString path() const { return dir_.path(); }
  QString operator()(const QString& relative) const { return dir_.path() + "/" + relative; }

  void write(const QString& relative, const std::string& content, int mode = 0644) const {
    const QString file = (*this)(relative);
    QDir().mkpath(QFileInfo(file).path());
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write fixture");
    f.write(content.data(), static_cast<qint64>(content.size()));
    f.close();
    ::chmod(QFile::encodeName(file).constData(), static_cast<mode_t>(mode));
  }
  std::optional<std::string> read(const QString& relative) const {
    QFile f((*this)(relative));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll().toStdString();
  }
  bool exists(const QString& relative) const { return QFileInfo::exists((*this)(relative)); }
  int mode(const QString& relative) const {
    struct stat info {};
    if (::stat(QFile::encodeName((*this)(relative)).constData(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
  }
  // Every entry below the home, relative, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> all;
    collect(QDir(dir_.path()), QString(), all);
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  static void collect(const QDir& dir, const QString& prefix, std::vector<std::string>& out) {
    for (const auto& info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
      const QString name = prefix + info.fileName();
      out.push_back(name.toStdString());
      if (info.isDir() && !info.isSymLink()) collect(QDir(info.filePath()), name + "/", out);
    }
  }

  QTemporaryDir dir_;
  QByteArray old_;
};

// The gateway's key store: registered keys in memory, with a record of the calls.
class KeyStoreGateway : public ToolGatewayInfo {
 public:
  std::optional<int> port;
  std::vector<std::string> keys;
  std::vector<std::string> registrations;
  bool failRegistration = false;
  // Runs inside each registration (after the key is stored), e.g. to look at the files.
  std::function<void(const std::string&)> onRegister;
  std::chrono::milliseconds registrationDelay{0};

  std::optional<int> localProxyPort() const override { return port; }
  QCoro::Task<std::vector<std::string>> registeredServiceKeys() override {
    auto copy = keys;
    co_return copy;
  }
  QCoro::Task<void> registerVexMoraKey(std::string key) override {
    registrations.push_back(key);
    if (onRegister) onRegister(key);
    if (registrationDelay.count() > 0) co_await delay(registrationDelay);
    if (failRegistration) throw std::runtime_error("key store is locked");
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
};

// Answers every program run without running anything; records the requests.
class ScriptedRunner : public ProcessRunner {
 public:
  std::vector<ProcessRequest> requests;
  bool startable = true;
  int exitCode = 0;
  QCoro::Task<ProcessResult> run(ProcessRequest request) override {
    requests.push_back(request);
    ProcessResult r;
    r.started = startable;
    r.exitCode = startable ? exitCode : -1;
    if (!startable) r.error = QStringLiteral("execvp: No such file or directory");
    co_return r;
  }
};

// Folder access with scripted answers instead of the native side and the shell probe.
class ScriptedFolderAccess : public MacOsDesktopConfigAccess {
 public:
  ScriptedFolderAccess() : MacOsDesktopConfigAccess(nullptr, nullptr) {}
  bool hasAccess = true;
  std::optional<QString> grantedPath;
  MacOsHomeProbeOutcome probe = MacOsHomeProbeOutcome::missing;
  std::vector<QString> probed;
  bool probeThrows = false;

  QCoro::Task<bool> HasToolConfigDirectoryAccess(QString) override { co_return hasAccess; }
  QCoro::Task<std::optional<QString>> GetGrantedToolDirectoryPath(QString) override {
    auto copy = grantedPath;
    co_return copy;
  }
  QCoro::Task<MacOsHomeProbeOutcome> ProbeHomeRelative(QString relativePath) override {
    probed.push_back(relativePath);
    if (probeThrows) throw std::runtime_error("probe broke");
    co_return probe;
  }
};

}  // namespace vexmora::tool_config::test
