// A folder one process owns: an advisory lock on a file in it, taken by the
// owner for its whole life and tested by others without taking it.
//
// The lock is an open-file-description lock (F_OFD_SETLK): it goes with the
// process however it ends (a crash and SIGKILL included), it is not passed
// to the programs the process runs (the file is opened close-on-exec), and
// no other descriptor of the file closed anywhere in the process drops it,
// as one would drop a process-associated (POSIX) lock. A process stopped
// with SIGSTOP still holds it. The owner writes its pid into the file so
// that the others can name it.
//
// A folder may also be held shared: by several processes of one kind at
// once (the processes of a hub on a shared database), which keeps out an
// exclusive owner and is kept out by one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/base/error.h"

namespace kestiva {

// The hub's data folder lock, the name the hub and the desktop agree on.
inline constexpr char kHubLockFile[] = "kestiva-sync.lock";

// Who holds a folder's lock, as far as can be told.
struct FolderHolder {
  bool exclusive = true;  // false: held shared, by one process or more
  pid_t pid = 0;          // the exclusive owner; 0 when it cannot be told
};

// "folder held": Take found the lock held; its FolderHolder payload says by whom.
extern const Error kErrFolderHeld;

class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Releases the lock (closes the file).
  ~FolderLock();

  // Takes the lock on the file at `path` (made when missing, mode 0600),
  // exclusive or shared, without waiting. Held by another: kErrFolderHeld
  // carrying a FolderHolder. An exclusive owner writes its pid into the
  // file.
  static Result<FolderLock> Take(const std::string& path, bool exclusive = true);

  // Who holds the lock on the file at `path` now, without taking it; none
  // when no one does (a missing file included).
  static Result<std::optional<FolderHolder>> HeldBy(const std::string& path);

  bool held() const { return fd_ >= 0; }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The FolderHolder a kErrFolderHeld carries; null for any other error.
const FolderHolder* HolderOf(const Error& err);

}  // namespace kestiva
