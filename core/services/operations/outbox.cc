// Outbox message files. See outbox.h.
#include "core/services/operations/outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/base/files.h"

namespace kestiva::services::operations {
namespace {

// Reads errno as it stands, so call it straight after the failing call, before another one can
// overwrite it.
Error Errno(const std::string& what) { return Errorf("%s: %s", what.c_str(), std::strerror(errno)); }

}  // namespace

Outbox::Outbox(std::function<Result<std::string>()> data_dir) : data_dir_(std::move(data_dir)) {}

Outbox Outbox::InDir(std::string data_dir) {
  return Outbox([dir = std::move(data_dir)]() -> Result<std::string> { return dir; });
}

Result<std::string> Outbox::outboxDir() const {
  // An empty std::function would throw when called; this turns it into an ordinary error.
  if (!data_dir_) return Fail(Error::New("outbox: no data directory"));
  auto base = data_dir_();
  if (!base) return Fail(base.error());
  std::string dir = *base + "/outbox";
  // A folder that already exists is the normal case. Only the last level is created, so the data
  // directory itself has to exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Wrap("create outbox dir", Errno(dir)));
  // An existing folder keeps its place but not looser permissions.
  ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<std::string> Outbox::PathFor(std::string_view raw_ref) const {
  std::string_view name = raw_ref;
  // Keeps what follows the last slash: "a/b/ref-1" becomes "ref-1.eml" in the folder, and "a/"
  // leaves nothing and fails below. References that differ only before the slash share one file.
  if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty()) return Fail(Errorf("outbox: raw reference %s names no file", std::string(raw_ref).c_str()));
  // Resolving a path goes through outboxDir, so it also creates the folder when that is missing.
  auto dir = outboxDir();
  if (!dir) return dir;
  return *dir + "/" + std::string(name) + ".eml";
}

Error Outbox::saveOutboxRaw(std::string_view raw_ref, std::string_view raw) const {
  auto path = PathFor(raw_ref);
  if (!path) return path.error();
  if (Error e = WriteFileAtomic(*path, raw)) return Wrap("write outbox file", e);
  return {};
}

Result<std::string> Outbox::loadOutboxRaw(std::string_view raw_ref) const {
  auto path = PathFor(raw_ref);
  if (!path) return path;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Fail(Errno("open " + *path));
  std::ostringstream buf;
  // An empty file sets the fail bit on buf, not on in, so it loads as an empty string rather than
  // an error.
  buf << in.rdbuf();
  if (in.bad()) return Fail(Errno("read " + *path));
  return buf.str();
}

void Outbox::deleteOutboxRaw(std::string_view raw_ref) const {
  auto path = PathFor(raw_ref);
  if (path) ::unlink(path->c_str());
}

}  // namespace kestiva::services::operations
