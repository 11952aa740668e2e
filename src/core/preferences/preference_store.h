#pragma once
// The key-value preference store: one JSON file in the user's configuration folder holding
// texts, booleans, integers, floating-point numbers and lists of texts by key. Reads come
// from memory; every change is written atomically to the file on a worker thread, in order,
// and the awaited change throws PreferenceStoreError when the file could not be written (the
// value in memory then goes back to what it was).
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "core/state/state_container.h"

namespace vexmora {

using PreferenceValue = std::variant<QString, bool, qint64, double, QStringList>;

// The kind's name as type errors show it: "String", "bool", "int", "double", "List<String>".
const char* preferenceKindName(const PreferenceValue& value);
// Shortest round-trip form, whole numbers with ".0" ("10.0", "0.7").
std::string preferenceNumberText(double value);

class PreferenceStoreError : public std::runtime_error {
 public:
  explicit PreferenceStoreError(const std::string& what) : std::runtime_error(what) {}
};

class PreferenceStore : public std::enable_shared_from_this<PreferenceStore> {
 public:
  // Loads the file (absent means empty) off the main loop. Throws PreferenceStoreError when it
  // exists but cannot be read or is not a JSON object.
  static QCoro::Task<std::shared_ptr<PreferenceStore>> open(QString filePath);
  // "preferences.json" in the application's configuration folder (XDG_CONFIG_HOME honoured).
  static QString defaultFilePath();

  ~PreferenceStore();
  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  const QString& filePath() const { return path_; }

  bool contains(const QString& key) const { return values_.count(key) > 0; }
  std::optional<PreferenceValue> get(const QString& key) const;
  QStringList keys() const;
  // Typed getters: none when the key is absent or holds another kind.
  std::optional<QString> getString(const QString& key) const;
  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  std::optional<double> getDouble(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;

  QCoro::Task<void> set(QString key, PreferenceValue value);
  QCoro::Task<void> setString(const QString& key, const QString& value) { return set(key, value); }
  QCoro::Task<void> setBool(const QString& key, bool value) { return set(key, value); }
  QCoro::Task<void> setInt(const QString& key, qint64 value) { return set(key, value); }
  QCoro::Task<void> setDouble(const QString& key, double value) { return set(key, value); }
  QCoro::Task<void> setStringList(const QString& key, const QStringList& value) { return set(key, value); }
  // Removing an absent key succeeds without touching the file.
  QCoro::Task<void> remove(QString key);

 private:
  explicit PreferenceStore(QString path, std::map<QString, PreferenceValue> values);
  QCoro::Task<void> change(QString key, std::optional<PreferenceValue> value);
  std::string serialize() const;

  QString path_;
  std::map<QString, PreferenceValue> values_;
  std::map<QString, quint64> generations_;  // last change per key, to undo only our own change
  quint64 nextGeneration_ = 1;
  QThreadPool writer_;  // one thread: writes reach the disk in the order they were made
};

// Start-up step "preferences": logs on "preferences", opens the store at `filePath` (default
// path when empty). Errors are logged at level error and rethrown.
QCoro::Task<std::shared_ptr<PreferenceStore>> openPreferenceStore(QString filePath = {});

// The process's store. It has no value of its own: start-up awaits loadSharedPreferences()
// (or a test overrides the provider); reading it earlier throws std::logic_error.
extern const ProviderKey<PreferenceStore> sharedPreferencesProvider;
QCoro::Task<std::shared_ptr<PreferenceStore>> loadSharedPreferences(StateContainer& container,
                                                                   QString filePath = {});

}  // namespace vexmora
