#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>

// Every test process gets a Qt application (event loop for coroutines and sockets) and the
// standard paths' test mode, so nothing touches the real user's folders.
int main(int argc, char** argv) {
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("VexMoraTest");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
