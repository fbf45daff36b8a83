// A VFS over the system's default one that hands a transaction's appends to
// the write-ahead log to the kernel in one write instead of two per page.
//
// SQLite writes each frame of a commit as a 24-byte header and then the
// page, one pwrite each: a 500-message chunk into a large mailbox is some
// 1,500 frames, 3,000 system calls and most of its commit time. Here the
// frames a connection appends one after another are gathered in memory and
// written out together when the commit frame's page arrives, which is
// before SQLite publishes the commit to other connections, so no reader
// can look for a frame that is not in the file yet. Anything else done to
// the log file (a read, a sync, a truncation, a write elsewhere, its size)
// writes out what is gathered first, so the file's contents seen through
// every call are the same as without the VFS. Gathered frames that never
// reach a commit belong to a transaction that is not committed: a crash
// that loses them loses nothing that SQLite would have kept.
#pragma once

namespace kestiva::db {

// The name to open a connection with (sqlite3_open_v2's last argument); the
// VFS is registered on first use, not as the default. Null when it could not
// be registered, and then connections open on the default VFS as before.
const char* LogWritesVFS();

}  // namespace kestiva::db
