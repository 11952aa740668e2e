#pragma once
// Brings the preference store to the current version at start-up. A failed store write
// propagates (start-up stops); the version is stored after each completed step, so a step that
// failed runs again at the next start.
#include <QCoro/QCoroTask>

#include <memory>

#include "core/logger/logger.h"
#include "core/preferences/preference_store.h"

namespace vexmora {

class PreferencesMigration : public logging::InfraLogger {
 public:
  static constexpr int currentVersion = 1;

  explicit PreferencesMigration(std::shared_ptr<PreferenceStore> store);
  QCoro::Task<void> migrate();

 private:
  std::shared_ptr<PreferenceStore> store_;
};

// Version 0 to 1: the legacy proxy options' renamed keys and values.
class PreferencesVersion1Migration : public logging::InfraLogger {
 public:
  explicit PreferencesVersion1Migration(std::shared_ptr<PreferenceStore> store);
  QCoro::Task<void> migrate();

  static QString serviceMode(const QString& old);
  static QString ipv6Mode(const QString& old);
  static QString domainStrategy(const QString& old);

 private:
  QCoro::Task<void> moveDomainStrategy(QString from, QString to);

  std::shared_ptr<PreferenceStore> store_;
};

}  // namespace vexmora
