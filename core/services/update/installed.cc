// Noticing a newer version installed underneath the running program: the
// running file replaced on disk, the new file's own version print, and the
// restart on offer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/base/text.h"
#include "core/services/update/internal.h"
#include "core/services/update/update.h"

namespace kestiva::services::update {

// Finds out whether a newer build has replaced the running program's file and offers a restart
// into it. InstalledLoop and CheckInstalledVersion both lead to CheckInstalled, which asks
// ProbePackage for the version on disk. That goes through BinaryVersion, where FileContains must
// find a marker before the file is run and ParseVersionOutput reads what it printed. The cached
// probe, the status and the time of the last check are shared under mu_, which is released while
// the other program runs.
bool FileContains(const std::string& path, std::string_view needle, int64_t limit) {
  if (needle.empty()) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string carry, buf(256 * 1024, '\0');
  int64_t read_total = 0;
  bool found = false;
  while (read_total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - read_total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read_total += n;
    std::string window = carry + buf.substr(0, static_cast<size_t>(n));
    if (window.find(needle) != std::string::npos) {
      found = true;
      break;
    }
    // Keeps the last needle.size() - 1 bytes so that a match cut by a read boundary is still
    // found: for the 20-byte marker used below, 19 bytes are carried over. With one byte fewer a
    // split match could be missed.
    carry = window.size() >= needle.size() - 1 ? window.substr(window.size() - (needle.size() - 1)) : window;
  }
  ::close(fd);
  return found;
}

std::string ParseVersionOutput(std::string_view text) {
  size_t i = 0;
  // The bound includes text.size(), so empty text takes one pass over an empty line and stops, as
  // i then becomes size + 1.
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = TrimSpace(text.substr(i, j - i));
    if (line.starts_with("version: ")) {
      std::string_view rest = TrimSpace(line.substr(9));
      if (version::Parse(rest).OK) return std::string(rest);
    }
    i = j + 1;
  }
  return "";
}

std::string BinaryVersion(const Context& ctx, const std::string& path, const RunFunc& run) {
  // Only a file that carries this program's version print is ever started.
  if (!FileContains(path, "updater-configured: ", int64_t{512} << 20)) return "";
  auto [vctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  RunResult r = run ? run(vctx, {path, "--version"}) : RunUpdateTool(vctx, {path, "--version"});
  cancel();
  if (r.Code != 0) return "";
  return ParseVersionOutput(r.Output);
}

std::string UpdateService::ProbePackage(const Context& ctx) {
  Result<std::string> link = Fail(Error::New("no link"));
  if (Hooks.selfExeLink) {
    link = Hooks.selfExeLink();
  } else {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n >= 0) link = std::string(buf, static_cast<size_t>(n));
  }
  if (!link) return "";
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file has been unlinked or replaced; without it there
  // is nothing to probe.
  if (!std::string_view(*link).ends_with(kDeleted)) return "";
  const std::string path = link->substr(0, link->size() - kDeleted.size());
  struct stat st;
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string key = path + "|" + std::to_string(st.st_size) + "|" + std::to_string(mtime_ns);
  {
    std::lock_guard lk(mu_);
    // The key holds path, size and mtime, so an unchanged file is not run again, even when its
    // version came out empty.
    if (probe_ && probe_->key == key) return probe_->version;
  }
  std::string v = BinaryVersion(ctx, path, Hooks.run);
  std::lock_guard lk(mu_);
  probe_ = Probe{key, v, RealClock().Now()};
  return v;
}

void UpdateService::CheckInstalled(const Context& ctx) {
  auto [pctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  const std::string v = ProbePackage(pctx);
  cancel();
  if (v.empty() || !version::IsNewer(v, cfg_.Version)) return;
  bool changed, forgot = false;
  {
    std::lock_guard lk(mu_);
    changed = v != st_.RestartVersion;
    st_.RestartVersion = v;
    // A held release no newer than the installed one has nothing left to give: with v9.0.0
    // installed, a held v9.0.0 is dropped and v9.1.0 stays. A running download is left alone.
    if (!st_.AvailableVersion.empty() && !version::IsNewer(st_.AvailableVersion, v) && st_.State != "downloading") {
      st_.AvailableVersion.clear();
      st_.State = "idle";
      forgot = lx_.has_value();
      lx_.reset();
      lx_want_.reset();
      st_.CanDownload = false;
    }
  }
  if (forgot) SaveHeld();
  if (changed) Emit("update:restart-needed", Json{{"version", v}});
}

UpdateStatus UpdateService::CheckInstalledVersion() {
  if (enabled_ && cfg_.Kind == version::kPackage) {
    bool run = false;
    {
      std::lock_guard lk(mu_);
      TimePoint now = RealClock().Now();
      if (!last_installed_check_ || now - *last_installed_check_ >= timing.InstalledRequestSpacing) {
        // Stamped before the check runs and under the lock, so a second request arriving meanwhile
        // counts as too soon while the spacing lasts.
        last_installed_check_ = now;
        run = true;
      }
    }
    if (run) CheckInstalled(Context::Background());
  }
  return Status();
}

void UpdateService::InstalledLoop(const Context& ctx) {
  while (SleepFor(ctx, timing.InstalledLoop)) {
    {
      std::lock_guard lk(mu_);
      last_installed_check_ = RealClock().Now();
    }
    CheckInstalled(ctx);
  }
}

}  // namespace kestiva::services::update
