#pragma once
// A secret text kept in the OS keychain only (never in the preference store). The state is ""
// until the keychain read completes, and "" also stands for an absent item. update() writes (or,
// for "", deletes) the item first and changes the state only when that succeeded; a failure is
// logged and answered with false, the state keeping its value.
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>

#include "core/logger/logger.h"
#include "core/platform/keychain/keychain.h"
#include "core/state/state_container.h"

namespace vexmora {

class SecureStringPreferenceNotifier : public QObject, public logging::InfraLogger {
  Q_OBJECT
 public:
  // Starts reading the item at once, without waiting for it.
  SecureStringPreferenceNotifier(std::shared_ptr<Keychain> keychain, QString key);

  const QString& key() const { return key_; }
  const QString& state() const { return state_; }
  // True once the state reflects the keychain (the first read or a successful update ended).
  bool isLoaded() const { return loaded_; }
  QCoro::Task<void> waitUntilLoaded();

  QCoro::Task<bool> update(QString value);

 Q_SIGNALS:
  void stateChanged();
  void loaded();

 private:
  QCoro::Task<void> load();
  void setState(const QString& value);
  void markLoaded();

  std::shared_ptr<Keychain> keychain_;
  QString key_;
  QString state_;
  bool loaded_ = false;
  quint64 successfulUpdates_ = 0;
};

// A provider named after the keychain item; the observer never prints its value.
ProviderKey<SecureStringPreferenceNotifier> createSecureStringPreference(QString key);

}  // namespace vexmora
