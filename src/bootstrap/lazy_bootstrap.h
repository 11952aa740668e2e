#pragma once
#include <QCoro/QCoroTask>

#include <memory>

#include "bootstrap/startup_services.h"
#include "core/state/state_container.h"

namespace vexmora::bootstrap {

struct BootstrapResult {
  std::unique_ptr<StateContainer> root;
  std::unique_ptr<StateContainer> uiScope;
  long long elapsedMs = 0;
};

// The ordered start-up sequence. A failure of any step but the two safe ones propagates:
// the UI is never started.
QCoro::Task<BootstrapResult> lazyBootstrap(StartupServices& services);

// Budgets of the two steps that may fail without stopping start-up.
inline constexpr int kLocalProxyServerBudgetMs = 2000;
inline constexpr int kSystemTrayBudgetMs = 1000;

}  // namespace vexmora::bootstrap
