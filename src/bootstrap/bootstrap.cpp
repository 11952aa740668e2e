/*
 * Constructs a QApplication and returns 0 without running its event loop.
 */
#include "bootstrap/bootstrap.h"

#include <QApplication>

namespace vexmora::bootstrap {
int runApplication(int argc, char** argv) {
  QApplication app(argc, argv);
  return 0;
}
}  // namespace vexmora::bootstrap
