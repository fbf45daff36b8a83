// Small socket helpers for starting peers on loopback: 127.0.0.1 unless a
// caller names another of the 127/8 addresses (the stand-ins for internet
// servers listen on 127.0.0.2 and 127.0.0.3).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::testing {

// n distinct ports that were free on `host` a moment ago. Another process
// may take one before our peer binds it, so starters retry on "address in
// use".
Result<std::vector<uint16_t>> PickFreePorts(size_t n, const std::string& host = "127.0.0.1");

// A listening socket on a free port of `host` (its port in *port), for a
// test's own small peer; the caller closes it.
Result<int> ListenOnLoopback(uint16_t* port, int backlog = 16, const std::string& host = "127.0.0.1");

// Whether host:port accepts a TCP connection now.
bool CanConnect(uint16_t port, const std::string& host = "127.0.0.1");

// Connects to host:port and reads the first line the peer sends (without
// its line end), giving up after `limit`.
Result<std::string> ReadFirstLine(uint16_t port, std::chrono::milliseconds limit,
                                  const std::string& host = "127.0.0.1");

}  // namespace kestiva::testing
