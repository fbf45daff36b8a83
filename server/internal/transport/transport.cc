/*
 * Decides how a request arrived and carries the answer in the request's context. A layer that
 * knows the route attaches a class, as MarkRelay does, and Classify returns it unchanged;
 * otherwise the peer address and the forwarding headers decide. Whatever cannot be read as a
 * loopback address counts as remote.
 */
#include "server/internal/transport/transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace kestiva::server::transport {

namespace {

// Only the address of this variable matters: being unique, it cannot collide with another context
// key.
const char kClassKey = 0;

constexpr std::string_view kForwardingHeaders[] = {"X-Forwarded-For", "X-Forwarded-Host", "Forwarded",
                                                   "X-Real-Ip", "Cf-Connecting-Ip"};

// The host of "host:port" or "[v6]:port"; the whole text when it does not
// split that way.
std::string_view HostOf(std::string_view addr) {
  // "[::1]:443" has its bracket at index 4 and yields the three characters "::1". Without a port
  // the text keeps its brackets and so fails to parse as an address later.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  size_t colon = addr.rfind(':');
  // More than one colon means a bare IPv6 address, so "::1" stays whole instead of losing its last
  // group.
  if (colon == std::string_view::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

bool IsLoopbackIP(std::string_view host) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;  // names and zone suffixes
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(v6.s6_addr, v6.s6_addr + 16, kOne)) return true;
  // An IPv4 loopback address in IPv6 form (::ffff:127.x.y.z).
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(v6.s6_addr, v6.s6_addr + 12, kMapped) && v6.s6_addr[12] == 127;
}

}  // namespace

std::string String(Class c) {
  switch (c) {
    case Class::kLoopback:
      return "loopback";
    case Class::kSealed:
      return "sealed";
    case Class::kRelay:
      return "relay";
    case Class::kDirectRemote:
      return "direct-remote";
    default:
      return "unknown";
  }
}

bool Private(Class c) { return c == Class::kLoopback || c == Class::kSealed; }

Context With(const Context& ctx, Class c) { return WithValue(ctx, &kClassKey, c); }

Class From(const Context& ctx) {
  const std::any* v = ctx.Value(&kClassKey);
  if (v == nullptr) return Class::kNone;
  const Class* c = std::any_cast<Class>(v);
  return c ? *c : Class::kNone;
}

Class Classify(const net::ServerRequest& r) {
  if (Class attached = From(r.ctx); attached != Class::kNone) return attached;
  if (!IsLoopbackIP(HostOf(r.remote_addr))) return Class::kDirectRemote;
  // A loopback peer that names a forwarded client is a proxy on this machine, so the real sender
  // may be elsewhere.
  for (std::string_view h : kForwardingHeaders) {
    if (!r.headers.Get(h).empty()) return Class::kDirectRemote;
  }
  return Class::kLoopback;
}

net::Handler MarkRelay(net::Handler next) {
  return [next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    r.ctx = With(r.ctx, Class::kRelay);
    next(r, w);
  };
}

}  // namespace kestiva::server::transport
