#pragma once
#include <QObject>
#include <QString>
#include <memory>

class QLockFile;
class QLocalServer;

namespace vexmora::bootstrap {

// One copy of the app per user: a second start asks the running one to show its window and
// leaves, so it can never take the gateway port from (or signal) the first.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QString name, QObject* parent = nullptr);
  ~SingleInstance() override;
  // True when this process is the only instance (it then listens for "show" requests).
  bool acquire();
  // Asks the running instance to show its window; true when it answered.
  bool notifyRunningInstance();

 Q_SIGNALS:
  void showRequested();

 private:
  QString name_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace vexmora::bootstrap
