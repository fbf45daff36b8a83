#include "desktop/internal/appdirs/appdirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/log.h"

namespace kestiva::appdirs {

namespace {

Error ErrnoError(int err) { return Error::New(std::strerror(err)); }

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Creates the directory and its missing parents. These directories hold the
// database, keys and logs, so new ones are private to the user (parents
// that exist already keep their mode; see MakePrivate for the directory
// itself).
Error MkdirAll(const std::string& path) {
  if (path.empty()) return Error::New("empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : ErrnoError(ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(path.substr(0, slash))) return e;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError(errno);
  if (!IsDir(path)) return ErrnoError(ENOTDIR);
  return {};
}

// The directory must be this user's; a mode that lets anyone else in is
// tightened to 0700, since an earlier version or the user may have made it
// wider and every file inside (mail, keys, logs) is private.
Error MakePrivate(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError(errno);
  if (st.st_uid != ::geteuid()) return Error::New("not owned by the current user");
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), 0700) != 0) return ErrnoError(errno);
  Logf("appdirs: %s had mode %#o; tightened to 0700", path.c_str(), unsigned(st.st_mode & 07777));
  return {};
}

Result<std::string> Resolve(const char* env, const std::string& default_name, const char* what) {
  std::string dir;
  if (const char* v = std::getenv(env); v && *v) {
    // A relative value is taken from the folder the program was started in
    // and kept absolute from here on: the database is opened by URI, and
    // every other path is built on this one.
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(v, ec);
    if (ec) return Fail(Error::WithCause(std::string(what) + " " + v + ": " + ec.message(), Error::New(ec.message())));
    dir = abs.lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  } else {
    auto home = HomeDir();
    if (!home) return Fail(home.error());
    dir = *home + "/" + default_name;
  }
  if (Error e = MkdirAll(dir)) return Fail(Error::WithCause("create " + std::string(what) + " " + dir + ": " + e.Message(), e));
  if (Error e = MakePrivate(dir)) return Fail(Error::WithCause(std::string(what) + " " + dir + ": " + e.Message(), e));
  return dir;
}

// Renames old to new only when old exists and new does not.
Error RenameIfCarryOver(const std::string& from, const std::string& to) {
  if (Exists(to) || !Exists(from)) return {};
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError(errno);
  return {};
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  Error cause = Error::New("$HOME is not defined");
  return Fail(Error::WithCause("resolve home dir: " + cause.Message(), cause));
}

Result<std::string> AppDataDirNamed(const std::string& default_name) {
  return Resolve("KESTIVA_DATA_DIR", default_name, "app data dir");
}

Result<std::string> AppDataDir() { return AppDataDirNamed(".kestiva"); }

Result<std::string> ArchiveDir() { return Resolve("KESTIVA_ARCHIVE_DIR", "Kestiva", "archive dir"); }

Error MigrateLegacyDataDirs() {
  auto home = HomeDir();
  if (!home) return home.error();
  const std::string data = *home + "/.kestiva";
  if (Error e = RenameIfCarryOver(*home + "/.tovrin", data)) return Wrap("migrate app data dir", e);

  if (IsDir(data) && IsFile(data + "/tovrin.db") && !Exists(data + "/kestiva.db")) {
    // The write-ahead log and shared-memory files move before the database:
    // if a rename fails part-way, the database stays under its old name with
    // whatever log it had, and the next start tries again. Moving the
    // database first could leave it under the new name without its log,
    // losing the commits that only the log holds.
    for (const char* suffix : {"-wal", "-shm", ""}) {
      std::string from = data + "/tovrin.db" + suffix;
      std::string to = data + "/kestiva.db" + suffix;
      if (!IsFile(from)) continue;
      if (::rename(from.c_str(), to.c_str()) != 0) {
        Error cause = ErrnoError(errno);
        return Error::WithCause("rename " + from + ": " + cause.Message(), cause);
      }
    }
  }

  if (Error e = RenameIfCarryOver(*home + "/Tovrin", *home + "/Kestiva")) return Wrap("migrate archive dir", e);
  return {};
}

}  // namespace kestiva::appdirs
