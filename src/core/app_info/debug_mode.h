#pragma once
#include "core/state/state_container.h"

namespace vexmora {

class DebugModeNotifier;

// "debug_mode", defaulting to on exactly in the dev environment.
extern const ProviderKey<DebugModeNotifier> debugModeNotifierProvider;

}  // namespace vexmora
