/*
 * Keeps one keychain item's text as an observable state. The constructor starts a read, update()
 * writes or removes the item, and both paths end by marking the notifier loaded. A count of
 * successful updates lets a read that overlaps an update leave the newer state in place. Each
 * coroutine copies the keychain pointer and key before it suspends and checks a QPointer
 * afterwards, so it can still finish if the notifier is destroyed meanwhile.
 */
#include "core/preferences/secure_string_preference.h"

#include <QPointer>
#include <QCoro/QCoroSignal>

namespace vexmora {

SecureStringPreferenceNotifier::SecureStringPreferenceNotifier(std::shared_ptr<Keychain> keychain, QString key)
    : InfraLogger("SecureStringPreferenceNotifier"), keychain_(std::move(keychain)), key_(std::move(key)) {
  // The returned task is not kept; the read goes on by itself and reports through setState and
  // markLoaded.
  load();
}

QCoro::Task<void> SecureStringPreferenceNotifier::load() {
  // The QPointer becomes null if the notifier is deleted while the read is pending, and the check
  // after the await relies on that.
  QPointer<SecureStringPreferenceNotifier> self(this);
  auto keychain = keychain_;
  const QString key = key_;
  // A snapshot of the update count, compared after the read. Example: the count is 0 here, an
  // update succeeds during the read and makes it 1, so the read's text is dropped but loading is
  // still marked.
  const quint64 updatesBefore = successfulUpdates_;
  QString text;
  try {
    text = (co_await keychain->read(key)).value_or(QString());
  } catch (const std::exception& e) {
    const std::string error = e.what();
    logging::Logger::named("SecureStringPreferenceNotifier")
        .warning("error reading secure preference[" + key.toStdString() + "]: " + error, error);
    // A failed read is treated like an absent item: the text becomes "", and the notifier is still
    // marked loaded.
    text.clear();
  }
  if (!self) co_return;
  // A read that started before a successful update holds the old text: showing it would undo
  // the update on screen.
  if (self->successfulUpdates_ == updatesBefore) self->setState(text);
  self->markLoaded();
}

QCoro::Task<void> SecureStringPreferenceNotifier::waitUntilLoaded() {
  QPointer<SecureStringPreferenceNotifier> self(this);
  while (self && !self->loaded_) co_await qCoro(self.data(), &SecureStringPreferenceNotifier::loaded);
}

QCoro::Task<bool> SecureStringPreferenceNotifier::update(QString value) {
  QPointer<SecureStringPreferenceNotifier> self(this);
  auto keychain = keychain_;
  const QString key = key_;
  try {
    // An empty value deletes the item instead of storing "". This matches load(), which reads an
    // absent item as "".
    if (value.isEmpty())
      co_await keychain->remove(key);
    else
      co_await keychain->write(key, value);
  } catch (const std::exception& e) {
    const std::string error = e.what();
    logging::Logger::named("SecureStringPreferenceNotifier")
        .warning("error updating secure preference[" + key.toStdString() + "]: " + error, error);
    co_return false;
  }
  if (self) {
    // The count goes up so that any load still waiting for its read discards its older text.
    ++self->successfulUpdates_;
    self->setState(value);
    self->markLoaded();
  }
  co_return true;
}

void SecureStringPreferenceNotifier::setState(const QString& value) {
  // Equal text emits nothing, so a load that finds the current value causes no stateChanged.
  if (value == state_) return;
  state_ = value;
  Q_EMIT stateChanged();
}

void SecureStringPreferenceNotifier::markLoaded() {
  // loaded is emitted at most once, whichever of load or update ends first.
  if (loaded_) return;
  loaded_ = true;
  Q_EMIT loaded();
}

ProviderKey<SecureStringPreferenceNotifier> createSecureStringPreference(QString key) {
  ProviderKey<SecureStringPreferenceNotifier> provider;
  provider.name = key.toStdString();
  // The key is captured by value. The keychain is read from the container's keychainProvider only
  // when the notifier is created.
  provider.create = [key](StateContainer& c) {
    return std::make_shared<SecureStringPreferenceNotifier>(c.read(keychainProvider), key);
  };
  return provider;
}

}  // namespace vexmora
