// kestiva-sync: the personal sync hub. For now it only knows its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("kestiva-sync %s (%s)\n", KESTIVA_VERSION, KESTIVA_CHANNEL);
    return 0;
  }
  std::fprintf(stderr, "usage: kestiva-sync version\n");
  return 2;
}
