// kestiva-sync: the personal sync hub. With no argument it runs the hub;
// "version" prints the build's version.
#include <cstdio>
#include <cstring>

#include "server/cmd/kestiva-sync/serve.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("kestiva-sync %s (%s)\n", KESTIVA_VERSION, KESTIVA_CHANNEL);
    return 0;
  }
  if (argc == 1) return kestiva::server::Serve();
  std::fprintf(stderr, "usage: kestiva-sync [version]\n");
  return 2;
}
