// Small helpers of the relay: rate limits, addresses, the settings.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/relaytunnel/gmail_notice.h"
#include "server/internal/relay/internal.h"

namespace kestiva::server::relay {

// Limits how often a source may act, reduces IP addresses to their network, and checks what comes
// from outside: hub ids, Gmail pushes and the settings. Only the limiter keeps state, a token
// bucket for each source in buckets_ and their age in order_, both under mu_. Allow refills the
// source's bucket for the time passed, then takes one token or refuses. The other functions work
// on their arguments alone, except that OptionsFrom also reads the environment.
bool RateLimiter::Allow(const std::string& source) {
  if (per_period_ <= 0) return true;
  const TimePoint now = clock_.Now();
  // Tokens per second: 30 per minute gives 30 / 60 = 0.5, so a source that has used up its bucket
  // gets one request every 2 seconds.
  const double rate = static_cast<double>(per_period_) / std::chrono::duration<double>(period_).count();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    // order_ sorts by the time a bucket was made, so the oldest goes first. The bucket is erased
    // before the order_ entry, because its key is read from that entry.
    while (buckets_.size() >= kMaxSources && !order_.empty()) {
      buckets_.erase(order_.begin()->second);
      order_.erase(order_.begin());
    }
    it = buckets_.emplace(source, Bucket{static_cast<double>(per_period_), now}).first;
    order_.emplace(now, source);
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  if (elapsed > 0) {
    // The cap keeps a long idle time from saving up more than one period's worth. Fractions are
    // kept: at 0.5 a second, 0.4 tokens become 0.9 after one second and are refused, then 1.4
    // after the next and one passes.
    b.tokens = std::min<double>(per_period_, b.tokens + elapsed * rate);
    b.at = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::string HostOfAddr(std::string_view a) { return net::PeerHost(a); }

// Tries IPv4, then IPv6, and gives back text that is neither unchanged, so it has no failure
// result.
std::string NetworkOf(std::string_view ip_text) {
  const std::string ip(ip_text);
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    // in_addr holds network byte order, so b[0] is the first written number on any machine.
    const auto* b = reinterpret_cast<const unsigned char*>(&v4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    // Clears the lower 8 of 16 bytes, leaving the 64-bit prefix. inet_ntop then writes one form,
    // so different spellings of a network give the same text.
    std::memset(v6.s6_addr + 8, 0, 8);
    char out[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out) + "/64";
  }
  return ip;
}

// Accepts 1 to 63 lower-case ASCII letters and digits. Upper case is refused, not folded.
bool ValidHubID(std::string_view id) {
  if (id.empty() || id.size() > 63) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Unwraps two layers: the outer JSON holds message.data, whose base64 text decodes to a second
// JSON with the address and history id.
Result<std::pair<std::string, uint64_t>> DecodePubSubGmailPush(std::string_view body) {
  const Error bad = Error::New("gmail push: not a publish-subscribe push");
  auto j = ParseBoundedJSON(body);
  if (!j || !j->is_object()) return Fail(bad);
  auto m = j->find("message");
  if (m == j->end() || !m->is_object()) return Fail(bad);
  auto d = m->find("data");
  if (d == m->end() || !d->is_string()) return Fail(bad);
  auto data = encryption::Base64Decode(TrimSpace(d->get<std::string>()));
  if (!data) return Fail(Error::New("gmail push: data is not base64"));
  auto inner = ParseBoundedJSON(*data);
  if (!inner) return Fail(Error::New("gmail push: data is not JSON"));
  auto n = relaytunnel::GmailNoticeFromJSON(*inner);
  if (!n) return Fail(n.error());
  const std::string_view a = TrimSpace(n->address);
  if (a.size() < 3 || a.size() > 320 || a.find('@') == std::string_view::npos) {
    return Fail(Error::New("gmail push: emailAddress is not an address"));
  }
  // The unsigned type matters: as signed char, the bytes of a non-ASCII letter would be negative
  // and fail the test for control characters.
  for (unsigned char c : a) {
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("gmail push: emailAddress is not an address"));
  }
  return std::pair{n->address, n->history_id};
}

// Defaults are overwritten by the environment and then by flags. Checks run after both, so they
// see the final values.
Result<Options> OptionsFrom(const std::vector<std::string>& args) {
  Options o;
  auto env = [](const char* name, std::string& out) {
    // An empty variable counts as unset and leaves the default in place.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') out = v;
  };
  env("KRELAY_HOST", o.public_host);
  env("KRELAY_LISTEN", o.listen);
  env("KRELAY_CERT", o.cert_file);
  env("KRELAY_KEY", o.key_file);
  env("KRELAY_DATA_DIR", o.data_dir);
  env("KRELAY_SECRET_FILE", o.secret_file);
  env("KRELAY_TRUSTED_FRONT", o.trusted_front);
  env("KRELAY_GMAIL_PUSH_TOKEN", o.gmail_push_token);
  std::string limits;
  env("KRELAY_RATE_LIMITS", limits);
  const std::map<std::string, std::string*> flags{
      {"--host", &o.public_host},      {"--listen", &o.listen},           {"--cert", &o.cert_file},
      {"--key", &o.key_file},          {"--data-dir", &o.data_dir},       {"--secret-file", &o.secret_file},
      {"--trusted-front", &o.trusted_front}, {"--rate-limits", &limits}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inline_value = false;
    // Splits at the first '=', so --data-dir=/a=b yields the value /a=b.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    auto it = flags.find(name);
    if (it == flags.end()) return Fail(Errorf("unknown flag %s", Quote(name).c_str()));
    if (!inline_value) {
      if (i + 1 >= args.size()) return Fail(Errorf("flag %s needs a value", name.c_str()));
      value = args[++i];
    }
    *it->second = value;
  }
  if (!limits.empty()) {
    int v[4];
    // The minimum is taken only after four numbers were read; with "10,20,30" sscanf returns 3 and
    // v[3] is never looked at.
    if (std::sscanf(limits.c_str(), "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) != 4 || *std::min_element(v, v + 4) < 0) {
      return Fail(Error::New("rate limits are four numbers: registrations per hour, joins, public requests and phone streams per minute"));
    }
    o.limits = Limits{v[0], v[1], v[2], v[3]};
  }
  o.public_host = ToLowerASCII(TrimSpace(o.public_host));
  if (o.public_host.empty()) return Fail(Error::New("the public host is not set (--host or KRELAY_HOST)"));
  if (o.data_dir.empty()) return Fail(Error::New("the data directory is not set (--data-dir or KRELAY_DATA_DIR)"));
  // Fails when exactly one of the two is set; both or neither pass.
  if (o.cert_file.empty() != o.key_file.empty()) return Fail(Error::New("--cert and --key go together"));
  o.gmail_push_token = std::string(TrimSpace(o.gmail_push_token));
  if (!o.gmail_push_token.empty() && o.gmail_push_token.size() < 16) {
    return Fail(Error::New("KRELAY_GMAIL_PUSH_TOKEN is shorter than 16 characters"));
  }
  return o;
}

}  // namespace kestiva::server::relay
