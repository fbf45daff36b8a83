/*
 * Takes and queries an advisory lock on a whole file, with the open descriptor standing for the
 * lock. Take tries to lock without waiting and, when refused, asks Conflicting who is in the way
 * and attaches the answer to the error, where HolderOf finds it. HeldBy asks the same question
 * through a descriptor of its own. The pid comes from the file's text, so it is only as good as
 * what the last exclusive owner wrote.
 */
#include "core/base/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace kestiva {

const Error kErrFolderHeld = Error::New("folder held");

namespace {

struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however the file grows
  fl.l_pid = 0;  // must be 0 for the open-file-description commands
  return fl;
}

// The pid the owner wrote, when that process still lives; 0 otherwise.
pid_t OwnerPid(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  if (end == buf || pid <= 0 || pid > 0x3fffffff) return 0;
  // Signal 0 delivers nothing and only tests that the process exists. EPERM still means it exists,
  // under a user this process may not signal.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
  return static_cast<pid_t>(pid);
}

// The lock that keeps F_WRLCK off the file, if any.
Result<std::optional<FolderHolder>> Conflicting(int fd) {
  // A write lock conflicts with shared and exclusive locks alike, so asking about one finds either
  // kind; asking about a read lock would miss shared holders.
  struct flock fl = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return Fail(Errorf("test the lock: %s", std::strerror(errno)));
  if (fl.l_type == F_UNLCK) return std::optional<FolderHolder>();
  FolderHolder h;
  h.exclusive = fl.l_type == F_WRLCK;
  // Shared holders write no pid, so under a shared lock the file may still name an earlier
  // exclusive owner.
  if (h.exclusive) h.pid = OwnerPid(fd);
  return std::optional<FolderHolder>(h);
}

}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderLock> FolderLock::Take(const std::string& path, bool exclusive) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  // From here the object owns fd, so the error returns below close it, which also drops a lock
  // already taken.
  FolderLock lock(fd);
  struct flock fl = WholeFile(exclusive ? F_WRLCK : F_RDLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int e = errno;
    if (e != EAGAIN && e != EACCES) return Fail(Errorf("lock %s: %s", path.c_str(), std::strerror(e)));
    auto holder = Conflicting(fd);
    FolderHolder h;
    // If the holder let go between the two calls, or the query failed, h keeps its defaults:
    // exclusive, pid 0.
    if (holder && *holder) h = **holder;
    return Fail(Error::WithPayload("folder held", h, kErrFolderHeld));
  }
  if (exclusive) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      return Fail(Errorf("write %s: %s", path.c_str(), std::strerror(errno)));
    }
  }
  return lock;
}

Result<std::optional<FolderHolder>> FolderLock::HeldBy(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FolderHolder>();
    return Fail(Errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  }
  auto held = Conflicting(fd);
  ::close(fd);
  if (!held) return Fail(Wrap(path, held.error()));
  return held;
}

const FolderHolder* HolderOf(const Error& err) {
  if (!Is(err, kErrFolderHeld)) return nullptr;
  // The pointer leads into data that err shares, so it must not outlive err and its copies.
  return FindPayload<FolderHolder>(err);
}

}  // namespace kestiva
