// Which calendar abilities an OAuth grant carries, read from the scope text
// the provider's token endpoint returned: Google's full scope identifiers,
// and Microsoft Graph's permissions by their last path segment.
#pragma once

#include <string_view>
#include <vector>

namespace kestiva::oauth {

// Google's API address, the prefix of Google's scope identifiers.
inline constexpr std::string_view kGoogleAPIAddress = "https://www.googleapis.com";

// Whether a granted scope (space-separated, any case) is one of the full
// scopes, or, outside Google's address, ends in one of the names.
bool grantHas(std::string_view granted, const std::vector<std::string_view>& full,
              const std::vector<std::string_view>& names);
bool HasCalendarWriteScope(std::string_view granted);
bool HasCalendarFreeBusyScope(std::string_view granted);

}  // namespace kestiva::oauth
