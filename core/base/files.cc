#include "core/base/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/log.h"
#include "core/base/random.h"

namespace kestiva {
namespace {

namespace fs = std::filesystem;

Error SysError(const std::string& what, int e) { return Errorf("%s: %s", what.c_str(), std::strerror(e)); }

// Writes all of data to fd; false with errno set on failure.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A temporary file beside `path` holding data, flushed to disk. Its name is
// hidden and never ends in the target's extension, so a folder listing that
// looks for finished files does not take it for one.
Result<std::string> WriteTemp(const std::string& path, std::string_view data, mode_t mode) {
  fs::path p(path);
  std::string tmp = (p.parent_path() / ("." + p.filename().string().substr(0, 64) + ".tmp-" + RandomHex(8))).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("create " + tmp, errno));
  // The umask may have narrowed the mode at creation; the caller's mode is
  // what the file must have.
  if (::fchmod(fd, mode) != 0 || !WriteAll(fd, data) || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysError("write " + tmp, e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close " + tmp, e));
  }
  return tmp;
}

// Makes a rename or link into dir survive a crash.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    Ignore(::fsync(fd));
    ::close(fd);
  }
}

// "name (n).ext" for the name of `path`.
std::string NumberedPath(const std::string& path, long n) {
  fs::path p(path);
  std::string base = p.filename().string();
  size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  return (p.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext)).string();
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return SysError("rename to " + path, e);
  }
  SyncDir(fs::path(path).parent_path().string());
  return {};
}

Result<std::string> WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  // link() refuses an existing target, so each candidate name is claimed
  // atomically: a concurrent save that claimed it first makes us move on.
  for (long n = 1; n <= 999; ++n) {
    std::string target = n == 1 ? path : NumberedPath(path, n);
    if (::link(tmp->c_str(), target.c_str()) == 0) {
      ::unlink(tmp->c_str());
      SyncDir(fs::path(path).parent_path().string());
      return target;
    }
    if (errno != EEXIST) {
      int e = errno;
      ::unlink(tmp->c_str());
      return Fail(SysError("create " + target, e));
    }
  }
  ::unlink(tmp->c_str());
  return Fail(Errorf("create %s: every numbered name is taken", path.c_str()));
}

Result<bool> WriteFileIfAbsent(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  // link() refuses an existing target and makes the whole file appear at
  // once: of several writers one wins, and the others read what it wrote.
  const int linked = ::link(tmp->c_str(), path.c_str());
  const int e = errno;
  ::unlink(tmp->c_str());
  if (linked == 0) {
    SyncDir(fs::path(path).parent_path().string());
    return true;
  }
  if (e == EEXIST) return false;
  return Fail(SysError("create " + path, e));
}

size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      rl = want;
    } else {
      Logf("open files: could not raise the limit from %llu to %llu: %s", static_cast<unsigned long long>(rl.rlim_cur),
           static_cast<unsigned long long>(rl.rlim_max), std::strerror(errno));
    }
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
}

}  // namespace kestiva
