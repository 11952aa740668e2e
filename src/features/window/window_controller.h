#pragma once
#include <QObject>
#include <QPointer>
#include <memory>

class QQmlApplicationEngine;
#include <QQuickWindow>

namespace vexmora::window {

// Owns the QML engine and the main window. The window is created hidden; the root view stays
// empty until the UI tree starts and is drawn only after the first-frame hold is released.
class WindowController : public QObject {
  Q_OBJECT
 public:
  explicit WindowController(QObject* parent = nullptr);
  ~WindowController() override;

  // Loads the root QML file; throws when it cannot be loaded.
  void initialise();
  void show(bool focus);
  void hide();
  void startUiTree();
  void releaseFirstFrameAfterNextFrame();
  QQuickWindow* window() const { return window_; }
  QQmlApplicationEngine* engine() const { return engine_.get(); }

 private:
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QPointer<QQuickWindow> window_;
};

}  // namespace vexmora::window
