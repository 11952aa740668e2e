#pragma once
// The OS keychain: secret texts by entry name. Every operation is asynchronous (the platform
// call runs off the main loop) and throws KeychainError when the keychain cannot do it.
// There is deliberately no plain-text fallback: without a keychain, secrets are not kept.
#include <QString>
#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/state/state_container.h"

namespace vexmora {

class KeychainError : public std::runtime_error {
 public:
  explicit KeychainError(const std::string& what) : std::runtime_error(what) {}
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The entry's text, or none when there is no entry of that name.
  virtual QCoro::Task<std::optional<QString>> read(QString name) = 0;
  // Creates the entry or replaces its text.
  virtual QCoro::Task<void> write(QString name, QString value) = 0;
  // Deleting an absent entry is not an error.
  virtual QCoro::Task<void> remove(QString name) = 0;
  // Every entry whose name begins with `prefix`, name to text.
  virtual QCoro::Task<std::map<QString, QString>> list(QString prefix) = 0;
};

// The process's keychain: the Secret Service on Linux; tests override it with InMemoryKeychain.
extern const ProviderKey<Keychain> keychainProvider;

}  // namespace vexmora
