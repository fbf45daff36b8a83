// The JSON forms of a reference and a summary, as they are stored and as
// they travel between the hub and the desktops inside other records.
#pragma once

#include <optional>

#include "core/base/json.h"
#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::imageprivacy {

// {"key","url","kind","tracker"?,"service"?,"reason"?,"sources"}: tracker,
// service and reason are left out when false or empty; sources is always
// there.
Json ToJSON(const Ref& r);
// {"trackers","services","images","v"}: services is [] when empty.
Json ToJSON(const Summary& s);

// Missing members read as their zero value; a member of the wrong type, or
// a value that is not an object, gives none.
std::optional<Ref> RefFromJSON(const Json& j);
std::optional<Summary> SummaryFromJSON(const Json& j);

}  // namespace kestiva::imageprivacy
