// This process's resident memory as /proc reports it, for the benchmarks
// that bound a peak.
#pragma once

#include <fstream>
#include <string>

namespace kestiva::bench {

// A field of /proc/self/status ("VmHWM:", "VmRSS:") in bytes; -1 when absent.
inline long long ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size())) * 1024;
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
inline void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kestiva::bench
