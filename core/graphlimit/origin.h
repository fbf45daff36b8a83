// Where a Microsoft Graph link points: the mail provider and the calendar
// client send their token only to links of the service root's origin.
#pragma once

#include <string>
#include <string_view>

namespace kestiva::graphlimit {

// scheme://host[:port] of an absolute URL, lower-cased; "" otherwise.
std::string OriginOf(std::string_view url);

}  // namespace kestiva::graphlimit
