// Key files of the identity directory and the epoch ring: JSON written
// under a temporary name and renamed into place, erased by overwriting
// before removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/e2e/config.h"
#include "core/e2e/internal.h"

namespace kestiva::e2e {

Result<std::string> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first, because building the message may change it before the ENOENT check.
    int e = errno;
    Error err = Errorf("open %s: %s", path.c_str(), std::strerror(e));
    // The cause lets IsNotExist tell an absent file from other failures, while the message still
    // names the path.
    if (e == ENOENT) return Fail(Error::WithCause(err.Message(), kErrNotFound));
    return Fail(err);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errorf("read %s: %s", path.c_str(), std::strerror(errno));
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after the append, so memory use passes 16 MiB by at most one 64 KiB read; a file of
    // exactly 16 MiB is accepted.
    if (out.size() > (16u << 20)) {
      ::close(fd);
      return Fail(Errorf("read %s: file too large", path.c_str()));
    }
  }
  ::close(fd);
  return out;
}

Error MakePrivateDir(const std::string& dir) {
  std::string part;
  for (size_t i = 0; i <= dir.size(); ++i) {
    // Each prefix that ends before a slash is made in turn, parents first: "/a/b" gives "/a", then
    // "/a/b". The leading slash is skipped.
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      part = dir.substr(0, i);
      // A directory that already exists is accepted and keeps its present mode.
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        return Errorf("mkdir %s: %s", part.c_str(), std::strerror(errno));
      }
    }
  }
  return {};
}

bool IsNotExist(const Error& err) { return Is(err, kErrNotFound); }

Result<KeyFile> ReadKeyFile(const std::string& path, Sealer* sealer) {
  auto raw = ReadKeyFile(path);
  if (!raw) return Fail(raw.error());
  auto j = ParseJSON(*raw);
  if (!j) return Fail(Wrap("e2e: " + path, j.error()));
  if (!j->is_object()) return Fail(Wrap("e2e: " + path, Error::New("not a JSON object")));
  bool sealed = false;
  std::string key_text;
  KeyFile kf;
  // The JSON getters throw on a value of the wrong type; the catch turns that into an error that
  // names the file.
  try {
    if (j->contains("sealed")) sealed = j->at("sealed").get<bool>();
    if (j->contains("key")) key_text = j->at("key").get<std::string>();
    if (j->contains("created")) kf.created = j->at("created").get<int64_t>();
    if (j->contains("kid")) kf.kid = j->at("kid").get<uint32_t>();
  } catch (const std::exception& e) {
    return Fail(Wrap("e2e: " + path, Error::New(e.what())));
  }
  auto bytes = keys::DecodeBase64URL(key_text);
  if (!bytes) return Fail(Wrap("e2e: " + path, bytes.error()));
  // The file's own flag decides, so a plain key file is readable even when a sealer is configured.
  if (!sealed) {
    kf.key.assign(bytes->begin(), bytes->end());
    keys::Wipe(*bytes);
    return kf;
  }
  if (sealer == nullptr) return Fail(Errorf("e2e: %s is sealed but no sealer is configured", path.c_str()));
  auto opened = sealer->Open(*bytes);
  if (!opened) return Fail(Wrap("e2e: open " + path, opened.error()));
  kf.key = std::move(*opened);
  return kf;
}

Error WriteKeyFile(const std::string& path, std::string_view key, int64_t created, uint32_t kid, Sealer* sealer) {
  OrderedJson j;
  j["v"] = 1;
  if (sealer != nullptr) {
    auto sealed = sealer->Seal(key);
    if (!sealed) return sealed.error();
    j["sealed"] = true;
    j["key"] = keys::Base64URL(*sealed);
  } else {
    j["sealed"] = false;
    j["key"] = keys::Base64URL(key);
  }
  // Zero means not given for both fields, and they are then left out of the file.
  if (created != 0) j["created"] = created;
  if (kid != 0) j["kid"] = kid;
  size_t slash = path.rfind('/');
  // "/d/7.key" makes "/d"; a bare name or a file directly under the root has no directory to make.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakePrivateDir(path.substr(0, slash))) return err;
  }
  std::string text = DumpJSON(j);
  Error err = WriteFileAtomic(path, text, 0600);
  // The text holds the key itself when no sealer is used, so it is wiped whether or not the write
  // succeeded.
  keys::Wipe(text);
  return err;
}

// Best effort: a failed open or write only ends the overwriting, and the file is removed anyway.
void EraseFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Without O_TRUNC the file keeps its length while zeros replace its content; 5000 bytes take
    // writes of 4096 and 904.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      static const char kZeros[4096] = {};
      off_t left = st.st_size;
      while (left > 0) {
        ssize_t n = ::write(fd, kZeros, static_cast<size_t>(std::min<off_t>(left, sizeof kZeros)));
        if (n <= 0) break;
        left -= n;
      }
      ::fsync(fd);
      ::close(fd);
    }
  }
  ::unlink(path.c_str());
}

}  // namespace kestiva::e2e
