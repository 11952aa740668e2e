#pragma once
#include <QObject>
#include <memory>

class QSystemTrayIcon;
class QMenu;

namespace vexmora::tray {

class SystemTray : public QObject {
  Q_OBJECT
 public:
  explicit SystemTray(QObject* parent = nullptr);
  ~SystemTray() override;
  // Shows the tray icon with its menu; returns false (and logs) when the desktop has no tray.
  bool install();
  void destroy();

 Q_SIGNALS:
  void showWindowRequested();
  void quitRequested();

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace vexmora::tray
