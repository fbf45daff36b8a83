// Writes the frontend's typed client for the bound services. Run by the
// build; rewrites the file only when its text changes, so an unchanged list
// of methods rebuilds nothing downstream.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "desktop/bindings.h"
#include "desktop/internal/shell/bridge.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestiva-bindgen OUTPUT.ts\n");
    return 2;
  }
  kestiva::shell::Registry registry;
  if (kestiva::Error err = kestiva::desktop::BindServices(registry, nullptr, nullptr)) {
    std::fprintf(stderr, "kestiva-bindgen: %s\n", err.Message().c_str());
    return 1;
  }
  std::string text = registry.TypeScriptClient();
  std::ifstream in(argv[1]);
  std::stringstream old;
  old << in.rdbuf();
  if (in && old.str() == text) return 0;
  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "kestiva-bindgen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "kestiva-bindgen: cannot replace %s\n", argv[1]);
    return 1;
  }
  return 0;
}
