// The debug switch behind DebugEnabled (log.h): KESTIVA_DEBUG, trimmed and
// lower-cased, is off for "", "0", "no", "off" and "false" and on for
// anything else. It is read once, on first use, and holds for the life of
// the process.
#pragma once

#include <optional>

namespace kestiva {

bool ParseDebugSwitch(const char* raw);

// Replaces the process's answer (nullopt: back to the environment's) so a
// test can look at debug-only output.
void SetDebugEnabledForTesting(std::optional<bool> on);

}  // namespace kestiva
