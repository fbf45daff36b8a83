// Helpers shared by the files of tab choice; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "core/base/text.h"

namespace kestiva::services::tabs::internal {

// Senders, decisions and domains compare trimmed and lower-cased.
inline std::string Norm(std::string_view s) { return ToLowerASCII(TrimUnicodeSpace(s)); }
inline std::string Lower(std::string_view s) { return ToLowerASCII(s); }

}  // namespace kestiva::services::tabs::internal
