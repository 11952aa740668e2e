/*
 * Converts between the app's typed settings and the variant values the store holds. A read goes
 * from the store, through a cast to P and the optional mapFrom, to the validator; any
 * std::exception along the way ends in the default. A write goes through mapTo (or uses the value
 * itself), then the validator, then toStored, and ends in a set or a remove; failures give false
 * and a warning. PreferenceType supplies the type names and value texts used in log lines and type
 * errors. PreferencesNotifier wraps one entry, keeps the last value read or written, and emits
 * stateChanged only when that value changes.
 */
#pragma once
// PreferencesEntry<T, P>: one setting over the preference store (key, default, optional
// mappings between the app's T and the stored P, optional validation); reading never fails
// and writing yields false instead of failing, both logging on "PreferencesEntry<T, P>".
// PreferencesNotifier<T, P>: the state-container entry holding the current T.
// A type used as T or P needs a PreferenceType<> specialisation (its name and log text).
#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/logger/logger.h"
#include "core/preferences/preference_store.h"
#include "core/state/state_container.h"

namespace vexmora {

// Only declared, never defined, so using a type that has no specialisation fails to compile rather
// than at run time.
template <typename T>
struct PreferenceType;  // static std::string name(); static std::string text(const T&);

template <>
struct PreferenceType<QString> {
  static std::string name() { return "String"; }
  static std::string text(const QString& v) { return v.toStdString(); }
};
template <>
struct PreferenceType<bool> {
  static std::string name() { return "bool"; }
  static std::string text(bool v) { return v ? "true" : "false"; }
};
template <>
struct PreferenceType<int> {
  static std::string name() { return "int"; }
  static std::string text(int v) { return std::to_string(v); }
};
// Shares the name "int" with the int specialisation, so type errors read the same for both.
template <>
struct PreferenceType<qint64> {
  static std::string name() { return "int"; }
  static std::string text(qint64 v) { return std::to_string(v); }
};
template <>
struct PreferenceType<double> {
  static std::string name() { return "double"; }
  static std::string text(double v) { return preferenceNumberText(v); }
};
template <>
struct PreferenceType<QStringList> {
  static std::string name() { return "List<String>"; }
  // This bracketed form is only for logs; toStored keeps a list as one ';'-joined string.
  static std::string text(const QStringList& v) { return "[" + v.join(", ").toStdString() + "]"; }
};
template <>
struct PreferenceType<QPointF> {
  static std::string name() { return "Offset"; }
  static std::string text(const QPointF& v) {
    return "Offset(" + preferenceNumberText(v.x()) + ", " + preferenceNumberText(v.y()) + ")";
  }
};
template <>
struct PreferenceType<QSizeF> {
  static std::string name() { return "Size"; }
  static std::string text(const QSizeF& v) {
    return "Size(" + preferenceNumberText(v.width()) + ", " + preferenceNumberText(v.height()) + ")";
  }
};
// Adds "?" to the name and shows an empty value as "null"; for example, std::optional<qint64> is
// named "int?".
template <typename T>
struct PreferenceType<std::optional<T>> {
  static std::string name() { return PreferenceType<T>::name() + "?"; }
  static std::string text(const std::optional<T>& v) { return v ? PreferenceType<T>::text(*v) : "null"; }
};

namespace preference_detail {

// Lets cast and toStored detect an optional and unwrap it at compile time.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the message from the stored kind (from preferenceKindName) and the wanted name, for
// example "... is not a subtype of type 'String' in type cast" when a QString was wanted.
template <typename T>
[[noreturn]] void castFailed(const PreferenceValue& stored) {
  throw TypeError(std::string("type '") + preferenceKindName(stored) + "' is not a subtype of type '" +
                  PreferenceType<T>::name() + "' in type cast");
}

// The stored value as a T; a value of another kind is a type error.
template <typename T>
T cast(const PreferenceValue& stored) {
  // Casts the value inside the optional. An absent key never reaches this point, because
  // readStored returns none first, so a stored value always gives a set optional.
  if constexpr (IsOptional<T>::value) {
    return cast<typename T::value_type>(stored);
  } else if constexpr (std::is_same_v<T, int>) {
    const qint64* v = std::get_if<qint64>(&stored);
    if (!v) castFailed<T>(stored);
    if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
      throw TypeError("integer " + std::to_string(*v) + " is out of range");
    return static_cast<int>(*v);
  } else if constexpr (std::is_same_v<T, QString> || std::is_same_v<T, bool> || std::is_same_v<T, qint64> ||
                       std::is_same_v<T, double> || std::is_same_v<T, QStringList>) {
    // get_if needs an exact kind match, so, for example, a stored qint64 is not read as a double.
    const T* v = std::get_if<T>(&stored);
    if (!v) castFailed<T>(stored);
    return *v;
  } else {
    // Any other T, such as an enum, QPointF or QSizeF, cannot come straight from the store and
    // throws here. Those types need a mapFrom with a storable P.
    castFailed<T>(stored);
  }
}

// The stored form of a value; none removes the key. Kinds the store cannot hold are the
// format error "Invalid Type".
template <typename S>
std::optional<PreferenceValue> toStored(const S& value) {
  if constexpr (IsOptional<S>::value) {
    // An empty optional means "no value": writeImpl removes the key instead of storing anything.
    if (!value) return std::nullopt;
    return toStored(*value);
  } else if constexpr (std::is_same_v<S, QStringList>) {
    // Lists are stored as one string joined with ';', and readStored splits on ';' to rebuild the
    // list.
    return PreferenceValue(value.join(";"));
  } else if constexpr (std::is_same_v<S, int> || std::is_same_v<S, qint64>) {
    return PreferenceValue(static_cast<qint64>(value));
  } else if constexpr (std::is_same_v<S, QString> || std::is_same_v<S, bool> || std::is_same_v<S, double>) {
    return PreferenceValue(value);
  } else {
    // This throw happens inside writeImpl's try, so writing such a value logs a warning and yields
    // false.
    throw std::invalid_argument("Invalid Type");
  }
}

}  // namespace preference_detail

template <typename T, typename P = T>
class PreferencesEntry : public logging::InfraLogger {
 public:
  using MapFrom = std::function<T(const P&)>;
  using MapTo = std::function<std::optional<P>(const T&)>;
  using Validator = std::function<std::optional<bool>(const T&)>;

  // The logger name is built from both type names, for example "PreferencesEntry<ModelRoutingMode,
  // String>" for the routing-mode setting.
  PreferencesEntry(std::shared_ptr<PreferenceStore> store, QString key, T defaultValue, MapFrom mapFrom = nullptr,
                   MapTo mapTo = nullptr, Validator validator = nullptr)
      : InfraLogger("PreferencesEntry<" + PreferenceType<T>::name() + ", " + PreferenceType<P>::name() + ">"),
        store_(std::move(store)),
        key_(std::move(key)),
        defaultValue_(std::move(defaultValue)),
        mapFrom_(std::move(mapFrom)),
        mapTo_(std::move(mapTo)),
        validator_(std::move(validator)) {}

  const QString& key() const { return key_; }
  const T& defaultValue() const { return defaultValue_; }
  const std::shared_ptr<PreferenceStore>& store() const { return store_; }

  // An absent key or a rejected value gives the default. A cast error, a range error or a throwing
  // mapFrom is logged as a warning and also gives the default, so this never lets a std::exception
  // escape.
  T read() const {
    try {
      std::optional<T> result = readStored();
      if (!result) return defaultValue_;
      if (rejects(*result)) return defaultValue_;
      return *result;
    } catch (const std::exception& e) {
      const std::string error = e.what();
      loggy().warning("error getting preference[" + key_.toStdString() + "]: " + error, error);
      return defaultValue_;
    }
  }

  // True when the value was stored or the key removed.
  QCoro::Task<bool> write(T value) const {
    // The copy lives in the coroutine frame and holds its own shared_ptr to the store, so
    // writeImpl works on it and not on the caller's entry after a suspension.
    const PreferencesEntry self = *this;  // the coroutine outlives no caller's object
    co_return co_await self.writeImpl(std::move(value));
  }

  // Failures are only logged; the caller gets no result, and reset reads the store again either
  // way.
  QCoro::Task<void> remove() const {
    const PreferencesEntry self = *this;
    try {
      co_await self.store_->remove(self.key_);
    } catch (const std::exception& e) {
      const std::string error = e.what();
      self.loggy().warning("error removing preference[" + self.key_.toStdString() + "]: " + error, error);
    }
  }

 private:
  // A validator that returns none has no opinion and accepts the value; only an explicit false
  // rejects it.
  bool rejects(const T& value) const {
    if (!validator_) return false;
    const std::optional<bool> verdict = validator_(value);
    return verdict.has_value() && !*verdict;
  }

  std::optional<T> readStored() const {
    // A QStringList without mapFrom is stored as one string, so it is cast to QString and split on
    // ';'. With a mapFrom, the list takes the general path below.
    if constexpr (std::is_same_v<T, QStringList>) {
      if (!mapFrom_) {
        std::optional<PreferenceValue> stored = store_->get(key_);
        if (!stored) return std::nullopt;
        const QString text = preference_detail::cast<QString>(*stored);
        return text.split(';');
      }
    }
    std::optional<PreferenceValue> stored = store_->get(key_);
    if (!stored) return std::nullopt;
    // The stored value is cast to P first and then mapped; a parser that throws on bad text is
    // caught by read.
    if (mapFrom_) return mapFrom_(preference_detail::cast<P>(*stored));
    return preference_detail::cast<T>(*stored);
  }

  QCoro::Task<bool> writeImpl(T value) const {
    try {
      std::optional<PreferenceValue> stored;
      std::string storedText;
      // Mapping runs before validation, so the validator sees the app's T while the debug log
      // shows the mapped stored text.
      if (mapTo_) {
        const std::optional<P> mapped = mapTo_(value);
        storedText = PreferenceType<std::optional<P>>::text(mapped);
        loggy().debug("updating preference [" + key_.toStdString() + "](" + PreferenceType<T>::name() + ") to [" +
                      storedText + "]");
        // A rejected value logs a warning and yields false without touching the store.
        if (rejects(value)) co_return invalid(value);
        stored = preference_detail::toStored(mapped);
      } else {
        storedText = PreferenceType<T>::text(value);
        loggy().debug("updating preference [" + key_.toStdString() + "](" + PreferenceType<T>::name() + ") to [" +
                      storedText + "]");
        if (rejects(value)) co_return invalid(value);
        stored = preference_detail::toStored(value);
      }
      // No stored form, from a none optional or a mapTo that returns none, clears the key instead
      // of storing a null.
      if (!stored)
        co_await store_->remove(key_);
      else
        co_await store_->set(key_, std::move(*stored));
      co_return true;
    } catch (const std::exception& e) {
      const std::string error = e.what();
      loggy().warning("error updating preference[" + key_.toStdString() + "]: " + error, error);
      co_return false;
    }
  }

  // Returns false so a rejected write can co_return its result directly.
  bool invalid(const T& value) const {
    loggy().warning("invalid value [" + PreferenceType<T>::text(value) + "] for preference [" + key_.toStdString() +
                    "](" + PreferenceType<T>::name() + ")");
    return false;
  }

  std::shared_ptr<PreferenceStore> store_;
  QString key_;
  T defaultValue_;
  MapFrom mapFrom_;
  MapTo mapTo_;
  Validator validator_;
};

// The change signal of every PreferencesNotifier (templates cannot declare signals).
class PreferencesNotifierBase : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void stateChanged();
};

template <typename T, typename P = T>
class PreferencesNotifier : public PreferencesNotifierBase,
                            public std::enable_shared_from_this<PreferencesNotifier<T, P>> {
 public:
  using Entry = PreferencesEntry<T, P>;

  struct Options {
    // Runs when the provider builds the notifier; if it returns none, the static default is kept.
    std::function<std::optional<T>(StateContainer&)> defaultValueFunction = nullptr;
    typename Entry::MapFrom mapFrom = nullptr;
    typename Entry::MapTo mapTo = nullptr;
    typename Entry::Validator validator = nullptr;
  };

  // A provider named after the key; the notifier is built on first read from the store of
  // sharedPreferencesProvider, and its first state is the entry's read().
  static ProviderKey<PreferencesNotifier> create(QString key, T defaultValue, Options options = {}) {
    ProviderKey<PreferencesNotifier> provider;
    provider.name = key.toStdString();
    // The lambda captures key, default and options by value because it runs later, when the
    // provider is first read.
    provider.create = [key, defaultValue, options](StateContainer& c) {
      T initialDefault = defaultValue;
      if (options.defaultValueFunction) {
        // The computed default is taken once, when the notifier is built; later changes to what it
        // reads are not seen.
        if (std::optional<T> computed = options.defaultValueFunction(c)) initialDefault = std::move(*computed);
      }
      return std::make_shared<PreferencesNotifier>(Entry(c.read(sharedPreferencesProvider), key, initialDefault,
                                                         options.mapFrom, options.mapTo, options.validator));
    };
    // Describes the notifier by its current state, using the PreferenceType text.
    provider.describe = [](const PreferencesNotifier& n) { return PreferenceType<T>::text(n.state()); };
    return provider;
  }

  // entry_ is declared before state_, so it is built first and state_ can read through it.
  // Swapping the two field declarations would read from an unbuilt entry.
  explicit PreferencesNotifier(Entry entry) : entry_(std::move(entry)), state_(entry_.read()) {}

  const T& state() const { return state_; }
  const Entry& entry() const { return entry_; }

  // The state becomes `value` only when the write succeeded; yields whether it did.
  QCoro::Task<bool> update(T value) {
    // Keeps the notifier alive across the suspension. This needs the notifier to be owned by a
    // shared_ptr, which create's make_shared provides.
    auto self = this->shared_from_this();
    const bool written = co_await self->entry_.write(value);
    // A failed write leaves the state as it was, so state() always matches the last successful
    // write or read.
    if (written) self->setState(std::move(value));
    co_return written;
  }

  // Removes the key; the state is read again (the default).
  QCoro::Task<void> reset() {
    auto self = this->shared_from_this();
    co_await self->entry_.remove();
    // Reads again even if the remove failed (remove only logs), so the state reflects whatever the
    // store now holds.
    self->setState(self->entry_.read());
  }

 private:
  void setState(T value) {
    // Equal values emit nothing, which means T must support ==.
    if (value == state_) return;
    state_ = std::move(value);
    Q_EMIT stateChanged();
  }

  Entry entry_;
  T state_;
};

}  // namespace vexmora
