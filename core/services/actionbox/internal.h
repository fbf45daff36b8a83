// Small text steps the action box's files share.
#pragma once

#include <string>
#include <string_view>

#include "core/base/text.h"

namespace kestiva::services::actionbox {

inline std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace kestiva::services::actionbox
