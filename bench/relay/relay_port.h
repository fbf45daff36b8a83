// The port a relay started by a bench listens on, read from its log.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace kestiva::bench {

// The relay logs " on port N" once it listens; 0 when it has not within
// about five seconds.
inline uint16_t RelayPortFromLog(const std::string& log) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    size_t at = text.find(" on port ");
    if (at != std::string::npos) return static_cast<uint16_t>(std::atoi(text.c_str() + at + 9));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace kestiva::bench
