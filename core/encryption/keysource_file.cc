/*
 * Maps a service and account to file names in one directory and moves key text in and out of them.
 * ReadKey looks for the file, checks the directory, then checks and reads through one open
 * descriptor before DecodeKeyText judges the content. WriteKey and WriteMarker both end in
 * WriteAtomic, which creates and checks the directory before it writes. The object holds just the
 * directory path, so all other state is on disk.
 */
#include "core/encryption/keysource_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/aes.h"
#include "core/encryption/base64.h"

namespace kestiva::encryption {

const Error kErrNoKeyFile = Error::New("encryption: no key file");

namespace {

// Upper limit on what ReadKey takes in. A 32-byte key needs 45 bytes: 44 base64 characters and a
// newline.
constexpr size_t kMaxKeyFileBytes = 4096;

// Replaces each byte outside the allowed set, so a slash in a name cannot add a path component:
// "a/b c" becomes "a_b_c". Dots stay, which is harmless inside a single file name.
std::string Sanitize(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

// Keeps the errno value as the payload besides its text, so code further up can test the number.
Error SysError(std::string_view what, int err) {
  return Error::WithPayload(std::string(what) + ": " + std::strerror(err), err);
}

// Closes a descriptor on every path out of a scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<SecretString> DecodeKeyText(std::string_view text) {
  auto key = Base64DecodeSecret(text);
  if (!key) return Fail(Wrap("is not valid base64", key.error()));
  // With padding, 31 and 32 bytes both encode to 44 characters, so the length of the text would
  // not tell them apart; the decoded size does.
  if (key->size() != kKeySize) return Fail(Errorf("is %zu bytes, want 32", key->size()));
  return key;
}

std::string FileKeyStore::KeyPath(std::string_view service, std::string_view account) const {
  return dir_ + "/" + Sanitize(service) + "." + Sanitize(account) + ".key";
}

std::string FileKeyStore::MarkerPath(std::string_view service, std::string_view account) const {
  return dir_ + "/" + Sanitize(service) + "." + Sanitize(account) + ".in-keyring";
}

Error FileKeyStore::CheckDir(bool create) const {
  if (create) {
    // Parents are made 0700 as well: nothing on the way to a key needs to
    // be readable by others.
    for (size_t pos = 1; pos != std::string::npos;) {
      // The search starts at 1 to skip the root slash. For "/a/b" it finds the slash at 2 and
      // makes "/a", then finds none from 3 on, makes "/a/b" and ends. EEXIST is accepted for each
      // part; the checks below judge the last one.
      pos = dir_.find('/', pos);
      std::string part = pos == std::string::npos ? dir_ : dir_.substr(0, pos);
      if (pos != std::string::npos) ++pos;
      if (part.empty() || ::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
      return Wrap("encryption: create key dir", SysError("mkdir " + part, errno));
    }
  }
  struct stat st;
  if (::lstat(dir_.c_str(), &st) != 0) return SysError("lstat " + dir_, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("encryption: key dir %s is not a directory", dir_.c_str());
  if (st.st_uid != ::geteuid()) {
    return Errorf("encryption: key dir %s is not owned by the current user; refusing to use it",
                  dir_.c_str());
  }
  // Any group or other bit triggers the repair: 0755 & 077 is 055, while 0700 gives 0.
  if ((st.st_mode & 077) != 0) {
    Logf("WARN: encryption: key dir %s had mode %#o; repairing to 0700", dir_.c_str(),
         unsigned(st.st_mode & 07777));
    if (::chmod(dir_.c_str(), 0700) != 0) {
      return Wrap("encryption: repair key dir mode", SysError("chmod " + dir_, errno));
    }
  }
  return {};
}

Result<SecretString> FileKeyStore::ReadKey(std::string_view service, std::string_view account) const {
  std::string path = KeyPath(service, account);
  struct stat st;
  // This comes before CheckDir so that a directory not made yet also gives ENOENT and is reported
  // as kErrNoKeyFile.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(kErrNoKeyFile);
    return Fail(Wrap("encryption: stat key file", SysError("lstat " + path, errno)));
  }
  if (auto err = CheckDir(false)) return Fail(err);
  // O_NOFOLLOW makes a symlink fail here. O_NONBLOCK keeps a FIFO under this name from blocking
  // the open, so that the file type check below can refuse it.
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    return Fail(Wrap("encryption: open key file " + path + " (refusing a symlink or unreadable file)",
                     SysError("open " + path, errno)));
  }
  // From here on the checks use the descriptor, so they apply to the very file that is read, even
  // if the path has been replaced since the lstat.
  if (::fstat(f.fd, &st) != 0) return Fail(Wrap("encryption: stat key file", SysError("fstat", errno)));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("encryption: key file %s is not a regular file; refusing to use it", path.c_str()));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(Errorf("encryption: key file %s is not owned by the current user; refusing to use it",
                       path.c_str()));
  }
  // The mask includes the owner's execute bit, so 0700 is tightened too: 0700 & 0177 is 0100.
  if ((st.st_mode & 0177) != 0) {
    Logf("WARN: encryption: key file %s had mode %#o; repairing to 0600", path.c_str(),
         unsigned(st.st_mode & 07777));
    if (::fchmod(f.fd, 0600) != 0) {
      return Fail(Wrap("encryption: repair key file mode", SysError("fchmod " + path, errno)));
    }
  }
  // Allocated once at full size, so reading never regrows the buffer. The loop collects short
  // reads until end of file or a full buffer.
  SecretString buf(kMaxKeyFileBytes, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("encryption: read key file", SysError("read " + path, errno)));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  buf.resize(got);
  auto key = DecodeKeyText(TrimSpace(buf));
  if (!key) {
    return Fail(Error::WithCause("encryption: key file " + path + " " + key.error().Message(),
                                 key.error()));
  }
  return key;
}

// Makes a rename or unlink in the directory durable. It is best effort: the change has already
// happened, so a failure here is not reported.
void FileKeyStore::SyncDir() const {
  Fd d{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

Error FileKeyStore::WriteAtomic(const std::string& path, std::string_view content) const {
  if (auto err = CheckDir(true)) return err;
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. mkostemp fills in the X characters in place, so tmp then holds the real name for
  // unlink and rename.
  std::string tmp = dir_ + "/.tmp-key-XXXXXX";
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (f.fd < 0) return Wrap("encryption: create temp key file", SysError("mkstemp", errno));
  // The error number comes in as an argument because close and unlink may overwrite errno.
  // Resetting f.fd keeps the destructor from closing the descriptor twice.
  auto fail = [&](std::string_view what, std::string_view op, int err) {
    ::close(f.fd);
    f.fd = -1;
    ::unlink(tmp.c_str());
    return Wrap(what, SysError(op, err));
  };
  if (::fchmod(f.fd, 0600) != 0) return fail("encryption: chmod temp key file", "fchmod", errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("encryption: write temp key file", "write", errno);
    }
    done += size_t(n);
  }
  if (::fsync(f.fd) != 0) return fail("encryption: fsync temp key file", "fsync", errno);
  // Taken out of f so that the result of close can be checked and the destructor does not close it
  // again. The error must be seen before the rename puts the file in place.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Wrap("encryption: close temp key file", SysError("close", err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Wrap("encryption: rename key file", SysError("rename " + path, err));
  }
  SyncDir();
  return {};
}

Error FileKeyStore::WriteKey(std::string_view service, std::string_view account,
                             std::string_view key) const {
  if (key.size() != kKeySize) return Errorf("encryption: key is %zu bytes, want 32", key.size());
  return WriteAtomic(KeyPath(service, account), Base64EncodeSecret(key) + "\n");
}

Error FileKeyStore::RemoveKey(std::string_view service, std::string_view account) const {
  std::string path = KeyPath(service, account);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove " + path, errno);
  SyncDir();
  return {};
}

bool FileKeyStore::MarkerExists(std::string_view service, std::string_view account) const {
  struct stat st;
  // Only the name matters, not the content; lstat also counts a dangling symlink.
  return ::lstat(MarkerPath(service, account).c_str(), &st) == 0;
}

Error FileKeyStore::WriteMarker(std::string_view service, std::string_view account) const {
  if (MarkerExists(service, account)) return {};
  return WriteAtomic(MarkerPath(service, account), "");
}

}  // namespace kestiva::encryption
