// The address guard: keeps every connection to a server that a user names
// (mail servers, autoconfiguration, MCP servers, AI endpoints, unsubscribe
// links) away from private, local and reserved addresses.
//
// The check runs at the moment of connecting, on the resolved address of each
// attempt, so a name that resolves (or later re-resolves) to a private address
// is refused as well. Every refusal matches ErrPrivateAddress through Is().
//
// All functions are safe from any thread; the package state is read-only
// after start-up apart from the test switch.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::netguard {

// "the address is private or local"
extern const Error ErrPrivateAddress;
// "Kestiva only connects to public mail servers." (IMAP, SMTP, CheckMailHost)
extern const Error ErrMailServerNotPublic;
// "Kestiva only connects to public servers." (Dialer, HTTP)
extern const Error ErrServerNotPublic;

// An address in network byte order: 4 bytes (IPv4) or 16 bytes (IPv6).
// Any other length is not an address and is never public.
bool IsPublicIP(std::span<const uint8_t> ip);
// The address of a socket address (AF_INET or AF_INET6); other families are
// not public.
bool IsPublicIP(const sockaddr* sa);

// Parses IPv4 or IPv6 text ("10.0.0.1", "::1", no brackets, no zone) into
// 4 or 16 bytes; empty when the text is not a literal address.
std::vector<uint8_t> ParseIP(std::string_view text);

// Checks a mail host before an account is saved. Empty host: accepted.
// A literal address: ErrMailServerNotPublic unless public. A name: resolved
// (at most 5 s); accepted when any address is public, or when the lookup
// fails or finds nothing (the connection then fails on its own).
Error CheckMailHost(const Context& ctx, std::string_view host);
// The same check as a sync server's guard makes it before it connects for
// the user: the switch that opens every address of this computer to its own
// connections does not reach the server, so it is not consulted here (the
// test public addresses count while their own switch is on, as they do
// there).
Error CheckMailHostForServer(const Context& ctx, std::string_view host);

// Process-wide switch for tests whose peers listen on loopback: while on,
// every connection hook and CheckMailHost allow any address.
void SetAllowPrivateForTesting(bool allow);
bool AllowPrivateForTesting();

// Test peers that stand for servers on the internet listen on these two
// loopback addresses (Linux routes all of 127/8). While the switch is on,
// the connection hooks count exactly them as public; 127.0.0.1, ::1,
// ::ffff:127.0.0.1 and every other private address still meet the guard.
inline constexpr std::string_view kTestPublicAddresses[] = {"127.0.0.2", "127.0.0.3"};
void SetTestPublicAddressesForTesting(bool on);

// A hook run before every connection attempt with the network ("tcp4",
// "tcp6") and the resolved address as "host:port" ("[v6]:port" for IPv6).
// An error refuses that attempt.
using ConnectionHook = std::function<Error(std::string_view network, std::string_view address)>;

// "host:port", with brackets around IPv6 hosts.
std::string JoinHostPort(std::string_view host, uint16_t port);
// The address of a socket address as JoinHostPort text; empty for other
// families.
std::string SockaddrString(const sockaddr* sa);

// Payloads carried on dial errors, so callers can tell the computer's own
// network trouble from other failures.
struct ResolveError {
  std::string host;
  int code = 0;  // a getaddrinfo EAI_* code
  // The name does not exist (as opposed to a resolver that failed).
  bool IsNotFound() const;
};
struct SystemError {
  int code = 0;  // an errno value from socket/connect
};

// A resolved address of a host, ready for connect().
struct ResolvedAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Resolves host through the system resolver (both families, the resolver's
// order), ending early when ctx ends. A literal address needs no lookup;
// a name under "localhost" ("relay.localhost") is 127.0.0.1.
// Failures carry ResolveError and read "lookup <host>: <reason>"; an ended
// ctx gives an error matching kErrCanceled or kErrDeadlineExceeded.
Result<std::vector<ResolvedAddr>> Resolve(const Context& ctx, const std::string& host, uint16_t port);

class Dialer {
 public:
  // Limit for the whole dial, resolution included; zero means only ctx.
  Duration timeout{0};
  // TCP keep-alive probe interval; zero leaves keep-alive off.
  Duration keep_alive = std::chrono::seconds(15);
  // The error a refused attempt fails with.
  Error refusal;
  // Run before every attempt; empty allows all.
  ConnectionHook control;

  // Resolves host, runs the hook on each address and connects to the first
  // one that is allowed and answers. Addresses share what is left of the
  // time limit so a black-holed first address cannot use it all. Returns a
  // connected, blocking TCP socket that the caller owns and closes. When
  // every attempt fails, the first failure is returned; a refusal matches
  // ErrPrivateAddress. Ending ctx aborts the attempt under way.
  Result<int> Dial(const Context& ctx, const std::string& host, uint16_t port) const;
};

// Mail connections (IMAP, SMTP): connect limit `timeout`, refusal
// ErrMailServerNotPublic.
Dialer MailDialer(Duration timeout);
// Other servers: 15 s connect limit, 30 s keep-alive, refusal
// ErrServerNotPublic.
Dialer DefaultDialer();

}  // namespace kestiva::netguard
