// Foreground write priority and the write generation.
//
// Every write of a file goes through one write connection, so a long
// background write would make a user's click wait behind it. User-facing
// writes bracket themselves (BeginForegroundWrite/EndForegroundWrite, or
// WriteTx with WritePriority::kForeground); background writers call
// YieldToForegroundWrites between chunks, outside any transaction, and size
// their chunks with AdaptiveChunkSize.
//
// The write generation (Database::WriteGeneration) changes whenever the file
// may have changed: a commit callback on every connection counts commits in
// a counter shared by every handle and connection on the same open string,
// and Exec counts its own calls. Read caches put it into their keys.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace kestiva::db {

// The per-file counters, created on first use and kept for the process.
std::shared_ptr<std::atomic<uint64_t>> commitGenFor(const std::string& dsn);
std::shared_ptr<std::atomic<int32_t>> commitSuppressFor(const std::string& dsn);

// Registers the commit callback of `dsn`'s counters on a new connection.
// Every connection the pools open passes through here; the connection must
// keep the returned holder until it is closed (Conn::Attach).
std::shared_ptr<void> installCommitHook(sqlite3* conn, const std::string& dsn);

}  // namespace kestiva::db
