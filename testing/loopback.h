// Small socket helpers for starting peers on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::testing {

// n distinct ports that were free on 127.0.0.1 a moment ago. Another
// process may take one before our peer binds it, so starters retry on
// "address in use".
Result<std::vector<uint16_t>> PickFreePorts(size_t n);

// Whether 127.0.0.1:port accepts a TCP connection now.
bool CanConnect(uint16_t port);

// Connects to 127.0.0.1:port and reads the first line the peer sends
// (without its line end), giving up after `limit`.
Result<std::string> ReadFirstLine(uint16_t port, std::chrono::milliseconds limit);

}  // namespace kestiva::testing
