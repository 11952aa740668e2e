/*
 * Allows one instance per user through a lock file. While the lock is held, a local socket serves
 * "show" requests. A later process uses notifyRunningInstance to reach it.
 */
#include "app/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace vexmora::bootstrap {

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}
SingleInstance::~SingleInstance() = default;

bool SingleInstance::acquire() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Falls back to the temp directory when no runtime directory is known.
  if (dir.isEmpty()) dir = QDir::tempPath();
  QDir().mkpath(dir);
  lock_ = std::make_unique<QLockFile>(dir + "/" + name_ + ".lock");
  lock_->setStaleLockTime(0);  // a lock left by a crashed process is detected by its pid
  // Waits up to 100 ms for the lock; failing means another live instance holds it.
  if (!lock_->tryLock(100)) return false;
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Clears a socket name left by an earlier process so listen can take it; if listen still fails,
  // the lock alone makes this the instance.
  QLocalServer::removeServer(name_);
  if (server_->listen(name_)) {
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
          // Every request gets "ok\n" and a disconnect, but only data starting with "show" raises
          // the window.
          if (socket->readAll().startsWith("show")) Q_EMIT showRequested();
          socket->write("ok\n");
          socket->flush();
          socket->disconnectFromServer();
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  return true;
}

bool SingleInstance::notifyRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(1000)) return false;
  socket.write("show\n");
  socket.flush();
  // Connecting counts as success; the reply is awaited up to 1000 ms but not checked.
  socket.waitForReadyRead(1000);
  return true;
}

}  // namespace vexmora::bootstrap
