// "update": replace this program file with the latest published build for
// this system, verified by its checksum file and the release key's Ed25519
// signature of that file, never older than the running build.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <sstream>

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/curve.h"
#include "core/net/http_client.h"
#include "core/version/version.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/internal.h"

extern char** environ;

namespace kestiva::server::cli {

namespace {

constexpr size_t kChecksumLimit = 4096;
constexpr size_t kSignatureLimit = 1024;
constexpr size_t kArtifactLimit = 536870912;

std::string LastPathSegment(const std::string& url) {
  std::string u = url.substr(0, url.find_first_of("?#"));
  size_t slash = u.rfind('/');
  return slash == std::string::npos ? u : u.substr(slash + 1);
}

net::RedirectPolicy UpdateRedirectPolicy(const std::string& base, const std::vector<std::string>& allow) {
  return [base, allow](const net::Request& next, const std::vector<std::string>& via) -> Error {
    if (via.size() >= 5) return Error::New("too many redirects");
    if (!via.empty() && via.front().starts_with("https:") && !next.url.starts_with("https:")) {
      return Error::New("redirect downgrades https to http — refused");
    }
    if (!version::SameHost(next.url, base)) {
      if (auto ok = version::CheckArtifactURL(next.url, allow); !ok) return Wrap("redirect refused", ok.error());
    }
    return {};
  };
}

net::Client UpdateClient(const UpdateOptions& o, net::RedirectPolicy policy) {
  net::ClientOptions co = net::Transport();
  co.timeout = std::chrono::seconds(180);
  co.redirect_policy = std::move(policy);
  co.max_redirects = 5;
  co.max_body_bytes = 0;  // each download counts its own limit
  co.ca_file = o.ca_file;
  return net::Client(co);
}

// Downloads url into sink, at most `limit` bytes.
Error Download(const net::Client& client, const std::string& url, size_t limit,
               const std::function<Error(std::string_view)>& sink) {
  net::Request req;
  req.url = url;
  int status = 0;
  size_t got = 0;
  req.on_head = [&](const net::Response& head) -> Error {
    status = head.status;
    return status == 200 ? Error() : Errorf("status %d", status);
  };
  req.on_chunk = [&](std::string_view chunk) -> Error {
    got += chunk.size();
    if (got > limit) return Errorf("response larger than %zu bytes — refused", limit);
    return sink(chunk);
  };
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Errorf("status %d", resp->status);
  return {};
}

std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(TrimSpace(text))};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::string BinaryVersion(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("version"), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0 && out.size() < 4096;) out.append(buf, n);
  }
  ::close(fds[0]);
  if (rc != 0) return "";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return std::string(TrimSpace(out));
}

Error DownloadVerified(const UpdateOptions& o, const net::Client& first, const std::string& artifact,
                       const std::string& checksum_url, const std::string& sig_url, int fd) {
  net::Client second = UpdateClient(o, [](const net::Request&, const std::vector<std::string>&) {
    return Error::New("the checksum and its signature must come from the install base, not a redirect");
  });
  std::string checksum, signature;
  if (Error e = Download(second, checksum_url, kChecksumLimit, [&](std::string_view c) {
        checksum.append(c);
        return Error();
      })) {
    return Wrap("download checksum " + checksum_url, e);
  }
  if (Error e = Download(second, sig_url, kSignatureLimit, [&](std::string_view c) {
        signature.append(c);
        return Error();
      })) {
    return Error::WithCause("download signature " + sig_url + ": " + e.Message() + " — refusing an unsigned update", e);
  }
  if (Error e = VerifyReleaseSignature(checksum, signature, o.release_key)) {
    return Wrap("signature check FAILED for " + checksum_url + " — refusing to install", e);
  }
  auto fields = Fields(checksum);
  if (fields.empty() || fields[0].size() != 64) return Errorf("empty or malformed checksum from %s", checksum_url.c_str());
  // The signed line must name this very file: a checksum with the digest
  // alone could stand for another build (an older one, another machine's).
  const std::string want = LastPathSegment(artifact);
  std::string named = fields.size() > 1 ? fields[1] : "";
  if (!named.empty() && named[0] == '*') named.erase(0, 1);
  if (named != want) {
    return Errorf("signed checksum is for %s, not %s — refusing to install", Quote(named).c_str(), Quote(want).c_str());
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  Error e = Download(first, artifact, kArtifactLimit, [&](std::string_view c) -> Error {
    EVP_DigestUpdate(md, c.data(), c.size());
    for (size_t off = 0; off < c.size();) {
      ssize_t n = ::write(fd, c.data() + off, c.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write: %s", std::strerror(errno));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  if (e) return Wrap("download " + artifact, e);
  std::string got = keys::Hex(std::string_view(reinterpret_cast<char*>(digest), len));
  if (ToLowerASCII(fields[0]) != got) {
    return Errorf("checksum MISMATCH — refusing to install\n  expected %s\n  got      %s", fields[0].c_str(), got.c_str());
  }
  return {};
}

}  // namespace

Result<std::string> DecodeB64Any(const std::string& text_in) {
  std::string text(TrimSpace(text_in));
  if (text.empty()) return Fail(Error::New("empty"));
  auto std_form = [](std::string s, bool pad) -> Result<std::string> {
    for (char& c : s) {
      if (c == '-') c = '+';
      else if (c == '_') c = '/';
    }
    if (!pad) {
      if (s.find('=') != std::string::npos) return Fail(Error::New("illegal base64 data"));
      while (s.size() % 4) s += '=';
    }
    return encryption::Base64Decode(s);
  };
  bool url = text.find_first_of("-_") != std::string::npos;
  bool std_chars = text.find_first_of("+/") != std::string::npos;
  if (url && std_chars) return Fail(Error::New("illegal base64 data"));
  auto padded = std_form(text, true);
  if (padded) return padded;
  return std_form(text, false);
}

Error VerifyReleaseSignature(const std::string& checksum, const std::string& signature, const std::string& key) {
  auto pub = DecodeB64Any(key);
  if (!pub) return Wrap("release public key is not valid base64", pub.error());
  if (pub->size() != 32) return Errorf("release public key is %zu bytes, want %d", pub->size(), 32);
  auto sig = DecodeB64Any(signature);
  if (!sig) return Wrap("signature is not valid base64", sig.error());
  if (sig->size() != 64) return Errorf("signature is %zu bytes, want %d", sig->size(), 64);
  if (!keys::Ed25519Verify(*pub, checksum, *sig)) return Error::New("signature does not verify against the release key");
  return {};
}

Error CheckNotDowngrade(const std::string& next, const std::string& running, bool allowed) {
  if (allowed) return {};
  // A build that cannot say which version it is can be an older one.
  if (next.empty() || !version::Parse(next).OK) {
    return Errorf("the published build reports no usable version (%s) — refusing to install", Quote(next).c_str());
  }
  if (next == running || !version::Parse(running).OK) return {};
  if (!version::IsNewer(next, running)) {
    return Errorf("the published build %s is OLDER than this one (%s) — refusing to downgrade.\n  Set "
                  "KESTIVA_UPDATE_ALLOW_DOWNGRADE=1 to allow it on purpose",
                  next.c_str(), running.c_str());
  }
  return {};
}

UpdateOptions DefaultUpdateOptions(const Tools& tools) {
  UpdateOptions o;
  std::string base(TrimSpace(EnvOr("KESTIVA_INSTALL_BASE")));
  if (base.empty()) base = version::BaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  o.install_base = base;
  o.release_key = std::string(TrimSpace(version::ReleasePublicKey()));
  o.allowlist = version::ArtifactHostAllowlist();
  o.allow_downgrade = EnvOr("KESTIVA_UPDATE_ALLOW_DOWNGRADE") == "1";
  o.running_version = CurrentVersion();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto real = std::filesystem::canonical(exe, ec);
    o.binary_path = ec ? exe.string() : real.string();
  }
  if (!o.binary_path.empty()) {
    o.package_manager = version::PackageManagerProbe{version::PackageDatabaseRoot(), {}}.DetectPackageManager(o.binary_path);
  }
  o.ca_file = version::UpdateCAFile();
  o.restart = [tools] { return RunServiceAction(tools, "restart"); };
  std::string hint = "systemctl";
  for (auto& a : SystemctlArgs(tools)) hint += " " + a;
  o.restart_hint = hint + " restart kestiva-sync";
  return o;
}

Error RunSelfUpdate(const UpdateOptions& o, std::ostream& out) {
  if (o.binary_path.empty()) return Error::New("locate this binary: no path");
  // A file the package manager owns is put back by its next upgrade and
  // would no longer match what the package says it installed; the package
  // carries the desktop program of the same release too.
  if (!o.package_manager.empty()) {
    const std::string how = o.package_manager == "dpkg"  ? "sudo apt install ./kestiva_<version>_amd64.deb"
                            : o.package_manager == "rpm" ? "sudo dnf install ./kestiva-<version>.x86_64.rpm"
                                                         : "sudo pacman -U ./kestiva-<version>.pkg.tar.zst";
    return Errorf("%s belongs to the kestiva package (%s), which updates it — refusing.\n  Install the new release's "
                  "package instead: %s",
                  o.binary_path.c_str(), o.package_manager.c_str(), how.c_str());
  }
  const std::string name = "kestiva-sync-" + std::string(version::kOS) + "-" + std::string(version::kArch);
  const std::string artifact = o.install_base + "/dl/latest/" + name;
  const std::string checksum = artifact + ".sha256";
  const std::string sig = checksum + ".sig";
  if (o.release_key.empty()) {
    return Error::New("this build carries no release signing key (a dev build?), so it cannot verify an update — "
                      "refusing.\n  Re-install with the installer instead: curl --proto '=https' --tlsv1.2 -sSf " +
                      o.install_base + "/sync.sh | sh");
  }
  out << "kestiva-sync " << o.running_version << " — checking " << o.install_base << " for a newer build…\n"
      << std::flush;
  const std::string dir = std::filesystem::path(o.binary_path).parent_path().string();
  std::string tmp = dir + "/.kestiva-sync.update-" + RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Errorf("need write access to %s (try sudo for a root install): %s", dir.c_str(), std::strerror(errno));
  }
  bool moved = false;
  struct Cleanup {
    int& fd;
    const std::string& tmp;
    bool& moved;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!moved) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, moved};
  net::Client first = UpdateClient(o, UpdateRedirectPolicy(o.install_base, o.allowlist));
  if (Error e = DownloadVerified(o, first, artifact, checksum, sig, fd)) return e;
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    fd = -1;
    return Errorf("close %s: %s", tmp.c_str(), std::strerror(errno));
  }
  fd = -1;
  if (::chmod(tmp.c_str(), 0755) != 0) return Errorf("chmod %s: %s", tmp.c_str(), std::strerror(errno));
  std::string next = BinaryVersion(tmp);
  if (!next.empty() && next == o.running_version) {
    out << "Already up to date (" << o.running_version << ").\n";
    return {};
  }
  if (Error e = CheckNotDowngrade(next, o.running_version, o.allow_downgrade)) return e;
  if (::rename(tmp.c_str(), o.binary_path.c_str()) != 0) {
    return Errorf("replace %s (permission? try sudo for a root install): %s", o.binary_path.c_str(),
                  std::strerror(errno));
  }
  moved = true;
  out << "Updated kestiva-sync → " << (next.empty() ? "the latest build" : next) << "  (" << o.binary_path << ")\n"
      << std::flush;
  Error restarted = o.restart ? o.restart() : Error::New("no service manager");
  if (!restarted) {
    out << "Restarted the kestiva-sync service — the new version is live.\n";
  } else {
    out << "Updated, but could not restart the service automatically (" << restarted.Message()
        << ").\n  Restart it yourself:  " << o.restart_hint << "\n";
  }
  return {};
}

}  // namespace kestiva::server::cli
