#pragma once
#include "core/async/signal_wait.h"

namespace vexmora::local_proxy {
using vexmora::SignalWait;
using vexmora::waitForSignal;
}  // namespace vexmora::local_proxy
