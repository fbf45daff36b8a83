// Randomness from the operating system.
#pragma once

#include <string>

#include "core/base/error.h"

namespace kestiva {

// n bytes from the kernel's CSPRNG, or the kernel's refusal.
Result<std::string> TryRandomBytes(size_t n);
// Lower-case hex of n random bytes, or the kernel's refusal; for callers
// that have a fallback of their own.
Result<std::string> TryRandomHex(size_t n);

// n bytes from the kernel's CSPRNG; aborts if the kernel refuses, since no
// caller can continue safely without randomness.
std::string RandomBytes(size_t n);
// Lower-case hex of n random bytes.
std::string RandomHex(size_t n);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUID();

}  // namespace kestiva
