// Helpers shared by the files of this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/db/messages/ingest_lookups.h"

namespace kestiva::services::ingest {

inline long long ll(int64_t v) { return static_cast<long long>(v); }

// A sender address as sender decisions key it: trimmed, lower-cased.
inline std::string NormSender(std::string_view s) { return ToLowerASCII(TrimUnicodeSpace(s)); }

}  // namespace kestiva::services::ingest
