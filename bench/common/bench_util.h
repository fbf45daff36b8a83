// Small helpers the database benchmarks share: where a generated database
// is kept between runs, the time stamps of generated mail, and stopping at
// the first failure while generating.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/base/error.h"

namespace kestiva::bench {

// $KESTIVA_BENCH_DIR, else /tmp/kestiva-bench-<name>; created when missing.
// Generation is slow, so a benchmark reuses what an earlier run left there.
inline std::string BenchDir(const std::string& name) {
  const char* env = std::getenv("KESTIVA_BENCH_DIR");
  std::string dir = env && *env ? env : "/tmp/kestiva-bench-" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// RFC 3339 UTC text of 2023-01-01T00:00:00Z plus the given minutes.
inline std::string StampMinutes(int64_t minutes) {
  time_t t = 1672531200 + minutes * 60;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A half-generated database would measure nothing: stop the program.
inline void Check(const Error& e, const char* what = "generate") {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
    std::abort();
  }
}

}  // namespace kestiva::bench
