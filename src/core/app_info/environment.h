#pragma once
#include <string>

#include "core/state/state_container.h"

namespace vexmora {

enum class Environment { prod, dev };

std::string environmentName(Environment environment);      // "prod", "dev"
std::string environmentToString(Environment environment);  // "Environment.dev"

// The process's environment. Start-up fixes it with the container's one override; read
// without it, the provider fails with "override environmentProvider".
extern const ProviderKey<Environment> environmentProvider;

}  // namespace vexmora
