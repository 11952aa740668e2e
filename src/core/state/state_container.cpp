/*
 * Implements the scope tree behind StateContainer. Each container registers itself with its
 * parent, so observers are gathered from a scope and all its descendants. A provider resolves to
 * the nearest scope that overrides it, or else to the root. Disposal removes an entry under the
 * mutex and tells observers only after the lock is released.
 */
#include "core/state/state_container.h"

#include <algorithm>

namespace vexmora {

StateContainer::StateContainer(std::vector<ProviderOverride> overrides, StateContainer* parent,
                               std::vector<std::shared_ptr<StateObserver>> observers)
    : parent_(parent), observers_(std::move(observers)) {
  // If two overrides share a name, the later one replaces the earlier.
  for (auto& ov : overrides) overrides_[ov.name] = std::move(ov.create);
  if (parent_) parent_->children_.push_back(this);
}

StateContainer::~StateContainer() {
  if (parent_) {
    auto& siblings = parent_->children_;
    // Unregisters from the parent so the parent's collectObservers no longer visits this destroyed
    // scope.
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
  // Children are detached rather than destroyed; from then on each resolves providers as a root.
  for (auto* child : children_) child->parent_ = nullptr;
}

StateContainer* StateContainer::ownerFor(const std::string& name) {
  // The nearest scope that overrides the provider owns it; otherwise the root.
  StateContainer* scope = this;
  while (scope) {
    // Example: a child that overrides nothing, under a root parent, walks up and returns the
    // parent.
    if (scope->overrides_.count(name)) return scope;
    if (!scope->parent_) return scope;
    scope = scope->parent_;
  }
  return this;
}

void StateContainer::collectObservers(std::vector<std::shared_ptr<StateObserver>>& out) const {
  out.insert(out.end(), observers_.begin(), observers_.end());
  // Depth-first order: this scope's observers come before those of its children.
  for (const auto* child : children_) child->collectObservers(out);
}

void StateContainer::notifyAdd(const std::string& name, const std::optional<std::string>& value) {
  std::vector<std::shared_ptr<StateObserver>> all;
  collectObservers(all);
  for (auto& o : all) o->didAddProvider(name, value);
}

void StateContainer::notifyUpdate(const std::string& name, const std::optional<std::string>& previous,
                                  const std::optional<std::string>& next) {
  std::vector<std::shared_ptr<StateObserver>> all;
  collectObservers(all);
  for (auto& o : all) o->didUpdateProvider(name, previous, next);
  // Besides telling observers, emits a Qt signal carrying the provider's name.
  Q_EMIT signals_.providerUpdated(QString::fromStdString(name));
}

void StateContainer::disposeByName(StateContainer* owner, const std::string& name) {
  // The removed value is held until the function returns, so its destructor runs after the lock is
  // released.
  std::shared_ptr<void> dropped;
  {
    std::lock_guard lock(owner->mutex_);
    auto it = owner->entries_.find(name);
    // A name with no entry is a no-op, and observers hear nothing.
    if (it == owner->entries_.end()) return;
    dropped = std::move(it->second.value);
    owner->entries_.erase(it);
  }
  std::vector<std::shared_ptr<StateObserver>> all;
  owner->collectObservers(all);
  for (auto& o : all) o->didDisposeProvider(name);
}

void StateContainer::disposeAutoDisposeEntries() {
  // The names are gathered first because disposeByName erases from entries_ and takes the lock
  // again.
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, entry] : entries_)
      if (entry.autoDispose) names.push_back(name);
  }
  for (const auto& name : names) disposeByName(this, name);
}

}  // namespace vexmora
