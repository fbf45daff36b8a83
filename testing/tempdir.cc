/*
 * Makes a uniquely named directory and owns its path until destruction or a move. An empty path_
 * means nothing is owned, and the destructor, move assignment and Remove() all rely on that.
 */
#include "testing/tempdir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kestiva::testing {

TempDir::TempDir(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string base = (env && *env) ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string templ = base + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp writes the chosen suffix over the X's in place and needs a terminated, writable
  // buffer, hence the copy of templ.
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {  // mkdtemp creates it 0700
    std::fprintf(stderr, "TempDir: mkdtemp(%s): %s\n", templ.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, or overwriting path_ would leave it on disk.
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) std::fprintf(stderr, "TempDir: remove %s: %s\n", path_.c_str(), ec.message().c_str());
  path_.clear();
}

}  // namespace kestiva::testing
