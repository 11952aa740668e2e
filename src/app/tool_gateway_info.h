#pragma once
#include "core/state/state_container.h"

namespace vexmora::app {

// Gives the tool engine the gateway's port and registered service keys, so local writes
// register their key and detection recognises the tools bound to this device.
void installToolGatewayInfo(StateContainer& container);

}  // namespace vexmora::app
