/*
 * The debug mode setting defaults to on only when the environment provider reads dev.
 */
#include "core/app_info/debug_mode.h"

#include "core/app_info/environment.h"
#include "core/preferences/preferences.h"

namespace vexmora {

const ProviderKey<DebugModeNotifier> debugModeNotifierProvider =
    makeDebugModeNotifierProvider([](StateContainer& c) { return *c.read(environmentProvider) == Environment::dev; });

}  // namespace vexmora
