// Downloading a release file and proving it against the signed manifest
// while it streams in: the AppImage's own staging file beside the
// application, and the Linux road's download into the user's folder.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "core/services/detached/detached.h"
#include "core/services/update/internal.h"
#include "core/services/update/update.h"

namespace kestiva::services::update {
namespace {


// The byte counter beside the file and the digest.
class ProgressWriter {
 public:
  ProgressWriter(int64_t total, std::function<void(int64_t, int64_t)> report, Duration spacing)
      : total_(total), report_(std::move(report)), spacing_(spacing) {}
  // Each call is counted, but reports are spaced out: the first call reports at once, later ones
  // wait until spacing_ has passed. The last bytes can fall inside that gap, so FetchInto sends
  // the closing report itself.
  void Write(size_t n) {
    n_ += static_cast<int64_t>(n);
    if (!report_) return;
    auto now = std::chrono::steady_clock::now();
    if (first_ || now - last_ >= spacing_) {
      first_ = false;
      last_ = now;
      report_(n_, total_);
    }
  }
  int64_t n() const { return n_; }

 private:
  int64_t total_;
  int64_t n_ = 0;
  std::function<void(int64_t, int64_t)> report_;
  Duration spacing_;
  bool first_ = true;
  // Not read while first_ is true, because the test in Write short-circuits; the zero time never
  // enters the subtraction.
  std::chrono::steady_clock::time_point last_{};
};

// A short write is normal, so the loop drops what the kernel took and goes on: of 10 bytes, if 4
// are written, the next call offers the remaining 6. Empty data succeeds without a system call.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; going on after a write that took nothing could loop forever.
    if (n <= 0) return Errno("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A marker rather than a real failure: on_chunk returns it to stop the transfer, and FetchInto
// recognises it and lets the size check give the verdict.
const Error kEnoughBytes = Error::New("the body is longer than the manifest says");

}  // namespace

// Reads the global errno, so it has to run before any other call that could overwrite the value.
Error Errno(const std::string& what) { return Errorf("%s: %s", what.c_str(), std::strerror(errno)); }

// An unknown key yields an empty string, which SafeArtifactName turns into a refusal.
std::string_view KeyExtension(std::string_view key) {
  if (key == "linux-x86_64-deb") return ".deb";
  if (key == "linux-x86_64-pkg") return ".pkg.tar.zst";
  if (key == "linux-x86_64-rpm") return ".rpm";
  if (key == "linux-x86_64-flatpak") return ".flatpak";
  if (key == "linux-x86_64-tarball") return ".tar.gz";
  if (key == "linux-x86_64-appimage") return ".AppImage";
  return "";
}

// "/opt/a.deb" gives "a.deb", a name without a slash comes back whole, and "/opt/" gives an empty
// string.
std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The answer can be joined with "/" and a name in each case: "/opt/app" gives "/opt", "/app" gives
// "/", and a bare "app" gives ".".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Best effort, with no result to check. lstat looks at the entry itself, so a symbolic link is
// unlinked and its target left alone. Folders are emptied depth first because rmdir refuses one
// that still has entries.
void RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        RemoveAll(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
    return;
  }
  ::unlink(path.c_str());
}

// Only a name collision is worth another try, up to 16 in all; a missing base or a denied
// permission would fail the same way again and returns at once.
Result<std::string> MakePrivateFolder(const std::string& base, const std::string& prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = base + "/" + prefix + RandomHex(8);
    // The umask can take bits away from the mode given to mkdir, so the chmod after it sets
    // exactly 0700.
    if (::mkdir(path.c_str(), 0700) == 0) {
      ::chmod(path.c_str(), 0700);
      return path;
    }
    if (errno != EEXIST) return Fail(Errno("mkdir " + path));
  }
  return Fail(Error::New("mkdir: no free name"));
}

// On success the caller owns both halves of the pair: the descriptor has to be closed, and the
// file renamed or unlinked.
Result<std::pair<int, std::string>> CreateExclusive(const std::string& dir, const std::string& prefix,
                                                    const std::string& suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = dir + "/" + prefix + RandomHex(8) + suffix;
    // O_EXCL makes the call fail when the name exists in any form, a link included, so the
    // descriptor belongs to a file created here. O_CLOEXEC keeps it out of programs started
    // meanwhile.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return Fail(Errno("create " + path));
  }
  return Fail(Error::New("create: no free name"));
}

// FetchInto calls this before any request, since the size sets the point where the transfer stops
// and the digest decides whether the file is kept.
Error CheckArtifactMeta(const Artifact& art) {
  if (art.Size <= 0) return Error::New("manifest artifact has no size");
  if (art.Size > kMaxArtifactBytes) {
    return Errorf("manifest artifact is too large (%lld bytes)", static_cast<long long>(art.Size));
  }
  // Checks the length alone: 32 digest bytes are 64 hex digits. Text of that length that is not
  // hex fails later, when the digests are compared.
  if (art.SHA256.size() != 64) return Error::New("manifest artifact has no sha256");
  return {};
}

// An address in the manifest wins, provided it passes the host check; otherwise the address is
// built from the configuration. Filename goes into that path unescaped, and both callers of
// FetchInto run SafeArtifactName on it first.
Result<std::string> UpdateService::ArtifactDownloadURL(const Artifact& art) const {
  std::string url(TrimSpace(art.URL));
  if (!url.empty()) {
    auto ok = version::CheckArtifactURL(url, cfg_.ArtifactHosts);
    if (!ok) {
      Error e = Wrap("manifest artifact url refused", ok.error());
      // Parsed again just to name the host in the notice; if that fails, the sentence simply
      // leaves it out.
      auto parsed = version::ParseURL(url);
      const std::string where = parsed && !parsed->Host.empty() ? " (" + parsed->HostPort() + ")" : "";
      return Fail(Refused(e.Message(),
                          "Kestiva refused the download: the release names its file at an address this copy does "
                          "not download from" +
                              where + ". Nothing was downloaded or installed; Kestiva checks again later.",
                          e));
    }
    return url;
  }
  return cfg_.BaseURL + "/updates/" + cfg_.Channel + "/" + art.Filename;
}

// One request, and its body streamed once through the file, the digest and
// the counter; the file is flushed and closed before the count and the
// digest are judged. open_file runs when the answer is 200, before the first
// byte is written, and answers the descriptor to write to (the AppImage road
// creates its staging file there).
Error UpdateService::FetchInto(const Context& ctx, const std::function<Result<int>()>& open_file,
                               const std::function<void(int64_t, int64_t)>& report, const Artifact& art) {
  if (Error e = CheckArtifactMeta(art)) return e;
  auto url = ArtifactDownloadURL(art);
  if (!url) return url.error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error::New("sha256: cannot start");
  ProgressWriter progress(art.Size, report, timing.ProgressSpacing);
  // One byte past the promised size is enough to prove a body too long. With Size 100 the limit is
  // 101, so a 300-byte body is cut off at 101 instead of filling the disk.
  const int64_t limit = art.Size + 1;
  // Stays -1 until open_file has delivered a descriptor; the code after the request uses that to
  // tell whether there is a file to flush and close.
  int fd = -1;
  Error head_err;  // a status or a file that could not be made: returned as it is
  Error write_err;
  net::Request req = NewRequest(*url);
  // Any status but 200 stops here, before open_file runs, so an error page is never written to the
  // file.
  req.on_head = [&](const net::Response& head) -> Error {
    if (head.status != 200) {
      head_err = Errorf("download %s: HTTP %d", art.Filename.c_str(), head.status);
      return head_err;
    }
    auto opened = open_file();
    if (!opened) {
      head_err = opened.error();
      return head_err;
    }
    fd = *opened;
    return {};
  };
  req.on_chunk = [&](std::string_view chunk) -> Error {
    // With limit 101 and 96 bytes counted, a 10-byte chunk is cut to 5. The count then stands at
    // 101 and the marker ends the transfer.
    int64_t room = limit - progress.n();
    if (static_cast<int64_t>(chunk.size()) > room) chunk = chunk.substr(0, static_cast<size_t>(room));
    // Writing comes first, so the digest and the count cover just the bytes that reached the file.
    if (Error e = WriteAll(fd, chunk)) {
      write_err = e;
      return e;
    }
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    progress.Write(chunk.size());
    return progress.n() >= limit ? kEnoughBytes : Error();
  };
  auto resp = dl_http_.Do(ctx, std::move(req));
  Error copy_err;
  // Stopping at the limit is not a transfer failure. It passes through here and is judged below as
  // a size mismatch.
  if (!resp && !Is(resp.error(), kEnoughBytes)) copy_err = resp.error();
  if (head_err) {
    if (fd >= 0) ::close(fd);
    return head_err;
  }
  // No descriptor and no head_err means the request ended before its headers were accepted, for
  // example on a failed connection or a timeout.
  if (fd < 0) return Wrap("download " + art.Filename, copy_err ? copy_err : Error::New("no answer"));
  // Flush and close both run before any error is returned, so the descriptor is released on every
  // path. The transfer error is then reported ahead of the other two, being the earlier cause.
  Error flush_err = ::fsync(fd) == 0 ? Error() : Errno("fsync");
  Error close_err = ::close(fd) == 0 ? Error() : Errno("close");
  if (copy_err) return Wrap("download " + art.Filename, copy_err);
  if (flush_err) return Wrap("flush update", flush_err);
  if (close_err) return Wrap("close update", close_err);
  // Bytes that are there but differ from the signed release come out the
  // same on every try; a body that ended early may have been cut on its way.
  const std::string mismatch =
      "Kestiva refused the download: the file did not match the signed release, so it was deleted. Nothing was "
      "installed; Kestiva checks again later.";
  if (progress.n() != art.Size) {
    Error e = Errorf("size mismatch: got %lld bytes, manifest says %lld", static_cast<long long>(progress.n()),
                     static_cast<long long>(art.Size));
    // The difference matters to DownloadUpdate: a short body stays an ordinary error and may be
    // tried again, while a long one is a refusal that withdraws the offer.
    return progress.n() > art.Size ? Refused(e.Message(), mismatch) : e;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex = keys::Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
  // Letter case is ignored, so a manifest with upper-case hex digits still matches.
  if (!EqualFoldASCII(hex, TrimSpace(art.SHA256))) {
    return Refused(Errorf("sha256 mismatch for %s", art.Filename.c_str()).Message(), mismatch);
  }
  // Sent past the spacing in ProgressWriter, so listeners see the full count, and not before size
  // and digest have both matched.
  if (report) report(progress.n(), art.Size);
  return {};
}

// Makes a version usable inside a file name. Each character outside ASCII letters, digits, dot and
// dash becomes one underscore, however many bytes it has: "1.2+b/é" gives "1.2_b__".
std::string SanitizeVersion(std::string_view version) {
  std::string out;
  size_t i = 0;
  while (i < version.size()) {
    size_t len = 1;
    char32_t r = DecodeRune(version, i, &len);
    // A decode that consumed nothing still moves one byte on; otherwise the loop would never end.
    if (len == 0) len = 1;
    // The range test has to come first, because isalnum is undefined for values beyond an unsigned
    // char.
    bool keep = r < 0x80 && (std::isalnum(static_cast<int>(r)) || r == '.' || r == '-');
    out += keep ? static_cast<char>(r) : '_';
    i += len;
  }
  return out.empty() ? "staged" : out;
}

// For "/opt/app.AppImage" and "1.3.0" this gives "/opt/.kestiva-update-1.3.0". CleanupLeftovers
// looks for the same leading text, so the two must change together.
std::string StagePrefix(const std::string& app_path, const std::string& version) {
  return DirName(app_path) + "/.kestiva-update-" + SanitizeVersion(version);
}

// Blocks until the download ends, on the detached task from StartPendingDownload. Success leaves
// the file in place and records it in pend_; failure removes it and goes through FailCheck.
Error UpdateService::DownloadPending(const Context& ctx, const std::string& v, const Artifact& art) {
  auto report = [this, v](int64_t received, int64_t total) {
    Emit("update:progress", Json{{"version", v}, {"received", received}, {"total", total}, {"phase", "downloading"}});
  };
  std::string staging;
  Error err;
  if (!version::IsNewer(v, cfg_.Version)) {
    err = Errorf("refusing %s: it is not newer than the running %s", v.c_str(), cfg_.Version.c_str());
  } else if (auto name = SafeArtifactName(art.Filename, "linux-x86_64-appimage"); !name) {
    err = name.error();
  } else {
    // The staging file is private until the swap makes it the program: made
    // here with a name nobody can guess, never through a link.
    const std::string prefix = StagePrefix(cfg_.SelfPath, v);
    err = FetchInto(
        ctx,
        [&]() -> Result<int> {
          auto created = CreateExclusive(DirName(prefix), BaseName(prefix) + ".", ".part");
          if (!created) return Fail(Wrap("stage update", created.error()));
          // Noted as soon as the file exists, so that any later failure in FetchInto can still
          // unlink it. An empty value below means nothing was created.
          staging = created->second;
          return created->first;
        },
        report, art);
  }
  if (err) {
    if (!staging.empty()) ::unlink(staging.c_str());
    FailCheck(err);
    return err;
  }
  {
    // Both fields change under one lock: nobody holding mu_ can see the release as staged and
    // still wanted, which would let it be downloaded again.
    std::lock_guard lk(mu_);
    pend_ = Staged{v, staging, cfg_.SelfPath};
    want_.reset();
  }
  FinishCheck("ready", "");
  Emit("update:ready", Json{{"version", v}});
  return {};
}

void UpdateService::StartPendingDownload() {
  Pending p;
  {
    std::lock_guard lk(mu_);
    // The test and the setting of downloading_ share one lock, so two callers arriving together
    // cannot both start a download.
    if (!want_ || want_->version.empty() || downloading_) return;
    downloading_ = true;
    // A copy, since want_ may be replaced or reset while the task runs without the lock.
    p = *want_;
  }
  // The task holds a shared reference, so the service outlives the download. This requires the
  // service itself to be owned by a shared_ptr.
  auto self = shared_from_this();
  GoDetached("global", "update download", [self, p](const Context& task) {
    auto [ctx, cancel] = WithTimeout(task, self->timing.DownloadTimeout);
    if (Error e = self->DownloadPending(ctx, p.version, p.art)) {
      Logf("update: download %s failed: %s", p.version.c_str(), e.Message().c_str());
    }
    cancel();
    // Cleared after success and failure alike; left set, it would block every later download.
    std::lock_guard lk(self->mu_);
    self->downloading_ = false;
  });
}

// Returns as soon as the task is started. Progress and failure reach the user through st_ and the
// emitted events, not through this result.
Result<UpdateStatus> UpdateService::DownloadUpdate() {
  if (!enabled_) return Fail(Error::New("this build does not receive updates"));
  if (cfg_.Kind == version::kAppImage) return Fail(Error::New("this copy downloads its updates by itself"));
  Pending p;
  std::string key;
  Context ctx;
  {
    std::lock_guard lk(mu_);
    if (!lx_want_ || lx_want_->version.empty() || !st_.CanDownload) {
      return Fail(Error::New("there is no update to download"));
    }
    if (!version::IsNewer(lx_want_->version, cfg_.Version)) {
      return Fail(Errorf("refusing %s: it is not newer than the running %s", lx_want_->version.c_str(),
                         cfg_.Version.c_str()));
    }
    // A stored cancel function doubles as the sign that a download is running, so a second request
    // gets the current status instead of a second transfer.
    if (lx_cancel_) return st_;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    lx_cancel_ = cancel;
    p = *lx_want_;
    key = lx_key_;
    st_.State = "downloading";
    st_.Received = 0;
    st_.Total = p.art.Size;
    st_.Notice.clear();
    st_.LastError.clear();
  }
  Emit("update:changed", Json{{"state", "downloading"}});
  auto self = shared_from_this();
  GoDetached("global", "update download (linux)", [self, p, key, cancel_ctx = ctx](const Context& task) {
    auto [joined, stop_join] = WithCancel(task);
    // Three things can end the transfer: the task's own context, the user's cancel joined in here,
    // and the timeout laid over both.
    CancelRegistration reg = cancel_ctx.OnCancel(stop_join);
    auto [ctx, cancel] = WithTimeout(joined, self->timing.DownloadTimeout);
    Error e = self->DownloadToFolder(ctx, key, p.version, p.art);
    // Must be read before release() below, which cancels this same context and would make every
    // failure look like the user's choice. A timeout does not mark it, so it is reported as an
    // unfinished download.
    const bool cancelled = cancel_ctx.Done();
    cancel();
    CancelFunc release;
    {
      std::lock_guard lk(self->mu_);
      // Taken out under the lock but called after it, so cancel callbacks do not run with mu_
      // held. Clearing the member is what allows the next download.
      release = std::move(self->lx_cancel_);
      self->lx_cancel_ = nullptr;
    }
    if (release) release();
    if (!e) return;
    // A refused release is not offered for download again until a check
    // offers it anew: the same bytes and addresses would be refused again.
    const std::string refusal = cancelled ? "" : RefusalNotice(e);
    // Cancelling wins over everything, then a refusal with its own wording; the invitation to try
    // again is left for failures that may pass.
    const std::string notice = cancelled            ? "Download cancelled."
                               : !refusal.empty() ? refusal
                                                  : "The download did not finish. Try again.";
    if (!cancelled) Logf("update: download %s failed: %s", p.version.c_str(), e.Message().c_str());
    {
      std::lock_guard lk(self->mu_);
      self->st_.State = "available";
      self->st_.Notice = notice;
      self->st_.Received = 0;
      if (!refusal.empty()) self->st_.CanDownload = false;
    }
    self->Emit("update:changed", Json{{"state", "available"}});
  });
  return Status();
}

// Only signals: the task notices, removes the partial file and sets the state itself. With no
// download running, nothing happens.
void UpdateService::CancelDownload() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = lx_cancel_;
  }
  if (cancel) cancel();
}

// The file grows under a temporary name and receives its real one after FetchInto has accepted
// size and digest, so a partial file never appears under the release's name.
Error UpdateService::DownloadToFolder(const Context& ctx, const std::string& key, const std::string& v,
                                      const Artifact& art) {
  auto name = SafeArtifactName(art.Filename, key);
  if (!name) return name.error();
  auto dir = DownloadDir();
  if (!dir) return dir.error();
  // Created in the destination folder itself, because rename works only within one filesystem.
  // CleanupLeftovers finds strays by this prefix and suffix.
  auto created = CreateExclusive(*dir, ".kestiva-update-", ".part");
  if (!created) return Wrap("stage download", created.error());
  int fd = created->first;
  const std::string tmp = created->second;
  auto report = [this, v](int64_t received, int64_t total) {
    {
      std::lock_guard lk(mu_);
      st_.Received = received;
      st_.Total = total;
    }
    Emit("update:progress", Json{{"version", v}, {"received", received}, {"total", total}, {"phase", "downloading"}});
  };
  // Tracks who closes fd. Once open_file has run, FetchInto does; after a 404, say, it never ran
  // and the descriptor is still ours. Closing twice could hit a descriptor another thread has just
  // been given.
  bool handed = false;
  Error e = FetchInto(
      ctx,
      [&]() -> Result<int> {
        handed = true;
        return fd;
      },
      report, art);
  if (!handed) ::close(fd);
  if (e) {
    ::unlink(tmp.c_str());
    return e;
  }
  const std::string final_path = *dir + "/" + *name;
  // The mode is opened up before the rename, so the final name never shows a file with the private
  // 0600. An existing file of that name is replaced.
  if (::chmod(tmp.c_str(), 0644) != 0 || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    // Built before the unlink, which could overwrite errno.
    Error save = Wrap("save download", Errno("rename"));
    ::unlink(tmp.c_str());
    return save;
  }
  Hold(LinuxDownload{v, final_path, key, art});
  return {};
}

// Gives the name back unchanged or refuses it; nothing is repaired. The result is joined to a
// folder path, so it has to be one plain component.
Result<std::string> SafeArtifactName(const std::string& name, const std::string& key) {
  const std::string refused =
      "Kestiva refused the download: the release's file name is not one this copy installs. Nothing was "
      "downloaded or installed; Kestiva checks again later.";
  auto unsafe = [&] { return Fail(Refused(Errorf("unsafe artifact name %s", Quote(name).c_str()).Message(), refused)); };
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || BaseName(name) != name) {
    return unsafe();
  }
  // Starting with a letter or digit rules out hidden files and names a command could read as an
  // option.
  if (name.empty() || name.size() > 200 || !std::isalnum(static_cast<unsigned char>(name[0])) ||
      name.find("..") != std::string::npos) {
    return unsafe();
  }
  // The unsigned type matters: with a signed char, bytes above 127 would be negative and slip
  // under the 0x80 test.
  for (unsigned char c : name) {
    if (c >= 0x80 || !(std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-')) return unsafe();
  }
  std::string_view ext = KeyExtension(key);
  // The ending must fit the kind: for "linux-x86_64-deb", "app.deb" passes and "app.rpm" is
  // refused. An unknown kind has no extension and refuses every name.
  if (ext.empty() || name.size() <= ext.size() || !std::string_view(name).ends_with(ext)) {
    return Fail(
        Refused(Errorf("artifact %s does not match its kind %s", Quote(name).c_str(), key.c_str()).Message(), refused));
  }
  return name;
}

// Works out the path without creating anything, so CleanupLeftovers can ask for the folder without
// making it; DownloadDir does the creating.
Result<std::string> UpdateService::ResolveDownloadDir(mode_t* mode) {
  // The folders are the user's own: made private when this program makes
  // them (an existing Downloads folder keeps its mode).
  *mode = 0700;
  if (!Hooks.downloadDir.empty()) return Hooks.downloadDir;
  const std::string home = cfg_.Env("HOME");
  std::string dir;
  if (cfg_.Kind == version::kFlatpak) {
    std::string cache = cfg_.Env("XDG_CACHE_HOME");
    if (cache.empty()) {
      if (home.empty()) return Fail(Error::New("no home folder to download into"));
      cache = home + "/.cache";
    }
    dir = cache + "/kestiva-updates";
  } else {
    dir = XdgDownloadDir(home, cfg_.Env("XDG_CONFIG_HOME"));
  }
  // A relative path would depend on the working directory, so it is refused along with an empty
  // one.
  if (dir.empty() || dir.front() != '/') return Fail(Error::New("no download folder"));
  return dir;
}

Result<std::string> UpdateService::DownloadDir() {
  mode_t mode = 0700;
  auto dir = ResolveDownloadDir(&mode);
  if (!dir) return dir;
  std::error_code ec;
  std::string path;
  // Creates the path step by step: "/home/u/Downloads" is tried as "/", "/home", "/home/u" and
  // then in full. Parts that exist answer EEXIST and are passed over.
  for (const auto& part : std::filesystem::path(*dir)) {
    path = (std::filesystem::path(path) / part).string();
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(Wrap("make download folder", Errno(path)));
  }
  struct stat st;
  // EEXIST is also what a plain file in the way gives, so the end result is checked. stat follows
  // links, which lets a linked folder count.
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Wrap("make download folder", Errorf("%s is not a folder", dir->c_str())));
  }
  return dir;
}

// Prefers the folder named in user-dirs.dirs and falls back to Downloads under home. Without a
// usable entry or a home the result is empty, which ResolveDownloadDir reports as an error.
std::string XdgDownloadDir(const std::string& home, const std::string& config_dir) {
  std::string conf = config_dir;
  if (conf.empty() && !home.empty()) conf = home + "/.config";
  if (!conf.empty()) {
    std::ifstream in(conf + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      std::string_view t = TrimSpace(line);
      if (!t.starts_with("XDG_DOWNLOAD_DIR=")) continue;
      std::string v(t.substr(std::string_view("XDG_DOWNLOAD_DIR=").size()));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // The file writes paths relative to the variable: "$HOME/Files" with home "/home/u" becomes
      // "/home/u/Files".
      if (size_t at = v.find("$HOME"); at != std::string::npos) v.replace(at, 5, home);
      v = version::CleanPath(v);
      // An entry equal to the home folder is how this file marks a directory as disabled, so it is
      // skipped and the search goes on.
      if (!v.empty() && v.front() == '/' && v != version::CleanPath(home)) return v;
    }
  }
  return home.empty() ? "" : home + "/Downloads";
}

// Finds leftovers by name, kind and owner, without asking whether a download is running. It
// belongs before any download starts, as a staging file in use would match too.
void UpdateService::CleanupLeftovers() {
  const uid_t me = ::geteuid();
  // Entries this user owns, never through a link.
  auto sweep = [me](const std::string& dir, const std::function<bool(const std::string&, const struct stat&)>& match) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Paths are gathered first and removed after the folder is closed, so entries do not vanish
    // while readdir is still walking it.
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode) || st.st_uid != me) continue;
      if (match(name, st)) doomed.push_back(dir + "/" + name);
    }
    ::closedir(d);
    for (const auto& p : doomed) RemoveAll(p);
  };
  if (cfg_.Kind == version::kFlatpak || cfg_.Kind == version::kPackage) {
    sweep(TempBase(), [](const std::string& name, const struct stat& st) {
      return (S_ISDIR(st.st_mode) && name.starts_with("kestiva-install-")) ||
             (S_ISREG(st.st_mode) && name.starts_with("kestiva-install-log-"));
    });
    mode_t mode;
    if (auto dir = ResolveDownloadDir(&mode)) {
      const bool flatpak = cfg_.Kind == version::kFlatpak;
      // Finished downloads carry their release name and do not match; just the hidden partial
      // files go, plus install folders for Flatpak.
      sweep(*dir, [flatpak](const std::string& name, const struct stat& st) {
        return (S_ISREG(st.st_mode) && name.starts_with(".kestiva-update-") && name.ends_with(".part")) ||
               (flatpak && S_ISDIR(st.st_mode) && name.starts_with("kestiva-install-"));
      });
    }
  }
  if (!cfg_.SelfPath.empty()) {
    const std::string app = BaseName(cfg_.SelfPath);
    // Covers staged files from StagePrefix and entries named after the application itself, such as
    // "app.AppImage.old-1" beside "app.AppImage".
    sweep(DirName(cfg_.SelfPath), [app](const std::string& name, const struct stat&) {
      return name.starts_with(".kestiva-update-") || name.starts_with(app + ".old-");
    });
  }
}

std::string UpdateService::TempBase() const {
  if (!Hooks.tempBase.empty()) return Hooks.tempBase;
  std::string tmp = cfg_.Env("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

}  // namespace kestiva::services::update
