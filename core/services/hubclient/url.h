// What the request routines need to know of a hub's address: its
// authority, and whether it names this computer (the only hub reached
// without the sealed channel).
#pragma once

#include <string>
#include <string_view>

namespace kestiva::services::hubclient {

// The authority of a URL ("" when there is none), without user
// information; `userinfo` tells whether the URL carried some.
std::string URLAuthority(std::string_view url, bool* userinfo);

// A URL or host on this computer's loopback: "localhost", 127.0.0.0/8 or
// ::1. A URL with user information is not.
bool IsLoopbackURL(std::string_view url_or_host);

}  // namespace kestiva::services::hubclient
