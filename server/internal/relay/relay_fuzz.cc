// libFuzzer target: every route of the relay with the input as body, as
// credentials, as a ticket and as a host name, and the certificate check.
// No hub is connected, so nothing waits for a tunnel.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/net/http_handler.h"
#include "server/internal/relay/relay.h"

namespace {

// Drives one relay, built on a temporary data directory at the first input and reused for the
// later ones, so what one input stores is still there for the next. The first byte of an input
// picks the route, and its first 64 bytes serve as token. The request goes straight to the
// handler, with no socket.
struct Target {
  std::string dir;
  std::unique_ptr<kestiva::server::relay::Relay> relay;
  kestiva::net::Handler handler;
  Target() {
    char tmpl[] = "/tmp/relay-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    kestiva::server::relay::Options o;
    o.public_host = "relay.test";
    o.data_dir = dir;
    // One registration an hour, and limits on the rest high enough that they seldom answer in a
    // route's place.
    o.limits = kestiva::server::relay::Limits{1, 1000000, 1000000, 1000000};
    // Must equal the token in the /gmail/push route below, or that route stops at the token check.
    o.gmail_push_token = "fuzz-push-token-0123";
    relay = std::move(*kestiva::server::relay::Relay::Open(o));
    handler = relay->Handler();
  }
  ~Target() {
    relay.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target t;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const char* kRoutes[][2] = {
      {"POST", "/hub/register"},  {"POST", "/hub/reclaim"},   {"GET", "/agent/stream?id=abc&token="},
      {"POST", "/agent/response?id=abc"}, {"POST", "/agent/notify?id=abc"}, {"POST", "/hub/mailboxes"},
      {"POST", "/hub/leave"},     {"POST", "/join/request"},  {"POST", "/join/answer"},
      {"GET", "/join/answer/0123456789abcdef0123456789abcdef"}, {"POST", "/join/release"},
      {"POST", "/join/cancel"},   {"GET", "/relay/notify?hub=abc&t="}, {"POST", "/e2e/v1"},
      {"POST", "/gmail/push?token=fuzz-push-token-0123"}};
  const size_t n = sizeof kRoutes / sizeof kRoutes[0];
  // Byte 17 with 15 routes gives 2, /agent/stream. Empty input has no data[0] to read and takes
  // route 0.
  const size_t pick = size > 0 ? data[0] % n : 0;
  const std::string token(in.substr(0, std::min<size_t>(in.size(), 64)));
  kestiva::net::ServerRequest r;
  r.method = kRoutes[pick][0];
  std::string target = kRoutes[pick][1];
  if (target.back() == '=') {
    for (unsigned char c : token) {
      char esc[4];
      // Escaped, a byte such as '&' stays inside the value; unsigned char keeps 0xFF at two
      // digits.
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      target += esc;
    }
  }
  if (r.SetTarget(target)) return 0;
  // Sizes divisible by 3, zero included, go to a hub's host name, the others to the relay's own
  // API.
  r.headers.Set("Host", size % 3 == 0 ? std::string(in.substr(0, 40)) + ".relay.test" : "relay.test");
  r.headers.Set("Authorization", "Bearer " + token);
  r.headers.Set("X-Hub-Id", "abc");
  r.headers.Set("X-Kestiva-Hub", token);
  r.remote_addr = "192.0.2.1:1234";
  r.body = std::string(in);
  (void)kestiva::net::ServeOne(t.handler, std::move(r));
  // The answer's status does not matter: only a crash, sanitizer report or hang counts as a
  // finding.
  return 0;
}
