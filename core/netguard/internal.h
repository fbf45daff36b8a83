// The address guard's own helpers, for its files and tests only; other
// packages use netguard.h.
#pragma once

#include "core/base/error.h"
#include "core/netguard/netguard.h"

namespace kestiva::netguard {

// The guard's hook: refuses with `e` when the address cannot be split or
// parsed or is not public.
ConnectionHook controlWith(Error e);

}  // namespace kestiva::netguard
