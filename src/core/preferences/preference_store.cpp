/*
 * Keeps preferences in a map loaded once from a JSON file and rewrites the whole file after each
 * change. open reads the file on a temporary pool. set and remove go through change, which updates
 * memory first, serializes the full map and writes it on the single-thread writer_; if the write
 * fails, change undoes its own update. Each change takes a per-key generation, so a failed write
 * only undoes a value that no later change has replaced. loadSharedPreferences opens the store and
 * installs it in the container, which sharedPreferencesProvider cannot do by itself.
 */
#include "core/preferences/preference_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "core/json/json_writer.h"
#include "core/logger/logger.h"
#include "core/preferences/worker_call.h"

namespace vexmora {
namespace {

const logging::Logger& storeLogger() { return logging::Logger::named("preferences"); }

// Maps JSON kinds onto the variant: strings, booleans, integers and doubles map directly. Arrays
// map only when every item is a string, so an empty array gives an empty list. Other kinds, such
// as objects or null, are logged and dropped.
std::map<QString, PreferenceValue> readFile(const QString& path) {
  std::map<QString, PreferenceValue> values;
  QFile file(path);
  if (!file.exists()) return values;
  if (!file.open(QIODevice::ReadOnly))
    throw PreferenceStoreError("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
  const QByteArray bytes = file.readAll();
  bool ok = false;
  const boost::json::value root = json::parse(std::string_view(bytes.constData(), bytes.size()), &ok);
  if (!ok || !root.is_object())
    throw PreferenceStoreError(path.toStdString() + " does not hold a JSON object");
  for (const auto& member : root.as_object()) {
    const QString key = QString::fromUtf8(member.key().data(), static_cast<qsizetype>(member.key().size()));
    const boost::json::value& v = member.value();
    if (v.is_string()) {
      const auto& s = v.get_string();
      values.emplace(key, QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
    } else if (v.is_bool()) {
      values.emplace(key, v.get_bool());
    } else if (v.is_int64()) {
      values.emplace(key, static_cast<qint64>(v.get_int64()));
    } else if (v.is_uint64()) {
      const auto u = v.get_uint64();
      // Unsigned values above qint64's maximum, e.g. 2^63, are kept as doubles instead of wrapping
      // to negative numbers.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
        values.emplace(key, static_cast<qint64>(u));
      else
        values.emplace(key, static_cast<double>(u));
    } else if (v.is_double()) {
      values.emplace(key, v.get_double());
    } else if (v.is_array() && std::all_of(v.get_array().begin(), v.get_array().end(),
                                           [](const boost::json::value& item) { return item.is_string(); })) {
      QStringList list;
      for (const auto& item : v.get_array()) {
        const auto& s = item.get_string();
        list.append(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
      }
      values.emplace(key, list);
    } else {
      storeLogger().warning("ignoring preference [" + key.toStdString() + "] of an unsupported kind");
    }
  }
  return values;
}

void writeFile(const QString& path, const std::string& text) {
  const QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath()))
    throw PreferenceStoreError("cannot create the folder of " + path.toStdString());
  // QSaveFile writes a temporary file, and commit() renames it over the target, so a failed write
  // leaves the old file whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw PreferenceStoreError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
  file.write(text.data(), static_cast<qint64>(text.size()));
  if (!file.commit())
    throw PreferenceStoreError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

}  // namespace

std::string preferenceNumberText(double value) { return json::formatNumber(value); }

const char* preferenceKindName(const PreferenceValue& value) {
  // The indexes follow the order of PreferenceValue's alternatives: QString, bool, qint64, double,
  // QStringList.
  switch (value.index()) {
    case 0: return "String";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "double";
    default: return "List<String>";
  }
}

PreferenceStore::PreferenceStore(QString path, std::map<QString, PreferenceValue> values)
    : path_(std::move(path)), values_(std::move(values)) {
  writer_.setMaxThreadCount(1);
}

// Waits for queued writes, whose jobs capture only copies, before the pool goes away.
PreferenceStore::~PreferenceStore() { writer_.waitForDone(); }

QString PreferenceStore::defaultFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/preferences.json";
}

QCoro::Task<std::shared_ptr<PreferenceStore>> PreferenceStore::open(QString filePath) {
  // The pool is local to this coroutine frame, so it stays alive through the awaited read, and its
  // destructor waits for the job.
  QThreadPool reader;
  auto job = [filePath] { return readFile(filePath); };  // see callOnWorker: never a lambda inside co_await
  auto values = co_await callOnWorker(&reader, std::move(job));
  // The constructor is private, so the store is built with new rather than make_shared.
  co_return std::shared_ptr<PreferenceStore>(new PreferenceStore(filePath, std::move(values)));
}

std::optional<PreferenceValue> PreferenceStore::get(const QString& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

QStringList PreferenceStore::keys() const {
  QStringList out;
  for (const auto& [key, value] : values_) out.append(key);
  return out;
}

namespace {
template <typename T>
std::optional<T> typed(const std::map<QString, PreferenceValue>& values, const QString& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}
}  // namespace

std::optional<QString> PreferenceStore::getString(const QString& key) const { return typed<QString>(values_, key); }
std::optional<bool> PreferenceStore::getBool(const QString& key) const { return typed<bool>(values_, key); }
std::optional<qint64> PreferenceStore::getInt(const QString& key) const { return typed<qint64>(values_, key); }
std::optional<double> PreferenceStore::getDouble(const QString& key) const { return typed<double>(values_, key); }
std::optional<QStringList> PreferenceStore::getStringList(const QString& key) const {
  return typed<QStringList>(values_, key);
}

QCoro::Task<void> PreferenceStore::set(QString key, PreferenceValue value) {
  // JSON cannot hold NaN or infinity, so such a value is refused before memory or the file
  // changes.
  if (const double* d = std::get_if<double>(&value); d && !std::isfinite(*d))
    throw PreferenceStoreError("cannot store the number " + std::to_string(*d) + " under [" + key.toStdString() + "]");
  co_await change(key, std::move(value));
}

QCoro::Task<void> PreferenceStore::remove(QString key) {
  if (contains(key)) co_await change(key, std::nullopt);
}

QCoro::Task<void> PreferenceStore::change(QString key, std::optional<PreferenceValue> value) {
  // Keeps the store alive while the write is pending; shared_from_this requires the store to be
  // owned by a shared_ptr, as open makes it.
  auto self = shared_from_this();
  std::optional<PreferenceValue> previous = get(key);
  // Memory changes before the write, so reads see the new value while it is still on its way to
  // disk.
  if (value)
    values_[key] = *value;
  else
    values_.erase(key);
  const quint64 generation = nextGeneration_++;
  generations_[key] = generation;
  // The text is the whole map as it stands now, including other keys' changes, so each write
  // leaves the file matching memory at that moment.
  std::string text = serialize();
  const QString path = path_;
  try {
    auto job = [path, text = std::move(text)] { writeFile(path, text); };
    co_await callOnWorker(&writer_, std::move(job));
  } catch (const std::exception& e) {
    // Undo our change unless a later one replaced it, so memory matches what the file holds.
    if (generations_[key] == generation) {
      if (previous)
        values_[key] = *previous;
      else
        values_.erase(key);
    }
    throw PreferenceStoreError(e.what());
  }
}

std::string PreferenceStore::serialize() const {
  boost::json::object root;
  for (const auto& [key, value] : values_) {
    const std::string k = key.toStdString();
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, QString>) {
            root[k] = v.toStdString();
          } else if constexpr (std::is_same_v<V, QStringList>) {
            boost::json::array items;
            for (const auto& item : v) items.emplace_back(item.toStdString());
            root[k] = std::move(items);
          } else if constexpr (std::is_same_v<V, qint64>) {
            root[k] = static_cast<std::int64_t>(v);
          } else {
            // bool and double reach this branch and are stored as they are.
            root[k] = v;
          }
        },
        value);
  }
  return json::writeIndented(root) + "\n";
}

QCoro::Task<std::shared_ptr<PreferenceStore>> openPreferenceStore(QString filePath) {
  const auto& log = logging::Logger::named("preferences");
  log.debug("initializing preferences");
  // Plain names inside co_await expressions: GCC 12 mishandles temporaries there.
  const QString path = filePath.isEmpty() ? PreferenceStore::defaultFilePath() : filePath;
  try {
    auto store = co_await PreferenceStore::open(path);
    co_return store;
  } catch (const std::exception& e) {
    log.error("error initializing preferences", e.what());
    throw;
  }
}

const ProviderKey<PreferenceStore> sharedPreferencesProvider{
    "sharedPreferencesProvider", [](StateContainer&) -> std::shared_ptr<PreferenceStore> {
      // The factory only throws: the store comes from container.set in loadSharedPreferences or
      // from a test override.
      throw std::logic_error("sharedPreferencesProvider is read before the preferences were loaded");
    }};

QCoro::Task<std::shared_ptr<PreferenceStore>> loadSharedPreferences(StateContainer& container, QString filePath) {
  auto store = co_await openPreferenceStore(std::move(filePath));
  // Installs the opened store, so later reads of sharedPreferencesProvider get it instead of the
  // throwing factory.
  container.set(sharedPreferencesProvider, store);
  co_return store;
}

}  // namespace vexmora
