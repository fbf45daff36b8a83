/*
 * Fills strings with bytes from getrandom and renders them as hex or as a UUID. All of it goes
 * through TryRandomBytes: the Try functions hand its failure to the caller, while RandomBytes, and
 * with it RandomHex and NewUUID, logs the failure and aborts the process.
 */
#include "core/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/log.h"

namespace kestiva {

namespace {

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

Result<std::string> TryRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // The kernel may deliver fewer bytes than asked for, so each round continues at got.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call before any byte came; asking again is enough.
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: %s", std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  auto b = TryRandomBytes(n);
  if (!b) {
    Logf("%s\n", b.error().Message().c_str());
    std::abort();
  }
  return *b;
}

Result<std::string> TryRandomHex(size_t n) {
  auto b = TryRandomBytes(n);
  if (!b) return Fail(b.error());
  return Hex(*b);
}

std::string RandomHex(size_t n) { return Hex(RandomBytes(n)); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Version and variant bits: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    unsigned char c = static_cast<unsigned char>(b[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace kestiva
