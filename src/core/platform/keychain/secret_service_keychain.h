#pragma once
// The keychain on Linux: the freedesktop Secret Service (gnome-keyring, KWallet) through
// libsecret. Items carry one schema, named after the app, with the entry name as their only
// attribute. libsecret's calls are blocking D-Bus round trips, so they run on a worker thread of
// their own, one at a time and in the order they were made.
#include <QThreadPool>

#include <memory>

#include "core/platform/keychain/keychain.h"

namespace vexmora {

class SecretServiceKeychain : public Keychain {
 public:
  // Tests pass a schema of their own so they never meet the app's items.
  explicit SecretServiceKeychain(QString schemaName = defaultSchemaName());
  ~SecretServiceKeychain() override;

  static QString defaultSchemaName();

  QCoro::Task<std::optional<QString>> read(QString name) override;
  QCoro::Task<void> write(QString name, QString value) override;
  QCoro::Task<void> remove(QString name) override;
  QCoro::Task<std::map<QString, QString>> list(QString prefix) override;

 private:
  QString schemaName_;
  std::unique_ptr<QThreadPool> worker_;
};

}  // namespace vexmora
