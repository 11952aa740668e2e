#pragma once
// Taken by the chat around one streaming run; desktops keep running in the background, so
// both ends complete at once.
#include <QCoro/QCoroTask>

namespace vexmora {

class IosStreamingBackgroundLease {
 public:
  QCoro::Task<void> begin() { co_return; }
  QCoro::Task<void> end() { co_return; }
};

}  // namespace vexmora
