#include "desktop/internal/logging/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::logging {

namespace {

// Standard error as it was before Init redirected it; -1 until then.
std::atomic<int>& TerminalFd() {
  static std::atomic<int> fd{-1};
  return fd;
}

constexpr int kKeepFiles = 7;

Error ErrnoError(int err) { return Error::New(std::strerror(err)); }

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

Error MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error() : ErrnoError(ENOTDIR);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(path.substr(0, slash))) return e;
  }
  // Logs name senders and subjects: the folder is private to the user.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError(errno);
  return {};
}

// The logs folder must be this user's; a wider mode (left by an earlier
// version, or set by hand) is tightened to 0700.
Error MakePrivateDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError(errno);
  if (st.st_uid != ::geteuid()) return Error::New("not owned by the current user");
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return ErrnoError(errno);
  return {};
}

}  // namespace

void LogFile::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string FileNameFor(long when) {
  time_t t = static_cast<time_t>(when);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "kestiva-%Y-%m-%d.log", &tm);
  return buf;
}

Result<int> PruneOld(const std::string& dir, int keep) {
  if (keep <= 0) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(ErrnoError(errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("kestiva-", 0) != 0 || name.size() < 12 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  if (static_cast<int>(names.size()) <= keep) return 0;
  std::sort(names.begin(), names.end());
  int deleted = 0;
  for (size_t i = 0; i + keep < names.size(); ++i) {
    if (::unlink((dir + "/" + names[i]).c_str()) == 0) ++deleted;
  }
  return deleted;
}

Result<LogFile> Init(const std::string& logs_dir) {
  if (Error e = MkdirAll(logs_dir)) return Fail(Wrap("logging: mkdir logs dir", e));
  if (Error e = MakePrivateDir(logs_dir)) return Fail(Wrap("logging: logs dir " + Quote(logs_dir), e));
  auto pruned = PruneOld(logs_dir, kKeepFiles);
  if (!pruned) {
    std::fprintf(stderr, "logging: prune old logs: %s\n", pruned.error().Message().c_str());
  } else if (*pruned > 0) {
    std::fprintf(stderr, "logging: pruned %d old log file(s)\n", *pruned);
  }
  LogFile lf;
  lf.path = logs_dir + "/" + FileNameFor(static_cast<long>(std::time(nullptr)));
  lf.fd = ::open(lf.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (lf.fd < 0) {
    Error cause = ErrnoError(errno);
    return Fail(Error::WithCause("logging: open log file " + Quote(lf.path) + ": " + cause.Message(), cause));
  }
  // Today's file may have been made by an earlier version with a wider mode.
  struct stat st;
  if (::fstat(lf.fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(lf.fd, 0600) != 0) {
    Error cause = ErrnoError(errno);
    lf.Close();
    return Fail(Error::WithCause("logging: make log file " + Quote(lf.path) + " private: " + cause.Message(), cause));
  }
  // The log's writer runs under the log's own lock, so lines from many
  // threads reach the file and standard output whole and in order.
  int log_fd = ::dup(lf.fd);
  SetLogWriter([log_fd](std::string_view line) {
    WriteAll(log_fd, line);
    WriteAll(1, line);
  });
  // Keep the terminal reachable for start-up failures before standard
  // error becomes the log file.
  if (TerminalFd().load() < 0) TerminalFd().store(::fcntl(2, F_DUPFD_CLOEXEC, 0));
  if (::dup2(lf.fd, 2) < 0) {
    std::printf("logging: stderr->logfile capture unavailable: %s\n", std::strerror(errno));
    std::fflush(stdout);
  }
  SetLogMicroseconds(true);
  Logf("logging: writing to %s (also stdout; stderr/panics captured)", lf.path.c_str());
  return lf;
}

void TellTerminal(std::string_view line) {
  int fd = TerminalFd().load();
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  WriteAll(fd >= 0 ? fd : 2, text);
}

}  // namespace kestiva::logging
