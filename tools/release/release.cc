/*
 * Implements the commands of a release tool: making an Ed25519 key pair, signing a file, and
 * printing two kinds of JSON manifest with SHA-256 digests. Main parses the arguments, calls the
 * functions above it and collects the text for both output streams in strings, so it can run
 * without a process of its own. Keys and signatures travel as base64 lines; the seed is the
 * private key. Signing works on a file's exact bytes, so a manifest must be saved unchanged
 * between printing and signing.
 */
#include "tools/release/release.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/base/json.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/curve.h"
#include "core/services/shellaudit/shellaudit.h"

namespace kestiva::release {
namespace {

// Reads errno, so it must be called before anything else that may change it, such as close.
Error Errno(const std::string& what) { return Errorf("%s: %s", what.c_str(), std::strerror(errno)); }

// Reads a whole file of at most `limit` bytes; exactly `limit` is accepted. The size is checked
// while reading, so memory use passes the limit by at most one 4096-byte buffer. O_NOFOLLOW
// refuses a path whose last part is a symbolic link.
Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Errno("open " + path));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      Error e = Errno("read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return Fail(Errorf("%s is larger than %zu bytes", path.c_str(), limit));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// The public half is derived from the 32-byte random seed, so keeping the seed alone is enough to
// sign later.
Result<KeyPair> NewKeyPair() {
  auto seed = TryRandomBytes(32);
  if (!seed) return Fail(seed.error());
  auto pub = keys::Ed25519Public(*seed);
  if (!pub) return Fail(pub.error());
  return KeyPair{encryption::Base64Encode(*seed), encryption::Base64Encode(*pub)};
}

Error WritePrivateKey(const std::string& path, const KeyPair& pair) {
  // O_EXCL makes an existing file an error: a second keygen on the same path can't destroy a
  // release key.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("create " + path);
  const std::string text = pair.seed_b64 + "\n";
  // fsync belongs to success here, so the public key is not printed before the private one has
  // been flushed.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  Error e = ok ? Error() : Errno("write " + path);
  ::close(fd);
  // The file was created by this call, so removing it loses no earlier key and lets the command be
  // run again.
  if (e) ::unlink(path.c_str());
  return e;
}

Result<std::string> ReadPrivateKey(const std::string& path) {
  auto text = ReadSmallFile(path, 1024);
  if (!text) return text;
  // 32 bytes make 44 base64 characters plus the newline WritePrivateKey adds, far below the 1024
  // limit. TrimSpace takes the newline off before decoding.
  auto seed = encryption::Base64Decode(TrimSpace(*text));
  if (!seed || seed->size() != 32) return Fail(Errorf("%s does not hold a 32-byte base64 key", path.c_str()));
  return *seed;
}

// `seed` is the raw 32 bytes from ReadPrivateKey, not their base64 form. The 64-byte signature
// becomes 88 characters and a newline.
Result<std::string> SignBytes(const std::string& seed, std::string_view bytes) {
  auto sig = keys::Ed25519Sign(seed, bytes);
  if (!sig) return Fail(sig.error());
  return encryption::Base64Encode(*sig) + "\n";
}

// Returns the SHA-256 in hex and the size. The size is counted from the bytes hashed, not asked of
// the file system, so both describe the same content. Unlike ReadSmallFile this follows links and
// has no limit; the callers set their own.
Result<std::pair<std::string, int64_t>> HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open " + path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return Fail(Error::New("sha256: cannot start"));
  }
  // Reads 1 MiB at a time, so a large artifact is never held in memory whole.
  std::string buf(1 << 20, '\0');
  int64_t size = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Errno("read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    size += n;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return std::make_pair(keys::Hex(std::string_view(reinterpret_cast<const char*>(digest), len)), size);
}

Result<std::string> UpdateManifest(const std::string& channel, const std::string& version,
                                   const std::string& published_at, const std::vector<ArtifactFile>& files) {
  if (TrimSpace(version).empty()) return Fail(Error::New("manifest: no version"));
  OrderedJson arts = OrderedJson::object();
  for (const auto& f : files) {
    auto h = HashFile(f.path);
    if (!h) return Fail(h.error());
    // An empty file is refused, while one of exactly 1073741824 bytes (1 GiB) still passes.
    if (h->second < 1 || h->second > (int64_t{1} << 30)) {
      return Fail(Errorf("%s: an artifact holds 1 byte to 1 GiB", f.path.c_str()));
    }
    // Only the last part of the path is published: "out/app.tar" is listed as "app.tar".
    OrderedJson a{{"filename", std::filesystem::path(f.path).filename().string()},
                  {"sha256", h->first},
                  {"size", h->second}};
    // Without an address the "url" field is left out, not written empty.
    if (!f.url.empty()) {
      if (!f.url.starts_with("https://")) return Fail(Errorf("%s: artifact addresses are https", f.url.c_str()));
      a["url"] = f.url;
    }
    arts[f.key] = a;
  }
  return DumpJSON(OrderedJson{{"schema", 1},
                              {"channel", channel},
                              {"version", std::string(TrimSpace(version))},
                              {"published_at", published_at},
                              {"artifacts", arts}}) +
         "\n";
}

// Lists every regular file below `dir` with its digest, by its path relative to `dir`. One link or
// unsuitable name fails the whole list instead of being skipped.
Result<std::string> LumbetManifest(const std::string& dir, const std::string& build) {
  if (!services::shellaudit::ParseShellBuild(build)) {
    return Fail(Errorf("build %s: write b and a number above 0", Json(build).dump().c_str()));
  }
  std::error_code ec;
  const std::filesystem::path root(dir);
  std::vector<std::string> names;
  // With `ec` passed in, errors end the loop instead of throwing. The check after the loop tells a
  // failed walk from a finished one, so a partial list is never returned.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Must come before is_regular_file, which follows links and would take a link to a file for
    // the file itself.
    if (it->is_symlink()) return Fail(Errorf("%s is a link; a shell holds plain files", it->path().c_str()));
    if (!it->is_regular_file()) continue;
    std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    if (!services::shellaudit::SafeShellPath(rel)) return Fail(Errorf("%s: not a name the phone can load", rel.c_str()));
    names.push_back(rel);
  }
  if (ec) return Fail(Errorf("read %s: %s", dir.c_str(), ec.message().c_str()));
  // Compared with the full relative path, so "sub/app.js" does not count as "app.js".
  for (const char* must : {"index.html", "app.js", "sw.js"}) {
    if (std::find(names.begin(), names.end(), must) == names.end()) {
      return Fail(Errorf("%s has no %s", dir.c_str(), must));
    }
  }
  if (names.size() > 500) return Fail(Errorf("%s holds %zu files; at most 500", dir.c_str(), names.size()));
  // Directory order is unspecified; sorting makes the same files and build give the same text on
  // every run.
  std::sort(names.begin(), names.end());
  OrderedJson files = OrderedJson::object();
  for (const auto& n : names) {
    auto h = HashFile((root / n).string());
    if (!h) return Fail(h.error());
    files[n] = h->first;
  }
  return DumpJSON(OrderedJson{{"schema", 1}, {"kind", "kestiva-lumbet-shell"}, {"build", build}, {"files", files}}) +
         "\n";
}

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  kestiva-release keygen PRIVATE-KEY-FILE\n"
    "      makes a release key pair: the private key goes to a new file (mode 0600),\n"
    "      the public key (the build's release key) is printed\n"
    "  kestiva-release sign PRIVATE-KEY-FILE FILE\n"
    "      writes FILE.sig, the signature of FILE's exact bytes\n"
    "  kestiva-release manifest --channel C --version V [--published-at T] [--url KEY=URL] KEY=FILE...\n"
    "      prints the update manifest of the release's artifacts\n"
    "  kestiva-release lumbet-manifest --build bN DIR\n"
    "      prints the code list of the built phone shell in DIR\n";

// Writes a temporary file beside the target and renames it, so a reader finds either the old
// content or the complete new one. An existing file at `path` is replaced. The temporary name
// shares the directory because rename doesn't work across file systems.
Error WriteNew(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp-" + RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("create " + tmp);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Errno("write " + path);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace

// Returns 0 on success, 1 when a command failed and 2 with the usage text when no command matched.
// A known command with the wrong number of arguments also ends at the usage text, as the count is
// part of each match except that of "manifest".
int Main(const std::vector<std::string>& args, std::string* out, std::string* err) {
  auto fail = [&](const std::string& text) {
    *err += "kestiva-release: " + text + "\n";
    return 1;
  };
  if (args.empty()) {
    *err += kUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "keygen" && args.size() == 2) {
    auto pair = NewKeyPair();
    if (!pair) return fail(pair.error().Message());
    // The public key is added to the output only after the private key is stored, so no public key
    // is shown without its counterpart.
    if (Error e = WritePrivateKey(args[1], *pair)) return fail(e.Message());
    *out += pair->public_b64 + "\n";
    return 0;
  }
  if (cmd == "sign" && args.size() == 3) {
    auto seed = ReadPrivateKey(args[1]);
    if (!seed) return fail(seed.error().Message());
    // Signs at most 16 MiB, since the whole file is held in memory for Ed25519.
    auto bytes = ReadSmallFile(args[2], size_t{16} << 20);
    if (!bytes) return fail(bytes.error().Message());
    auto sig = SignBytes(*seed, *bytes);
    if (!sig) return fail(sig.error().Message());
    if (Error e = WriteNew(args[2] + ".sig", *sig)) return fail(e.Message());
    *out += args[2] + ".sig\n";
    return 0;
  }
  if (cmd == "manifest") {
    std::string channel, version, published = FormatRFC3339(std::chrono::system_clock::now());
    std::map<std::string, std::string> urls;
    std::vector<ArtifactFile> files;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Takes the next argument and moves the loop's own index past it, so a value isn't parsed
      // again as an artifact. `a` still refers to the flag afterwards.
      auto value = [&]() -> std::optional<std::string> {
        if (i + 1 >= args.size()) return std::nullopt;
        return args[++i];
      };
      if (a == "--channel" || a == "--version" || a == "--published-at" || a == "--url") {
        auto v = value();
        if (!v) return fail(a + " needs a value");
        if (a == "--channel") channel = *v;
        if (a == "--version") version = *v;
        if (a == "--published-at") published = *v;
        if (a == "--url") {
          // Split at the first "=", so an address may contain more of them: "k=u?x=1" gives key
          // "k" and address "u?x=1".
          size_t eq = v->find('=');
          if (eq == std::string::npos) return fail("--url takes KEY=URL");
          urls[v->substr(0, eq)] = v->substr(eq + 1);
        }
        continue;
      }
      size_t eq = a.find('=');
      // An empty key is refused here; an empty file name gets through and fails when HashFile
      // opens it.
      if (eq == std::string::npos || eq == 0) return fail("artifacts are KEY=FILE: " + a);
      files.push_back({a.substr(0, eq), a.substr(eq + 1), ""});
    }
    if (channel.empty() || files.empty()) return fail("manifest needs --channel and at least one KEY=FILE");
    // Addresses are matched after all arguments are read, so --url may stand before or after its
    // KEY=FILE.
    for (auto& f : files) {
      if (auto it = urls.find(f.key); it != urls.end()) f.url = it->second;
    }
    auto m = UpdateManifest(channel, version, published, files);
    if (!m) return fail(m.error().Message());
    *out += *m;
    return 0;
  }
  // The order is fixed: --build, its value, then the directory.
  if (cmd == "lumbet-manifest" && args.size() == 4 && args[1] == "--build") {
    auto m = LumbetManifest(args[3], args[2]);
    if (!m) return fail(m.error().Message());
    *out += *m;
    return 0;
  }
  *err += kUsage;
  return 2;
}

}  // namespace kestiva::release
