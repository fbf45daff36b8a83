// The engine's own declarations: constants and types shared by its .cc files
// and its tests, not part of the engine's interface. Nothing outside
// core/db/sqlite includes this header.
#pragma once

#include <chrono>
#include <cstddef>

namespace kestiva::db {

// ---- Errors (sqlite.cc).

// The payload that carries SQLite's extended result code on an error; read
// it with ErrorCode.
struct SqliteCode {
  int code = 0;
};

// ---- Connections (sqlite.cc).

// Statements a connection keeps prepared. The store's statement texts are
// fixed (values are bound), so a few dozen cover the hot ones; a text that
// comes back after eviction is prepared again.
inline constexpr size_t kStmtCacheSize = 64;

// ---- Foreground write priority (write_priority.cc).

// A foreground write counts as pending while active or this long after.
inline constexpr std::chrono::milliseconds kForegroundPriorityWindow{50};
inline constexpr std::chrono::milliseconds kYieldStep{2};
inline constexpr std::chrono::milliseconds kMaxYield{250};
// Below this much time since the last foreground write the user is active.
inline constexpr std::chrono::seconds kIdleThreshold{2};
inline constexpr int kSmallChunk = 100;
inline constexpr int kLargeChunk = 500;

}  // namespace kestiva::db
