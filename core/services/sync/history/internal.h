// Helpers shared by the files of the history package; not for other folders.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/context.h"
#include "core/services/sync/history/history.h"

namespace kestiva::services::sync::history::internal {

inline long long ll(int64_t v) { return static_cast<long long>(v); }
inline std::string typeOf(const db::Folder& f) { return f.FolderType.value_or(""); }

// The deferral a first sync carries in its context.
Context WithDeferral(const Context& ctx, seedCompletionDeferral* deferral);
seedCompletionDeferral* DeferralOf(const Context& ctx);

}  // namespace kestiva::services::sync::history::internal
