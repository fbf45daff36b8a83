// A throwaway directory for one test peer or one test.
#pragma once

#include <string>
#include <string_view>

namespace kestiva::testing {

// Creates "<$TMPDIR or /tmp>/<prefix>-XXXXXX" with mode 0700 and removes it
// with everything inside when destroyed. Failing to create it aborts the
// process: no test can run without its directory.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestiva");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  void Remove();
  std::string path_;
};

}  // namespace kestiva::testing
