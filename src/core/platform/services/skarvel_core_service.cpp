/*
 * Answers each core call at once with success and an empty result.
 */
#include "core/platform/services/skarvel_core_service.h"

namespace vexmora {

QCoro::Task<CoreResult<std::monostate>> SkarvelCoreService::changeOptions(std::string) {
  co_return CoreResult<std::monostate>{};
}

QCoro::Task<CoreResult<std::string>> SkarvelCoreService::generateFullConfigByPath(std::string) {
  // No failure text, so isRight() holds, with "{}" as the configuration.
  co_return CoreResult<std::string>{std::nullopt, "{}"};
}

const ProviderKey<SkarvelCoreService> skarvelCoreServiceProvider{
    "skarvelCoreServiceProvider", [](StateContainer&) { return std::make_shared<SkarvelCoreService>(); }};

}  // namespace vexmora
