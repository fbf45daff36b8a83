#include "core/platform/open.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <unordered_set>

#include "core/base/text.h"

extern char** environ;

namespace kestiva::platform {

const Error errExecutableFileType = Error::New("platform: refusing to open an executable file type");

namespace {

// Types that Windows, macOS or a Linux desktop would run or install when
// opened, so a saved attachment of one is never handed to the opener.
const std::unordered_set<std::string_view>& ExecutableTypes() {
  static const std::unordered_set<std::string_view> kTypes = {
      ".exe",
      ".com",
      ".bat",
      ".cmd",
      ".msi",
      ".msp",
      ".msix",
      ".appx",
      ".scr",
      ".pif",
      ".hta",
      ".cpl",
      ".js",
      ".jse",
      ".vbs",
      ".vbe",
      ".wsf",
      ".wsh",
      ".ps1",
      ".psm1",
      ".psd1",
      ".lnk",
      ".url",
      ".reg",
      ".inf",
      ".scf",
      ".msc",
      ".gadget",
      ".application",
      ".appref-ms",
      ".settingcontent-ms",
      ".library-ms",
      ".chm",
      ".diagcab",
      ".xll",
      ".jar",
      ".iso",
      ".img",
      ".vhd",
      ".vhdx",
      ".app",
      ".command",
      ".tool",
      ".terminal",
      ".pkg",
      ".mpkg",
      ".workflow",
      ".scpt",
      ".scptd",
      ".applescript",
      ".action",
      ".definition",
      ".fileloc",
      ".webloc",
      ".inetloc",
      ".dmg",
      ".prefpane",
      ".kext",
      ".desktop",
      ".sh",
      ".bash",
      ".zsh",
      ".csh",
      ".run",
      ".bin",
      ".appimage",
      ".flatpakref",
      ".deb",
      ".rpm",
      ".apk",
      ".elf",
      // Scripts that a desktop may hand to their interpreter.
      ".py",
      ".pl",
  };
  return kTypes;
}

}  // namespace

Error OpenPath(const std::string& target) {
  if (target.empty()) return Error::New("platform: open: empty target");
  if (target.front() == '-') {
    return Errorf("platform: open %s: target must not start with '-'", Quote(target).c_str());
  }
  // posix_spawnp looks the opener up on PATH and runs it directly: the
  // target is one argument and no shell ever reads it.
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    return Wrap("platform: open " + Quote(target), Error::New(std::strerror(rc)));
  }
  // Reap the opener so it does not linger as a zombie; what it then finds
  // to open the target with is not ours to report.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<std::string> ValidateExternalURL(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(Error::New("open url: empty url"));
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(Wrap("open url: parse", Error::New(parsed.error().message())));
  boost::urls::url u(*parsed);
  std::string scheme = ToLowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("open url: unsupported scheme %s (only http/https allowed)", Quote(scheme).c_str()));
  }
  if (u.encoded_host().empty()) return Fail(Error::New("open url: missing host"));
  u.normalize();
  return std::string(u.buffer());
}

Error OpenURL(std::string_view text) {
  auto url = ValidateExternalURL(text);
  if (!url) return url.error();
  return OpenPath(*url);
}

bool LooksExecutableContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  for (std::string_view magic : {std::string_view("\x7f" "ELF"), std::string_view("MZ"), std::string_view("#!")}) {
    if (head.rfind(magic, 0) == 0) return true;
  }
  for (std::string_view group : {"[Desktop Entry]", "[KDE Desktop Entry]", "[Desktop Action"}) {
    if (head.find(group) != std::string::npos) return true;
  }
  return false;
}

Error CheckOpenableFile(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return Errorf("platform: open file %s: path must be absolute", Quote(path).c_str());
  }
  const std::string base = path.substr(path.find_last_of('/') + 1);
  auto refuse = [&] { return Error::WithCause(errExecutableFileType.Message() + ": " + base, errExecutableFileType); };
  if (IsExecutableFileName(path)) return refuse();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Errorf("platform: open file %s: not a file", Quote(path).c_str());
  }
  if ((st.st_mode & 0111) != 0 || LooksExecutableContent(path)) return refuse();
  return {};
}

Error OpenFile(const std::string& path) {
  if (Error e = CheckOpenableFile(path)) return e;
  return OpenPath(path);
}

bool IsExecutableFileName(std::string_view name) {
  if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Windows drops trailing dots and blanks when it opens a file, so
  // "invoice.exe. " is still a program there.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = ToLowerASCII(name.substr(dot));
  return ExecutableTypes().count(ext) > 0;
}

}  // namespace kestiva::platform
