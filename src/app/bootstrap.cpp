/*
 * Runs the desktop process. It builds the application object and makes sure only one instance per
 * user runs. It routes UI toolkit warnings and escaped exceptions to the logger and turns SIGTERM
 * and SIGINT into an orderly event-loop exit. Once the loop is running it starts the lazy
 * bootstrap. A start-up failure is logged, printed to stderr, shown in a dialog when a display
 * exists, and becomes exit code 1. After the loop returns, the tray and window are shut down.
 */
#include "app/bootstrap.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app_startup_services.h"
#include "bootstrap/lazy_bootstrap.h"
#include "app/single_instance.h"
#include "bootstrap/startup_runner.h"
#include "core/analytics/sentry_app_options.h"
#include "core/logger/logger.h"
#include "features/window/window_controller.h"

namespace vexmora::bootstrap {
namespace {

// Until this is set, messageHandler passes every message on and reportUncaught drops the error.
bool g_handlersWired = false;
QtMessageHandler g_previousHandler = nullptr;

// UI toolkit errors (QML and JavaScript warnings) go to the "app" logger; everything else
// keeps Qt's own handling.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray category(context.category ? context.category : "");
  // Qt numbers QtDebugMsg, QtWarningMsg, QtCriticalMsg, QtFatalMsg and QtInfoMsg 0 to 4, so the
  // range check plus the QtInfoMsg exclusion keeps warning, critical and fatal messages.
  if (g_handlersWired && type >= QtWarningMsg && type != QtInfoMsg &&
      (category == "qml" || category == "js" || category.startsWith("qt.qml"))) {
    logging::Logger::logUiToolkitError(message.toStdString(), std::nullopt);
    return;
  }
  if (g_previousHandler) g_previousHandler(type, context, message);
}

// Row 7 of start-up: with crash reporting running the error also goes to it.
void reportUncaught(const std::string& error) {
  if (!g_handlersWired) return;
  if (SentryAppOptions::started())
    handlePlatformDispatcherError(error, std::nullopt);
  else
    logging::Logger::logPlatformDispatcherError(error, std::nullopt);
}

class VexMoraApplication : public QApplication {
 public:
  using QApplication::QApplication;
  // Errors that escape an event handler are logged and handled instead of ending the process.
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      reportUncaught(e.what());
    } catch (...) {
      reportUncaught("unknown error");
    }
    // Returning false tells Qt the event was not handled, after the error has been reported.
    return false;
  }
};

// SIGTERM and SIGINT end the app through the event loop, so the tray and window go away
// cleanly; the handler only writes one byte to a socket the loop watches.
int g_signalFds[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  // write is async-signal-safe, so the handler does nothing else; the other end is drained on the
  // main thread.
  [[maybe_unused]] auto written = ::write(g_signalFds[0], &byte, 1);
}

void installTerminationHandlers(QObject* context) {
  // If the socket pair cannot be created, no handlers are installed and the signals keep their
  // default action.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalFds) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
    char byte;
    [[maybe_unused]] auto got = ::read(g_signalFds[1], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes system calls interrupted by the signal resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

bool hasDisplay() {
  const QString platform = QGuiApplication::platformName();
  // The offscreen and minimal platforms have no screen, so no dialog could be shown.
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void reportStartupFailure(const std::string& error) {
  reportUncaught(error);
  std::fprintf(stderr, "VexMora could not start: %s (details in app.log)\n", error.c_str());
  std::fflush(stderr);
  if (hasDisplay()) {
    QMessageBox::critical(nullptr, QStringLiteral("VexMora"),
                          QStringLiteral("VexMora could not start.\n\n%1").arg(QString::fromStdString(error)));
  }
}

QCoro::Task<void> start(AppStartupServices& services, BootstrapResult& out, int& exitCode) {
  try {
    out = co_await lazyBootstrap(services);
  } catch (...) {
    reportStartupFailure(describeException(std::current_exception()));
    // Recorded separately so runApplication returns 1 whatever code app.exec reports.
    exitCode = 1;
    QCoreApplication::exit(1);
  }
}

}  // namespace

int runApplication(int argc, char** argv) {
  VexMoraApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral(VEXMORA_APP_NAME));
  QCoreApplication::setApplicationVersion(QStringLiteral(VEXMORA_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("vexmora"));
  // The app keeps running with its window closed; it ends through the tray, a signal or a start-up
  // failure.
  QApplication::setQuitOnLastWindowClosed(false);

  // The name is per user: USER=dev gives "vexmora-dev", and a missing USER falls back to
  // "vexmora-user".
  SingleInstance instance(QStringLiteral("vexmora-") + qEnvironmentVariable("USER", QStringLiteral("user")));
  if (!instance.acquire()) {
    instance.notifyRunningInstance();
    std::fprintf(stdout, "VexMora is already running; asked it to show its window.\n");
    // A second start exits with 0 whether or not the running instance answered.
    return 0;
  }

  installTerminationHandlers(&app);
  // The previous handler is kept so non-UI messages still reach Qt's own output.
  g_previousHandler = qInstallMessageHandler(messageHandler);
  g_handlersWired = true;

  AppStartupServices services;
  QObject::connect(&instance, &SingleInstance::showRequested, &app, [&services] {
    if (services.window()) services.window()->show(true);
  });
  BootstrapResult result;
  int exitCode = 0;
  // Start-up is deferred to the first event-loop turn, so lazyBootstrap's awaits and the failure
  // dialog run inside a live loop; result and exitCode outlive it because exec returns only after
  // the loop ends.
  QTimer::singleShot(0, &app, [&] { start(services, result, exitCode); });
  const int code = app.exec();
  services.shutdown();
  return exitCode != 0 ? exitCode : code;
}

}  // namespace vexmora::bootstrap
