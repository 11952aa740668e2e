#pragma once
// A keychain in memory, for tests. fail() makes operations throw KeychainError the way an
// unavailable Secret Service would; holdReads() keeps reads from answering (with the text they
// found when called) until releaseReads(), to stage a slow keychain.
#include <QObject>

#include "core/platform/keychain/keychain.h"

namespace vexmora {

class KeychainGate : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void opened();
};

class InMemoryKeychain : public Keychain {
 public:
  enum class Operation { Read, Write, Remove, List };

  QCoro::Task<std::optional<QString>> read(QString name) override;
  QCoro::Task<void> write(QString name, QString value) override;
  QCoro::Task<void> remove(QString name) override;
  QCoro::Task<std::map<QString, QString>> list(QString prefix) override;

  // Operations of this kind fail until allow() is called.
  void fail(Operation operation, QString message = "keychain unavailable");
  void allow(Operation operation);
  void holdReads() { holding_ = true; }
  void releaseReads();
  // Entries as they are now, without going through the async interface.
  const std::map<QString, QString>& entries() const { return entries_; }

 private:
  void check(Operation operation) const;

  std::map<QString, QString> entries_;
  std::map<Operation, QString> failing_;
  bool holding_ = false;
  std::shared_ptr<KeychainGate> gate_ = std::make_shared<KeychainGate>();
};

}  // namespace vexmora
