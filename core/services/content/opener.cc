/*
 * Hands a file or a folder to the desktop's default application: each entry point makes its own
 * check of the path, then both go through Launch.
 */
#include "core/services/content/opener.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/platform/open.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {
namespace {

Error Launch(const std::string& path, const SpawnFunc& spawn) {
  // A path that starts with '/' cannot be read as an option by xdg-open.
  if (path.empty() || path[0] != '/') return Errorf("open %s: not an absolute path", path.c_str());
  std::vector<std::string> argv = {"xdg-open", path};
  return spawn ? spawn(argv) : platform::OpenPath(path);
}

}  // namespace

Error OpenFileWithDesktop(const std::string& path, const SpawnFunc& spawn) {
  if (Error e = platform::CheckOpenableFile(path)) return e;
  return Launch(path, spawn);
}

Error OpenPathWithDesktop(const std::string& dir, const SpawnFunc& spawn) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder passes.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("open %s: not a folder", dir.c_str());
  return Launch(dir, spawn);
}

}  // namespace kestiva::services::content
