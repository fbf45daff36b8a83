// See log_writes.h. Every method of the file and of the VFS is passed on to
// the default VFS; only a write-ahead log's writes are gathered.
#include "core/db/sqlite/log_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kestiva::db {

// Named inside, so that a unity build batch with other files meets none of
// these short names.
namespace log_writes_vfs {
namespace {

constexpr int kFrameHeader = 24;
// A transaction larger than this is written out in pieces of this size.
constexpr int64_t kGatherLimit = 8 << 20;
// The default VFS writes at most 128 KiB less a byte per system call (it
// masks the count) and reads a short count of zero as a full disk, so what
// is gathered goes out in pieces below that.
constexpr int64_t kWritePiece = 124 << 10;

sqlite3_vfs* g_base = nullptr;  // the default VFS, set once at registration

struct File {
  sqlite3_file base;    // must come first: SQLite sees this
  sqlite3_file* inner;  // the default VFS's file, stored right after this struct
  bool log = false;     // a write-ahead log: its appends are gathered
  char* data = nullptr;  // grown as a transaction needs, up to kGatherLimit
  int64_t cap = 0;
  int64_t len = 0;       // bytes gathered, to go at offset `start`
  int64_t start = 0;
  int64_t page_at = -1;       // where the page of the gathered frame header goes
  bool commit_frame = false;  // that header is a commit's last frame
  int64_t header_end = -1;    // just past the last frame header written, until the next write
  int64_t next_append = -1;   // where the next new frame goes; -1 = not known yet
};

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Writes out what is gathered. On an error nothing stays gathered: those
// frames belong to the transaction whose write now fails.
int Flush(File* p) {
  if (p->len == 0) return SQLITE_OK;
  int64_t len = p->len;
  p->len = 0;
  p->page_at = -1;
  p->commit_frame = false;
  int64_t done = 0;
  while (done < len) {
    int n = static_cast<int>(std::min<int64_t>(len - done, kWritePiece));
    int rc = p->inner->pMethods->xWrite(p->inner, p->data + done, n, p->start + done);
    if (rc != SQLITE_OK) {
      p->next_append = p->header_end = -1;
      return rc;
    }
    done += n;
  }
  return SQLITE_OK;
}

// False when the buffer cannot grow; the caller then writes straight through.
bool Reserve(File* p, int64_t n) {
  if (p->len + n <= p->cap) return true;
  int64_t cap = std::max<int64_t>(p->cap * 2, 256 << 10);
  while (cap < p->len + n) cap *= 2;
  cap = std::min(cap, kGatherLimit);
  if (cap < p->len + n) return false;
  auto* grown = static_cast<char*>(std::realloc(p->data, cap));
  if (!grown) return false;
  p->data = grown;
  p->cap = cap;
  return true;
}

void Gather(File* p, const void* buf, int n, int64_t off) {
  if (p->len == 0) p->start = off;
  std::memcpy(p->data + p->len, buf, n);
  p->len += n;
}

bool IsPageSize(int n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

// A frame header's second field is the database size after the commit in
// a commit's last frame and zero in every other frame.
bool IsCommitHeader(const void* buf) {
  const auto* b = static_cast<const unsigned char*>(buf);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

// Only appends are gathered: a frame header at the end of the frames this
// connection has written, and then its page. SQLite writes the two back to
// back, so a gathered header never waits for anything but its page. A
// header written anywhere else (the checksum pass over frames a spilling
// transaction rewrote, after each of which nothing else may follow before
// the commit is published) goes straight through.
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  File* p = Of(f);
  if (!p->log) return p->inner->pMethods->xWrite(p->inner, buf, n, off);
  bool follows = p->len == 0 || off == p->start + p->len;
  if (n == kFrameHeader && off == p->next_append && p->page_at < 0 && follows && Reserve(p, n)) {
    Gather(p, buf, n, off);
    p->page_at = p->header_end = off + n;
    p->commit_frame = IsCommitHeader(buf);
    return SQLITE_OK;
  }
  if (IsPageSize(n) && off == p->page_at && follows && Reserve(p, n)) {
    Gather(p, buf, n, off);
    p->page_at = p->header_end = -1;
    p->next_append = off + n;
    if (p->commit_frame) return Flush(p);
    return SQLITE_OK;
  }
  // Anything else goes out in order, after what is gathered.
  if (int rc = Flush(p)) return rc;
  int rc = p->inner->pMethods->xWrite(p->inner, buf, n, off);
  if (rc != SQLITE_OK) {
    p->next_append = p->header_end = -1;
    return rc;
  }
  if (off == 0) {
    p->next_append = n;  // the log's own header, which the first frame follows
  } else if (IsPageSize(n) && off == p->header_end) {
    p->next_append = off + n;  // a frame written through: the next one follows it
  } else if (off + n > p->next_append) {
    p->next_append = -1;
  }
  p->header_end = n == kFrameHeader ? off + n : -1;
  return SQLITE_OK;
}

int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (int rc = Flush(Of(f))) return rc;
  return Of(f)->inner->pMethods->xRead(Of(f)->inner, buf, n, off);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = Flush(Of(f))) return rc;
  Of(f)->next_append = Of(f)->header_end = -1;
  return Of(f)->inner->pMethods->xTruncate(Of(f)->inner, size);
}

int Sync(sqlite3_file* f, int flags) {
  if (int rc = Flush(Of(f))) return rc;
  return Of(f)->inner->pMethods->xSync(Of(f)->inner, flags);
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = Flush(Of(f))) return rc;
  return Of(f)->inner->pMethods->xFileSize(Of(f)->inner, size);
}

int Close(sqlite3_file* f) {
  File* p = Of(f);
  int rc = Flush(p);
  int crc = p->inner->pMethods->xClose(p->inner);
  std::free(p->data);
  p->data = nullptr;
  return rc != SQLITE_OK ? rc : crc;
}

int Lock(sqlite3_file* f, int level) {
  if (int rc = Flush(Of(f))) return rc;
  return Of(f)->inner->pMethods->xLock(Of(f)->inner, level);
}
int Unlock(sqlite3_file* f, int level) {
  if (int rc = Flush(Of(f))) return rc;
  return Of(f)->inner->pMethods->xUnlock(Of(f)->inner, level);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Of(f)->inner->pMethods->xCheckReservedLock(Of(f)->inner, out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = Flush(Of(f))) return rc;
  return Of(f)->inner->pMethods->xFileControl(Of(f)->inner, op, arg);
}
int SectorSize(sqlite3_file* f) { return Of(f)->inner->pMethods->xSectorSize(Of(f)->inner); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Of(f)->inner->pMethods->xDeviceCharacteristics(Of(f)->inner);
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Of(f)->inner->pMethods->xShmMap(Of(f)->inner, region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Of(f)->inner->pMethods->xShmLock(Of(f)->inner, offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Of(f)->inner->pMethods->xShmBarrier(Of(f)->inner); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  return Of(f)->inner->pMethods->xShmUnmap(Of(f)->inner, delete_flag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (int rc = Flush(Of(f))) return rc;
  return Of(f)->inner->pMethods->xFetch(Of(f)->inner, off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return Of(f)->inner->pMethods->xUnfetch(Of(f)->inner, off, p);
}

// The file methods at the inner file's version: SQLite checks iVersion
// before it calls the shared-memory and fetch methods.
sqlite3_io_methods MethodsFor(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = Close;
  m.xRead = Read;
  m.xWrite = Write;
  m.xTruncate = Truncate;
  m.xSync = Sync;
  m.xFileSize = FileSize;
  m.xLock = Lock;
  m.xUnlock = Unlock;
  m.xCheckReservedLock = CheckReservedLock;
  m.xFileControl = FileControl;
  m.xSectorSize = SectorSize;
  m.xDeviceCharacteristics = DeviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = ShmMap;
    m.xShmLock = ShmLock;
    m.xShmBarrier = ShmBarrier;
    m.xShmUnmap = ShmUnmap;
  }
  if (version >= 3) {
    m.xFetch = Fetch;
    m.xUnfetch = Unfetch;
  }
  return m;
}

const sqlite3_io_methods* Methods(int version) {
  static const sqlite3_io_methods v1 = MethodsFor(1), v2 = MethodsFor(2), v3 = MethodsFor(3);
  return version >= 3 ? &v3 : version == 2 ? &v2 : &v1;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* p = Of(f);
  p->base.pMethods = nullptr;
  p->inner = reinterpret_cast<sqlite3_file*>(p + 1);
  p->log = (flags & SQLITE_OPEN_WAL) != 0;
  p->data = nullptr;
  p->cap = 0;
  p->len = 0;
  p->start = 0;
  p->page_at = -1;
  p->commit_frame = false;
  p->header_end = -1;
  p->next_append = -1;
  int rc = g_base->xOpen(g_base, name, p->inner, flags, out_flags);
  if (rc != SQLITE_OK || !p->inner->pMethods) {
    std::free(p->data);
    p->data = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  p->base.pMethods = Methods(p->inner->pMethods->iVersion);
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_base->xDlSym(g_base, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

}  // namespace
}  // namespace log_writes_vfs

const char* LogWritesVFS() {
  using namespace log_writes_vfs;
  static const char* name = []() -> const char* {
    if (sqlite3_initialize() != SQLITE_OK) return nullptr;
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base || g_base->iVersion < 2) return nullptr;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    vfs.mxPathname = g_base->mxPathname;
    vfs.zName = "kestiva-log-writes";
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
}

}  // namespace kestiva::db
