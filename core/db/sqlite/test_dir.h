// A temporary directory for database files, removed with its contents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestiva::db {

class TestDir {
 public:
  TestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestiva-db-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kestiva::db
