/*
 * Wipes buffers through libsodium and fills new secrets from getrandom, looping until the full
 * length has arrived.
 */
#include "core/encryption/secret.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kestiva::encryption {

void WipeBytes(void* p, size_t n) { sodium_memzero(p, n); }

Result<SecretString> RandomSecret(size_t n) {
  SecretString out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      // A signal may interrupt the call before any byte arrives; that is retried, not reported.
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: %s", std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace kestiva::encryption
