/*
 * Puts a tray icon with a two-item menu on the desktop and turns clicks into signals. install
 * builds the menu and an icon painted at run time. It forwards the menu actions, and a plain click
 * on the icon, to showWindowRequested or quitRequested. destroy hides the icon and frees both
 * objects; before install both pointers are empty and it only resets them.
 */
#include "features/system_tray/system_tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "core/logger/logger.h"

namespace vexmora::tray {

namespace {
QIcon trayIcon() {
  // A transparent 64-pixel square with a filled circle and a white V drawn on top.
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x4F, 0x46, 0xE5));
  p.setPen(Qt::NoPen);
  p.drawEllipse(4, 4, 56, 56);
  p.setPen(QPen(Qt::white, 7));
  p.drawLine(20, 20, 32, 46);
  p.drawLine(32, 46, 44, 20);
  return QIcon(pixmap);
}
}  // namespace

SystemTray::SystemTray(QObject* parent) : QObject(parent) {}
SystemTray::~SystemTray() = default;

bool SystemTray::install() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    logging::Logger::named("SystemTrayNotifier").info("system tray not available, skipping tray icon");
    return false;
  }
  menu_ = std::make_unique<QMenu>();
  QObject::connect(menu_->addAction(QStringLiteral("Show VexMora")), &QAction::triggered, this,
                   &SystemTray::showWindowRequested);
  menu_->addSeparator();
  QObject::connect(menu_->addAction(QStringLiteral("Quit")), &QAction::triggered, this, &SystemTray::quitRequested);
  icon_ = std::make_unique<QSystemTrayIcon>(trayIcon());
  icon_->setToolTip(QStringLiteral("VexMora"));
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only Trigger opens the window; other activation reasons are ignored here, and the menu
    // handles its own actions.
    if (reason == QSystemTrayIcon::Trigger) Q_EMIT showWindowRequested();
  });
  icon_->show();
  return true;
}

void SystemTray::destroy() {
  if (icon_) icon_->hide();
  // The icon is freed before the menu it uses as its context menu.
  icon_.reset();
  menu_.reset();
}

}  // namespace vexmora::tray
