#pragma once
// Runs a coroutine to completion on the test's event loop.
#include <QCoro/QCoroTask>

namespace vexmora::test {
template <typename T>
T run(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
inline void run(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }
}  // namespace vexmora::test
