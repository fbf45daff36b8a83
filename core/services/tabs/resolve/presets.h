// The library of ready-made tabs: one per well-known outside service whose
// notification mail people like to keep apart, and one for newsletters.
// Activating a preset stores it as a tab row of its own; later changes of
// the library do not reach stored rows.
#pragma once

#include <vector>

#include "core/db/tabs/tabs.h"

namespace kestiva::services::tabs {

// Fresh records on every call, in the library's fixed order.
std::vector<db::SplitInbox> PresetLibrary();

}  // namespace kestiva::services::tabs
