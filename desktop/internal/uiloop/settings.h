// Values the UI loop reads once from the environment, and the live-task
// count that its load-shedding and stall reports are measured by.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/base/clock.h"

namespace kestiva::uiloop {

// Looks up an environment variable; nullptr when unset. Tests pass a table.
using GetEnv = std::function<const char*(const char* name)>;
GetEnv ProcessEnv();

struct EmitterSettings {
  // While the process has more live tasks than this, every emit is dropped;
  // 0 or less turns the ceiling off.
  int hard_ceiling = 600;
  // More live tasks than this counts as the page being behind; 0 or less
  // turns this test off.
  int breaker_tasks = 175;
  // A delivery running this long counts as the page being behind; 0 or less
  // turns this test off.
  Duration stall = std::chrono::milliseconds(250);
  // Capacity of the dispatch queue.
  size_t queue = 1024;
  // The flood log (and the memory sampler).
  bool debug = false;
};

// KESTIVA_EMIT_HARD_CEILING, KESTIVA_EMIT_BREAKER_TASKS, KESTIVA_EMIT_STALL_MS,
// KESTIVA_EMIT_QUEUE and KESTIVA_DEBUG. A value that is not a whole number
// keeps the default; the queue takes only values above 0.
EmitterSettings EmitterSettingsFromEnv(const GetEnv& env = ProcessEnv());

// KESTIVA_MAIN_THREAD_TIMEOUT_MS: 20 s when unset or not a whole number;
// 0 or less means every main-thread wait is unbounded.
Duration MainThreadTimeoutFromEnv(const GetEnv& env = ProcessEnv());

// KESTIVA_DEBUG: off when unset, empty, or "0", "no", "off", "false"
// (trimmed, any case); on for anything else.
bool DebugSwitchFromEnv(const GetEnv& env = ProcessEnv());

// Number of threads of this process, at least 1. Every task parked on the
// main thread is one of them, so this is the measure of a pile-up.
int LiveTaskCount();
using LiveTaskCounter = std::function<int()>;

}  // namespace kestiva::uiloop
