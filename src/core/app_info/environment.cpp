/*
 * Names the two environments and declares their provider, which has no usable default and must be
 * overridden.
 */
#include "core/app_info/environment.h"

#include <stdexcept>

namespace vexmora {

// Any value other than dev is named "prod".
std::string environmentName(Environment environment) { return environment == Environment::dev ? "dev" : "prod"; }

std::string environmentToString(Environment environment) { return "Environment." + environmentName(environment); }

const ProviderKey<Environment> environmentProvider{
    "environmentProvider",
    [](StateContainer&) -> std::shared_ptr<Environment> { throw std::logic_error("override environmentProvider"); },
    false, [](const Environment& e) { return environmentToString(e); }};

}  // namespace vexmora
