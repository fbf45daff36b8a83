// How the emitter combines held-back payloads of one event name.
// Internal to the package (and its tests): it includes the JSON header.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace kestiva::uiloop {

using Payloads = std::vector<Json>;
// Reports one dropped emit (name, reason).
using DropRecorder = std::function<void(const std::string& name, const std::string& reason)>;

// The old values followed by the new; past 128 values only the newest 128
// are kept and one "merge-cap" drop is recorded.
Payloads MergeAppendPayloads(const std::string& name, const Payloads& old_values, const Payloads& new_values,
                             const DropRecorder& drop);

// Merges cached-view invalidations {"views": [{"key", "version"}]}: each key
// once, in order of first appearance, with its largest version. When either
// side is not of that shape, or no key results, the new values win.
Payloads MergeViewInvalidated(const Payloads& old_values, const Payloads& new_values);

// The merge of a coalesced name: its entry of the merge table, or the new
// values alone for names without one.
Payloads MergeCoalescable(const std::string& name, const Payloads& old_values, const Payloads& new_values,
                          const DropRecorder& drop);

}  // namespace kestiva::uiloop
