#include "core/services/content/opener.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/platform/open.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {
namespace {

Error Launch(const std::string& path, const SpawnFunc& spawn) {
  if (path.empty() || path[0] != '/') return Errorf("open %s: not an absolute path", path.c_str());
  std::vector<std::string> argv = {"xdg-open", path};
  return spawn ? spawn(argv) : platform::OpenPath(path);
}

}  // namespace

bool LooksExecutable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[64] = {};
  in.read(head, sizeof head);
  std::string h(head, static_cast<size_t>(in.gcount()));
  if (h.rfind("\x7f"
              "ELF",
              0) == 0 ||
      h.rfind("MZ", 0) == 0 || h.rfind("#!", 0) == 0)
    return true;
  // A desktop entry may start with comments or blank lines.
  return h.find("[Desktop Entry]") != std::string::npos;
}

Error OpenFileWithDesktop(const std::string& path, const SpawnFunc& spawn) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Errorf("open %s: not a file", path.c_str());
  if (IsExecutableType(path, "") || LooksExecutable(path) || (st.st_mode & 0111) != 0) return errExecutableRefused;
  return Launch(path, spawn);
}

Error OpenPathWithDesktop(const std::string& dir, const SpawnFunc& spawn) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("open %s: not a folder", dir.c_str());
  return Launch(dir, spawn);
}

}  // namespace kestiva::services::content
