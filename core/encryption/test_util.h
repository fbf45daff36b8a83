// Helpers shared by the tests of this package.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/log.h"

namespace kestiva::encryption::testutil {

// A fresh directory removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestiva-enc-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Captures the process log for the life of the object.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    SetLogWriter([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() {
    // Standard error is the last place a log line can go: a failed write
    // there has nowhere to be told.
    SetLogWriter([](std::string_view line) { [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size()); });
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string all;
    for (auto& l : lines) all += l;
    return all;
  }
};

inline bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

inline unsigned Mode(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace kestiva::encryption::testutil
