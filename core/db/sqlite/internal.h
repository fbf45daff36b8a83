// The engine's own declarations: constants and types shared by its .cc files
// and its tests, not part of the engine's interface. Nothing outside
// core/db/sqlite includes this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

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

// ---- Write generation (write_priority.cc).
//
// The write generation (Database::WriteGeneration) changes whenever the file
// may have changed: a commit callback on every connection counts commits in
// a counter shared by every handle and connection on the same open string,
// and Exec counts its own calls. Read caches put it into their keys.

// The per-file counters, created on first use and kept for the process.
std::shared_ptr<std::atomic<uint64_t>> commitGenFor(const std::string& dsn);
std::shared_ptr<std::atomic<int32_t>> commitSuppressFor(const std::string& dsn);

// Registers the commit callback of `dsn`'s counters on a new connection.
// Every connection the pools open passes through here; the connection must
// keep the returned holder until it is closed (Conn::Attach).
std::shared_ptr<void> installCommitHook(sqlite3* conn, const std::string& dsn);

// ---- Open (database.cc).

// The open string for a database path: a "file://" URI with the nine
// "_pragma" parameters. Stable for a given path (it keys per-file counters).
std::string buildDSN(const std::string& path);

}  // namespace kestiva::db
