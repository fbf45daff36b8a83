// kestiva-fake-relay [--port N] [--tls-dir DIR]: the test relay as a
// program. Prints its URL on the first line of standard output, then serves
// until SIGINT or SIGTERM. With --tls-dir it serves https with a fresh test
// CA written to DIR/ca.pem, for "relay.localhost" and "*.relay.localhost".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/relay/fake_relay.h"
#include "testing/tls.h"

int main(int argc, char** argv) {
  kestiva::testing::FakeRelayOptions opts;
  std::string tls_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") opts.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    else if (a == "--tls-dir") tls_dir = argv[i + 1];
  }
  if (!tls_dir.empty()) {
    auto cert = kestiva::testing::MakeTestCert(tls_dir, {"relay.localhost", "*.relay.localhost"});
    if (!cert) {
      std::fprintf(stderr, "fake relay: %s\n", cert.error().Message().c_str());
      return 1;
    }
    opts.tls_cert_file = cert->cert_file;
    opts.tls_key_file = cert->key_file;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto relay = kestiva::testing::FakeRelay::Start(opts);
  if (!relay) {
    std::fprintf(stderr, "fake relay: %s\n", relay.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*relay)->url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
