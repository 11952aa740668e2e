#pragma once
// The legacy proxy core of the profile code. There is no core in this app: every call
// succeeds at once with an empty result.
#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <variant>

#include "core/state/state_container.h"

namespace vexmora {

// Either a failure text or a value, as the older features return their results.
template <typename T>
struct CoreResult {
  std::optional<std::string> failure;
  T value{};
  bool isRight() const { return !failure; }
};

class SkarvelCoreService {
 public:
  // Accepts any options.
  QCoro::Task<CoreResult<std::monostate>> changeOptions(std::string options);
  // The full configuration of a profile file: always "{}".
  QCoro::Task<CoreResult<std::string>> generateFullConfigByPath(std::string path);
};

extern const ProviderKey<SkarvelCoreService> skarvelCoreServiceProvider;

}  // namespace vexmora
