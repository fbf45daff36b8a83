// Helpers of the Sent notices and change subscriptions.
#pragma once

#include <string>

#include "core/base/clock.h"

namespace kestiva::mailprovider::graph {

// "String {<our property-set GUID>} Name ": 51 characters, the id of a
// marker property without the marker's name.
const std::string& NoticePropPrefix();
// t kept between now + 5 minutes and now + 4,229 minutes.
TimePoint clampExpiry(TimePoint t, TimePoint now);

}  // namespace kestiva::mailprovider::graph
