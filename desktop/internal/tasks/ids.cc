/*
 * Thin wrappers over the base library that give the task and action code its ids and times.
 */
#include "desktop/internal/tasks/ids.h"

#include "core/base/random.h"
#include "core/base/text.h"

#include <cstdio>
#include <ctime>

namespace kestiva::tasks {

// Here n counts bytes, so the text has 2n digits.
std::string RandomHexOrEmpty(size_t n) {
  auto hex = TryRandomHex(n);
  return hex ? *hex : std::string();
}

int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string FormatLocalRFC3339Nano(TimePoint t) { return FormatLocalRFC3339(t, true); }

}  // namespace kestiva::tasks
