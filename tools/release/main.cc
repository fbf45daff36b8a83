// kestiva-release: the release machine's tool for the signed update
// manifest and the phone shell's code list (see release.h). Built with the
// tree, never installed.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/release/release.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int code = kestiva::release::Main(args, &out, &err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return code;
}
