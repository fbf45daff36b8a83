/*
 * Reads the UI loop's settings through a lookup function and counts the threads of the process.
 * Numeric variables pass through WholeNumber, whose empty result leaves the default in place, so a
 * bad value never reaches a setting.
 */
#include "desktop/internal/uiloop/settings.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/base/debug.h"
#include "core/base/text.h"

namespace kestiva::uiloop {

namespace {

// Empty when the variable is unset, blank, out of range or followed by other text: for "1.5"
// parsing stops at the point, short of the end, and the value is refused.
std::optional<long long> WholeNumber(const GetEnv& env, const char* name) {
  const char* raw = env(name);
  if (!raw) return std::nullopt;
  std::string_view v = TrimSpace(raw);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative number that would
// turn the limit off.
int ClampInt(long long n) {
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int>(n);
}

}  // namespace

GetEnv ProcessEnv() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

EmitterSettings EmitterSettingsFromEnv(const GetEnv& env) {
  EmitterSettings s;
  if (auto n = WholeNumber(env, "KESTIVA_EMIT_HARD_CEILING")) s.hard_ceiling = ClampInt(*n);
  if (auto n = WholeNumber(env, "KESTIVA_EMIT_BREAKER_TASKS")) s.breaker_tasks = ClampInt(*n);
  if (auto n = WholeNumber(env, "KESTIVA_EMIT_STALL_MS")) s.stall = std::chrono::milliseconds(*n);
  // Tested before the cast, since -5 as size_t would be an enormous capacity.
  if (auto n = WholeNumber(env, "KESTIVA_EMIT_QUEUE"); n && *n > 0) s.queue = static_cast<size_t>(*n);
  s.debug = DebugSwitchFromEnv(env);
  return s;
}

Duration MainThreadTimeoutFromEnv(const GetEnv& env) {
  if (auto n = WholeNumber(env, "KESTIVA_MAIN_THREAD_TIMEOUT_MS")) return std::chrono::milliseconds(*n);
  return std::chrono::seconds(20);
}

bool DebugSwitchFromEnv(const GetEnv& env) { return ParseDebugSwitch(env("KESTIVA_DEBUG")); }

int LiveTaskCount() {
  // Field 20 of /proc/self/stat is the thread count; the command name in
  // field 2 may hold blanks and parentheses, so count from its closing one.
  int n = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "r")) {
    char buf[1024];
    size_t len = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[len] = 0;
    if (const char* p = std::strrchr(buf, ')')) {
      // p starts on the parenthesis that closes field 2. Eighteen blanks later field is 20 and p
      // is just past the last blank, on the first digit of the count.
      int field = 2;
      for (; *p && field < 20; ++p) {
        if (*p == ' ') ++field;
      }
      n = std::atoi(p);
    }
  }
  // Also covers a stat file that cannot be opened or parsed, where n is still 0.
  return n < 1 ? 1 : n;
}

}  // namespace kestiva::uiloop
