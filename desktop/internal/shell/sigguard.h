// Keeps the alternate-signal-stack flag on the fault and user signal
// handlers that the web engine installs without it: a fault on a thread's
// exhausted stack must still reach its handler.
#pragma once

#include <thread>

#include "core/base/context.h"

namespace kestiva::shell {

// For SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGUSR1, SIGUSR2: re-installs
// each real handler that lacks SA_ONSTACK with that flag added and nothing
// else changed. Returns how many it changed.
int ensure_onstack();

// Runs ensure_onstack every 200 ms for the first 30 s (while the web engine
// starts and installs its handlers), then every 5 s, until ctx ends. The
// returned thread is joined when it goes out of scope, so cancel ctx first.
std::jthread StartWebKitSignalGuard(const Context& ctx);

}  // namespace kestiva::shell
