/*
 * Declares a StateObserver that logs provider events through lcProviders. The static line builders
 * produce the exact text logged, and need no observer instance.
 */
#pragma once
#include <QLoggingCategory>

#include "core/state/state_container.h"

namespace vexmora::bootstrap {

// Developer-only channel: off unless QT_LOGGING_RULES="vexmora.providers.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcProviders)

class StateContainerObserver : public StateObserver {
 public:
  void didAddProvider(const std::string& name, const std::optional<std::string>& value) override;
  void didUpdateProvider(const std::string& name, const std::optional<std::string>& previous,
                         const std::optional<std::string>& next) override;
  void didDisposeProvider(const std::string& name) override;

  // Pure string builders, also used by the overrides above.
  static std::string addLine(const std::string& name, const std::optional<std::string>& value);
  static std::string updateLine(const std::string& name, const std::optional<std::string>& previous,
                                const std::optional<std::string>& next);
  static std::string disposeLine(const std::string& name);
};

}  // namespace vexmora::bootstrap
