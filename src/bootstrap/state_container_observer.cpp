/*
 * Formats provider add, update and dispose events as single lines and writes them to the
 * vexmora.providers debug category.
 */
#include "bootstrap/state_container_observer.h"

namespace vexmora::bootstrap {

// The QtWarningMsg threshold leaves these debug lines off by default.
Q_LOGGING_CATEGORY(lcProviders, "vexmora.providers", QtWarningMsg)

std::string StateContainerObserver::addLine(const std::string& name, const std::optional<std::string>& value) {
  // A name x with no value gives "didAddProvider : x", and with value v gives "didAddProvider : x
  // : v".
  if (!value) return "didAddProvider : " + name;
  return "didAddProvider : " + name + " : " + *value;
}

std::string StateContainerObserver::updateLine(const std::string& name, const std::optional<std::string>& previous,
                                               const std::optional<std::string>& next) {
  // The arrow form needs both values, as in "didUpdateProvider : x : 1 -> 2"; with either missing,
  // only the name is written.
  if (!previous || !next) return "didUpdateProvider : " + name;
  return "didUpdateProvider : " + name + " : " + *previous + " -> " + *next;
}

std::string StateContainerObserver::disposeLine(const std::string& name) { return "didDisposeProvider : " + name; }

void StateContainerObserver::didAddProvider(const std::string& name, const std::optional<std::string>& value) {
  qCDebug(lcProviders).noquote() << QString::fromStdString(addLine(name, value));
}

void StateContainerObserver::didUpdateProvider(const std::string& name, const std::optional<std::string>& previous,
                                               const std::optional<std::string>& next) {
  qCDebug(lcProviders).noquote() << QString::fromStdString(updateLine(name, previous, next));
}

void StateContainerObserver::didDisposeProvider(const std::string& name) {
  qCDebug(lcProviders).noquote() << QString::fromStdString(disposeLine(name));
}

}  // namespace vexmora::bootstrap
