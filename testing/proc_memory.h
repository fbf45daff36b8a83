// Memory of a program and the processes it started, read from /proc: what
// the frontend benches report as resident and proportional memory, and
// what the window's program tests bound.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kestiva::testing {

// root and every process below it (the web engine's processes, for a
// window).
inline std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::ifstream in(t.path() / "children");
      pid_t c;
      while (in >> c) out.push_back(c);
    }
  }
  return out;
}

// A field of /proc/<pid>/status or smaps_rollup, in kB; 0 when absent.
inline long KiB(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// The sum of Pss over the tree of root, in kB.
inline long TreePssKiB(pid_t root) {
  long pss = 0;
  for (pid_t p : ProcessTree(root)) pss += KiB(p, "smaps_rollup", "Pss");
  return pss;
}

// Each process of the tree of root as "name Pss-in-MiB", largest first: where
// a tree's memory sits.
inline std::string TreePssByProcess(pid_t root) {
  std::vector<std::pair<long, std::string>> rows;
  for (pid_t p : ProcessTree(root)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(in, name);
    rows.emplace_back(KiB(p, "smaps_rollup", "Pss"), name);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (const auto& [kib, name] : rows) {
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string((kib + 512) / 1024);
  }
  return out;
}

}  // namespace kestiva::testing
