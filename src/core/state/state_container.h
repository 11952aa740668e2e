#pragma once
// StateContainer: the process-wide home of long-lived objects ("providers").
//
//   inline const ProviderKey<Foo> fooProvider{"fooProvider", [](StateContainer& c) {
//       return std::make_shared<Foo>(c.read(barProvider)); }};
//   auto foo = container.read(fooProvider);        // created on first read, then shared
//   container.set(counterProvider, newValue);      // replace a value, observers see the update
//   StateContainer test({override(fooProvider, [](auto&) { return fakeFoo; })});
//
// A child scope (the UI's) delegates every provider it does not override to its parent, so
// objects built during start-up are shared with the UI. Observers of any scope see the events
// of the providers created through it or its ancestors. Auto-dispose entries are dropped with
// dispose() by the screen that used them; keep-alive entries live as long as their container.
// Reactive values are QObjects with change signals; watching means connecting to them.
#include <QObject>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexmora {

class StateContainer;

class StateObserver {
 public:
  virtual ~StateObserver() = default;
  // Values are absent for secret providers.
  virtual void didAddProvider(const std::string& name, const std::optional<std::string>& value) = 0;
  virtual void didUpdateProvider(const std::string& name, const std::optional<std::string>& previous,
                                 const std::optional<std::string>& next) = 0;
  virtual void didDisposeProvider(const std::string& name) = 0;
};

template <typename T>
struct ProviderKey {
  std::string name;
  std::function<std::shared_ptr<T>(StateContainer&)> create;
  bool autoDispose = false;
  // How the observer prints the value. Providers of keychain-backed texts set `secret`:
  // their observer lines end after the name, so no key ever reaches a log.
  std::function<std::string(const T&)> describe = nullptr;
  bool secret = false;
};

struct ProviderOverride {
  std::string name;
  std::function<std::shared_ptr<void>(StateContainer&)> create;
};

template <typename T>
ProviderOverride overrideProvider(const ProviderKey<T>& key, std::function<std::shared_ptr<T>(StateContainer&)> create) {
  return ProviderOverride{key.name, [create](StateContainer& c) { return std::static_pointer_cast<void>(create(c)); }};
}

template <typename T>
ProviderOverride overrideWithValue(const ProviderKey<T>& key, std::shared_ptr<T> value) {
  return ProviderOverride{key.name, [value](StateContainer&) { return std::static_pointer_cast<void>(value); }};
}

class StateContainerSignals : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void providerUpdated(const QString& name);
};

class StateContainer {
 public:
  explicit StateContainer(std::vector<ProviderOverride> overrides = {}, StateContainer* parent = nullptr,
                          std::vector<std::shared_ptr<StateObserver>> observers = {});
  ~StateContainer();
  StateContainer(const StateContainer&) = delete;
  StateContainer& operator=(const StateContainer&) = delete;

  template <typename T>
  std::shared_ptr<T> read(const ProviderKey<T>& key) {
    StateContainer* owner = ownerFor(key.name);
    return owner->readHere(key);
  }

  template <typename T>
  bool exists(const ProviderKey<T>& key) const {
    const StateContainer* owner = const_cast<StateContainer*>(this)->ownerFor(key.name);
    std::lock_guard lock(owner->mutex_);
    return owner->entries_.count(key.name) > 0;
  }

  // Replaces the value (StateProvider-style) and tells observers.
  template <typename T>
  void set(const ProviderKey<T>& key, std::shared_ptr<T> value) {
    StateContainer* owner = ownerFor(key.name);
    std::shared_ptr<T> previous;
    {
      std::lock_guard lock(owner->mutex_);
      auto it = owner->entries_.find(key.name);
      if (it != owner->entries_.end()) previous = std::static_pointer_cast<T>(it->second.value);
      owner->entries_[key.name] = Entry{std::static_pointer_cast<void>(value), key.autoDispose};
    }
    if (key.secret)
      owner->notifyUpdate(key.name, std::nullopt, std::nullopt);
    else
      owner->notifyUpdate(key.name, previous ? describe(key, *previous) : std::string("null"),
                          value ? describe(key, *value) : std::string("null"));
  }

  template <typename T>
  void dispose(const ProviderKey<T>& key) {
    disposeByName(ownerFor(key.name), key.name);
  }

  // Drops every auto-dispose entry (a screen going away).
  void disposeAutoDisposeEntries();

  StateContainer* parent() const { return parent_; }
  StateContainerSignals* notifier() { return &signals_; }

 private:
  struct Entry {
    std::shared_ptr<void> value;
    bool autoDispose = false;
  };

  StateContainer* ownerFor(const std::string& name);

  template <typename T>
  static std::string describe(const ProviderKey<T>& key, const T& value) {
    return key.describe ? key.describe(value) : "Instance of '" + key.name + "'";
  }

  template <typename T>
  std::shared_ptr<T> readHere(const ProviderKey<T>& key) {
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key.name);
      if (it != entries_.end()) return std::static_pointer_cast<T>(it->second.value);
    }
    std::shared_ptr<T> value;
    auto ov = overrides_.find(key.name);
    if (ov != overrides_.end()) {
      value = std::static_pointer_cast<T>(ov->second(*this));
    } else {
      if (!key.create) throw std::logic_error("no creator for provider " + key.name);
      value = key.create(*this);
    }
    {
      std::lock_guard lock(mutex_);
      auto [it, inserted] = entries_.emplace(key.name, Entry{std::static_pointer_cast<void>(value), key.autoDispose});
      if (!inserted) return std::static_pointer_cast<T>(it->second.value);  // created meanwhile by a nested read
    }
    if (key.secret)
      notifyAdd(key.name, std::nullopt);
    else
      notifyAdd(key.name, value ? describe(key, *value) : std::string("null"));
    return value;
  }

  void notifyAdd(const std::string& name, const std::optional<std::string>& value);
  void notifyUpdate(const std::string& name, const std::optional<std::string>& previous,
                    const std::optional<std::string>& next);
  void disposeByName(StateContainer* owner, const std::string& name);
  void collectObservers(std::vector<std::shared_ptr<StateObserver>>& out) const;

  StateContainer* parent_;
  std::map<std::string, std::function<std::shared_ptr<void>(StateContainer&)>> overrides_;
  std::vector<std::shared_ptr<StateObserver>> observers_;
  std::vector<StateContainer*> children_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, Entry> entries_;
  StateContainerSignals signals_;
};

}  // namespace vexmora
