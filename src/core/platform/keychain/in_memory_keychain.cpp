/*
 * Keeps entries in a map and can make chosen operations fail. Each operation first calls check,
 * which throws KeychainError with the message given to fail until allow clears it.
 */
#include "core/platform/keychain/in_memory_keychain.h"

#include <QCoro/QCoroSignal>

namespace vexmora {

void InMemoryKeychain::fail(Operation operation, QString message) { failing_[operation] = std::move(message); }

void InMemoryKeychain::allow(Operation operation) { failing_.erase(operation); }

void InMemoryKeychain::check(Operation operation) const {
  auto it = failing_.find(operation);
  if (it != failing_.end()) throw KeychainError(it->second.toStdString());
}

void InMemoryKeychain::releaseReads() {
  holding_ = false;
  // Resumes every read waiting on the gate, and reads started afterwards no longer wait.
  Q_EMIT gate_->opened();
}

QCoro::Task<std::optional<QString>> InMemoryKeychain::read(QString name) {
  check(Operation::Read);
  std::optional<QString> found;
  if (auto it = entries_.find(name); it != entries_.end()) found = it->second;
  // The answer is fixed before the wait, so a write during the hold does not change it. The
  // frame's own copy of the gate keeps it alive across the wait.
  if (holding_) {
    auto gate = gate_;
    co_await qCoro(gate.get(), &KeychainGate::opened);
  }
  co_return found;
}

QCoro::Task<void> InMemoryKeychain::write(QString name, QString value) {
  check(Operation::Write);
  entries_[name] = value;
  co_return;
}

QCoro::Task<void> InMemoryKeychain::remove(QString name) {
  check(Operation::Remove);
  entries_.erase(name);
  co_return;
}

QCoro::Task<std::map<QString, QString>> InMemoryKeychain::list(QString prefix) {
  check(Operation::List);
  std::map<QString, QString> found;
  for (const auto& [name, value] : entries_)
    if (name.startsWith(prefix)) found.emplace(name, value);
  co_return found;
}

}  // namespace vexmora
