// Random ids and the time text of the task and action records.
#pragma once

#include <string>

#include "core/base/clock.h"

namespace kestiva::tasks {

// Lower-case hex of n bytes from the kernel's random source; empty when the
// source fails.
std::string RandomHexOrEmpty(size_t n);

// RFC 3339 in local time with the UTC offset and the fraction of a second to
// nanoseconds, trailing zeros dropped ("2026-03-01T09:15:02.5+01:00").
std::string FormatLocalRFC3339Nano(TimePoint t);

int64_t UnixNanos(TimePoint t);

}  // namespace kestiva::tasks
