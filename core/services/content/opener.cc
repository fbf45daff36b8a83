#include "core/services/content/opener.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/services/content/content_service.h"

extern char** environ;

namespace kestiva::services::content {
namespace {

Error SpawnAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return Errorf("start %s: %s", argv[0].c_str(), std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait for %s: %s", argv[0].c_str(), std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("%s exited with status %d", argv[0].c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return {};
}

Error Launch(const std::string& path, const SpawnFunc& spawn) {
  if (path.empty() || path[0] != '/') return Errorf("open %s: not an absolute path", path.c_str());
  std::vector<std::string> argv = {"xdg-open", path};
  return spawn ? spawn(argv) : SpawnAndWait(argv);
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
