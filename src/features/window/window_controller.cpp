#include "features/window/window_controller.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <stdexcept>

namespace vexmora::window {

WindowController::WindowController(QObject* parent) : QObject(parent) {}
WindowController::~WindowController() = default;

void WindowController::initialise() {
  if (engine_) return;
  engine_ = std::make_unique<QQmlApplicationEngine>();
  engine_->load(QUrl(QStringLiteral("qrc:/VexMora/qml/Main.qml")));
  if (engine_->rootObjects().isEmpty()) throw std::runtime_error("the main window could not be loaded");
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
  if (!window_) throw std::runtime_error("the root object is not a window");
}

void WindowController::show(bool focus) {
  if (!window_) return;
  window_->show();
  if (focus) {
    window_->raise();
    window_->requestActivate();
  }
}

void WindowController::hide() {
  if (window_) window_->hide();
}

void WindowController::startUiTree() {
  if (window_) window_->setProperty("uiStarted", true);
}

void WindowController::releaseFirstFrameAfterNextFrame() {
  if (!window_) return;
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(window_, &QQuickWindow::frameSwapped, this, [this, connection] {
    disconnect(*connection);
    if (window_) window_->setProperty("firstFrameReleased", true);
  });
  // A hidden window draws no frame; release on the next frame it draws, or at once when
  // nothing is exposed so the content is ready when it is shown.
  if (!window_->isExposed()) {
    disconnect(*connection);
    window_->setProperty("firstFrameReleased", true);
  } else {
    window_->update();
  }
}

}  // namespace vexmora::window
