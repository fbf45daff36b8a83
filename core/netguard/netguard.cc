// The address guard, its resolver and its dialer. See netguard.h.
#include "core/netguard/netguard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/netguard/internal.h"

namespace kestiva::netguard {

// The common cause of the two refusals below. It must stay defined before them: namespace-scope
// objects in one source file are initialised in the order they are written, and both take it as
// their cause.
const Error ErrPrivateAddress = Error::New("the address is private or local");
const Error ErrMailServerNotPublic =
    Error::WithCause("Kestiva only connects to public mail servers.", ErrPrivateAddress);
const Error ErrServerNotPublic = Error::WithCause("Kestiva only connects to public servers.", ErrPrivateAddress);

namespace {

// Read on each call rather than stored in a dialer, so flipping it also affects hooks that already
// exist. It opens the connection hook and CheckMailHost, but leaves IsPublicIP and
// CheckMailHostForServer as they are.
std::atomic<bool> allow_private_for_testing{false};
// Widens PublicForServer alone, and by the listed addresses only; other private addresses stay
// refused.
std::atomic<bool> test_public_addresses{false};

// A network as address bytes in network order, 4 or 16 of them, with the number of leading bits
// that count. MustParsePrefix keeps `bits` between 0 and eight times the size, which Contains
// relies on.
struct Prefix {
  std::vector<uint8_t> bytes;
  int bits = 0;

  bool Contains(std::span<const uint8_t> ip) const {
    // An address of the other family never matches, so IPv4 and IPv6 networks can share one list.
    if (ip.size() != bytes.size()) return false;
    int full = bits / 8;
    if (!std::equal(bytes.begin(), bytes.begin() + full, ip.begin())) return false;
    int rest = bits % 8;
    // Also keeps the index below in range: for a /128, `full` is 16, one past the last byte.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (ip[full] & mask) == (bytes[full] & mask);
  }
};

// A fixed network text that does not parse is a build mistake: stop at once
// rather than run without part of the guard.
Prefix MustParsePrefix(std::string_view cidr) {
  size_t slash = cidr.find('/');
  // A text without a slash leaves this empty and is rejected below together with an address that
  // does not parse.
  std::vector<uint8_t> ip = slash == std::string_view::npos ? std::vector<uint8_t>{} : ParseIP(cidr.substr(0, slash));
  int bits = -1;
  if (!ip.empty()) bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  if (ip.empty() || bits < 0 || bits > static_cast<int>(ip.size() * 8)) {
    Logf("netguard: bad network %.*s\n", static_cast<int>(cidr.size()), cidr.data());
    std::abort();
  }
  return Prefix{std::move(ip), bits};
}

std::vector<Prefix> ParsePrefixes(std::initializer_list<std::string_view> texts) {
  std::vector<Prefix> out;
  for (std::string_view t : texts) out.push_back(MustParsePrefix(t));
  return out;
}

// Loopback, private, unspecified, link-local and multicast ranges.
const std::vector<Prefix>& SpecialNetworks() {
  // Built on first use, so it is ready whenever another file's start-up code asks for it, and
  // built once even when several threads arrive together.
  static const std::vector<Prefix> nets = ParsePrefixes({
      "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "0.0.0.0/32", "169.254.0.0/16",
      "224.0.0.0/4",  // every IPv4 multicast, link-local 224.0.0.0/24 included
      "::1/128", "fc00::/7", "::/128", "fe80::/10",
      "ff00::/8",  // every IPv6 multicast, interface- and link-local scopes included
  });
  return nets;
}

// Reserved and documentation ranges, checked in this order.
const std::vector<Prefix>& BlockedNetworks() {
  static const std::vector<Prefix> nets =
      ParsePrefixes({"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15", "198.51.100.0/24",
                     "203.0.113.0/24",
                     "192.88.99.0/24",  // the retired 6to4 relay anycast: no one's own server lives there
                     "240.0.0.0/4", "fc00::/7", "fec0::/10", "2001:db8::/32",
                     // Reserved, of which only ::ffff:0:0/96 is used (decoded before this
                     // check); it holds the IPv4-compatible ::a.b.c.d and the translated
                     // ::ffff:0:a.b.c.d forms that some stacks still route to IPv4.
                     "::/8",
                     "100::/64",       // discard-only
                     "2001::/23",      // IETF protocol assignments: Teredo, benchmarking, ORCHID
                     "64:ff9b:1::/48",  // local-use NAT64: translates into the local network
                     "3fff::/20"});    // documentation
  return nets;
}

// An IPv6 network that carries an IPv4 address right after its 16-bit prefix; IsPublicIP judges
// that inner address.
const Prefix& SixToFourPrefix() {
  static const Prefix p = MustParsePrefix("2002::/16");
  return p;
}

// Here the IPv4 address fills the last four bytes, as in the IPv4-mapped form, so IsPublicIP
// unwraps both in the same way.
const Prefix& Nat64Prefix() {
  static const Prefix p = MustParsePrefix("64:ff9b::/96");
  return p;
}

// Parse the tables at start-up so a bad text stops the program there.
[[maybe_unused]] const bool tables_ready = [] {
  // Calling each function once fills its static table; the value of the constant itself carries
  // nothing.
  SpecialNetworks();
  BlockedNetworks();
  Nat64Prefix();
  SixToFourPrefix();
  return true;
}();

bool IsV4Mapped(std::span<const uint8_t> ip) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(kMapped.begin(), kMapped.end(), ip.begin());
}

bool SplitHostPort(std::string_view addr, std::string_view* host, std::string_view* port) {
  if (!addr.empty() && addr.front() == '[') {
    // In "[::1]:993" this finds index 4, so the host is the three characters from index 1 and the
    // port starts at index 6.
    size_t end = addr.find("]:");
    if (end == std::string_view::npos) return false;
    *host = addr.substr(1, end - 1);
    *port = addr.substr(end + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = addr.substr(0, colon);
    *port = addr.substr(colon + 1);
    // An IPv6 address without brackets is refused, because its last group could not be told from a
    // port.
    if (host->find(':') != std::string_view::npos) return false;
  }
  return !port->empty() && port->find_first_not_of("0123456789") == std::string_view::npos;
}

// Wakes a poll() from the context's cancel callback. Shared with the
// callback, which may still run after the dial has given up on it.
class Waker {
 public:
  // Non-blocking, so a write from the cancel callback cannot hang the thread that cancels.
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  // Nothing reads the counter back, so after one call the descriptor stays readable and a later
  // poll returns at once.
  void Wake() const {
    if (fd_ >= 0) eventfd_write(fd_, 1);
  }

 private:
  int fd_;
};

Error ContextError(const Context& ctx, std::string_view prefix) { return Wrap(prefix, ctx.Err()); }

// Keeps the number beside the words, so that callers can decide by errno and need not match text
// that differs between systems.
Error SysErr(std::string prefix, int code) {
  // Lower case, as the rest of the error chain reads ("connection refused").
  return Error::WithPayload(prefix + ToLowerASCII(std::strerror(code)), SystemError{code});
}

// The same period serves as the idle time before the first probe and as the gap between probes.
// The results are not checked: a socket without keep-alive is still usable, so this does not fail
// the dial.
void SetKeepAlive(int fd, Duration every) {
  // Fractions are cut off, and the options need at least one second: 500 ms becomes 1, 30 s stays
  // 30.
  int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(every).count()));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One connect attempt under attempt_ctx. Returns the fd, or an error; a
// refusal never reaches here.
Result<int> ConnectOne(const Context& attempt_ctx, const ResolvedAddr& a, Duration keep_alive,
                       const std::string& label) {
  // Non-blocking, so that connect returns at once and the wait can be ended by the context.
  // Close-on-exec keeps the socket out of child processes.
  int fd = socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysErr("dial tcp " + label + ": socket: ", errno));
  if (keep_alive > Duration::zero()) SetKeepAlive(fd, keep_alive);
  if (connect(fd, a.sa(), a.len) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return Fail(SysErr("dial tcp " + label + ": connect: ", e));
    }
    // Held by this block and by the callback together, so the descriptor stays open until the last
    // of them lets go.
    auto waker = std::make_shared<Waker>();
    CancelRegistration reg = attempt_ctx.OnCancel([waker] { waker->Wake(); });
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {waker->fd(), POLLIN, 0}};
      // Waits without a limit of its own: the end of the context, deadline included, reaches it
      // through the waker.
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Looked at before the socket, so when both are ready the cancellation wins and the
      // descriptor is closed rather than returned.
      if (attempt_ctx.Done()) {
        close(fd);
        // A passed deadline gets the usual time-out words and keeps its cause, so callers can test
        // for it; a plain cancellation passes on the context's own error.
        if (Is(attempt_ctx.Err(), kErrDeadlineExceeded)) {
          return Fail(Error::WithCause("dial tcp " + label + ": i/o timeout", kErrDeadlineExceeded));
        }
        return Fail(ContextError(attempt_ctx, "dial tcp " + label));
      }
      if (n < 0) {
        int e = errno;
        close(fd);
        return Fail(SysErr("dial tcp " + label + ": poll: ", e));
      }
      if (fds[0].revents != 0) break;
    }
    // A socket becomes ready on failure as well as on success, so being writable proves nothing.
    // SO_ERROR tells them apart: 0 for connected, otherwise the errno of the failed connect.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
      close(fd);
      return Fail(SysErr("dial tcp " + label + ": connect: ", soerr));
    }
  }
  // Returned in blocking mode, as the non-blocking flag served the wait above only. From here on
  // the caller owns the descriptor and must close it.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    return Fail(SysErr("dial tcp " + label + ": fcntl: ", e));
  }
  return fd;
}

}  // namespace

// Unwraps the forms that carry an IPv4 address, then refuses whatever either list contains. A size
// other than 4 or 16, such as the empty result of a failed ParseIP, is not public.
bool IsPublicIP(std::span<const uint8_t> ip) {
  if (ip.size() != 4 && ip.size() != 16) return false;
  // Must come before the lists: both forms begin with a zero byte and so lie in the blocked ::/8,
  // which would refuse every address carried in them. Afterwards four bytes are left and the IPv4
  // networks apply.
  if (IsV4Mapped(ip) || Nat64Prefix().Contains(ip)) ip = ip.subspan(12);
  // 6to4 reaches the IPv4 address in bits 16-47: it is as public as that.
  if (ip.size() == 16 && SixToFourPrefix().Contains(ip)) return IsPublicIP(ip.subspan(2, 4));
  // The answer is the same whichever list matches; an address has to miss every network in both.
  for (const Prefix& p : SpecialNetworks()) {
    if (p.Contains(ip)) return false;
  }
  for (const Prefix& p : BlockedNetworks()) {
    if (p.Contains(ip)) return false;
  }
  return true;
}

// A null pointer or a family other than IPv4 and IPv6 counts as not public.
bool IsPublicIP(const sockaddr* sa) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IsPublicIP(std::span(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IsPublicIP(std::span(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
  }
  return false;
}

// Returns 4 or 16 bytes in network order, or nothing for text that is no address, which is how
// callers tell a literal from a host name. Short forms such as "127.1" are not accepted by
// inet_pton and so count as names. An IPv4-mapped text stays 16 bytes long.
std::vector<uint8_t> ParseIP(std::string_view text) {
  std::string s(text);
  std::vector<uint8_t> out;
  if (s.find(':') == std::string::npos) {
    out.resize(4);
    if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) out.clear();
  } else {
    out.resize(16);
    if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) out.clear();
  }
  return out;
}

// Brackets a host that contains a colon, which gives the form SplitHostPort takes apart again.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Writes the address in digits, never as a name. Dial hands this text to the hook, which parses it
// back, so the form must stay readable to SplitHostPort and ParseIP.
std::string SockaddrString(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in6->sin6_port));
  }
  return "";
}

void SetAllowPrivateForTesting(bool allow) { allow_private_for_testing.store(allow); }
bool AllowPrivateForTesting() { return allow_private_for_testing.load(); }
void SetTestPublicAddressesForTesting(bool on) { test_public_addresses.store(on); }

namespace {

// Public, or one of the test public addresses while their switch is on.
bool PublicForServer(std::span<const uint8_t> ip) {
  if (IsPublicIP(ip)) return true;
  // The extra addresses are matched as four bytes only, so the same address in its IPv6-mapped
  // form is not let through here.
  if (!test_public_addresses.load() || ip.size() != 4) return false;
  for (std::string_view t : kTestPublicAddresses) {
    std::vector<uint8_t> want = ParseIP(t);
    if (std::equal(want.begin(), want.end(), ip.begin(), ip.end())) return true;
  }
  return false;
}

}  // namespace

// The hook owns a copy of the refusal, so it may outlive the caller's value. It expects an address
// in digits: a host name does not parse and is refused like a private address.
ConnectionHook controlWith(Error e) {
  return [e](std::string_view /*network*/, std::string_view address) -> Error {
    if (AllowPrivateForTesting()) return {};
    std::string_view host, port;
    if (!SplitHostPort(address, &host, &port)) return e;
    std::vector<uint8_t> ip = ParseIP(host);
    if (!ip.empty() && PublicForServer(ip)) return {};
    return e;
  };
}

// Tells a name that does not exist from a resolver that failed. The second code is not defined on
// every platform, hence the guard.
bool ResolveError::IsNotFound() const {
  return code == EAI_NONAME
#ifdef EAI_NODATA
         || code == EAI_NODATA
#endif
      ;
}

// Returns at least one address on success, in the order the system resolver gave them. An address
// literal is answered here without a lookup or a thread.
Result<std::vector<ResolvedAddr>> Resolve(const Context& ctx, const std::string& host, uint16_t port) {
  if (ctx.Done()) return Fail(ContextError(ctx, "lookup " + host));
  std::vector<ResolvedAddr> out;
  if (std::vector<uint8_t> ip = ParseIP(host); !ip.empty()) {
    ResolvedAddr a;
    if (ip.size() == 4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      std::memcpy(&in->sin_addr, ip.data(), 4);
      a.len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      std::memcpy(&in6->sin6_addr, ip.data(), 16);
      a.len = sizeof(sockaddr_in6);
    }
    out.push_back(a);
    return out;
  }
  // "localhost" and every name under it are this machine (RFC 6761, as
  // libcurl resolves them), whatever the system resolver knows.
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "localhost" && lower.ends_with(".localhost")) return Resolve(ctx, "127.0.0.1", port);

  // getaddrinfo cannot be interrupted, so it runs on its own thread; an
  // abandoned lookup finishes there (bounded by the resolver's own timeouts)
  // and frees only the state it shares with this call.
  struct Lookup {
    std::mutex mu;  // guards done, rc, res
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int sys_errno = 0;  // errno of the lookup thread, for EAI_SYSTEM
    addrinfo* res = nullptr;
    // Runs when the last holder lets go, be it this call, the thread or the cancel callback, so a
    // list that arrives after the caller has left is still freed.
    ~Lookup() {
      if (res) freeaddrinfo(res);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  // Captures copies of the name and port, because the call may have returned by the time the
  // thread uses them.
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    // errno belongs to the thread, so it has to be taken here, before another call can change it.
    int sys_errno = errno;
    {
      std::lock_guard lk(lookup->mu);
      lookup->rc = rc;
      lookup->sys_errno = sys_errno;
      lookup->res = res;
      lookup->done = true;
    }
    lookup->cv.notify_all();
  }).detach();

  // Taking and releasing the mutex keeps the notice from falling between the waiter's check and
  // its sleep, where it would be lost. The registration is declared before the lock below, so on
  // return the lock is released first.
  CancelRegistration reg = ctx.OnCancel([lookup] {
    { std::lock_guard lk(lookup->mu); }
    lookup->cv.notify_all();
  });
  std::unique_lock lk(lookup->mu);
  lookup->cv.wait(lk, [&] { return lookup->done || ctx.Done(); });
  // An answer that has arrived is used even if the context ended at the same moment.
  if (!lookup->done) return Fail(ContextError(ctx, "lookup " + host));
  if (lookup->rc != 0) {
    // EAI_SYSTEM only points to errno, so its reason comes from the value the lookup thread saved.
    std::string reason = lookup->rc == EAI_SYSTEM ? std::strerror(lookup->sys_errno) : gai_strerror(lookup->rc);
    reason = ToLowerASCII(reason);
    return Fail(Error::WithPayload("lookup " + host + ": " + reason, ResolveError{host, lookup->rc}));
  }
  for (addrinfo* ai = lookup->res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // Guards the copy below, whose target has room for a sockaddr_storage and no more.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddr a;
    // Copied out, because the resolver's list is freed together with the shared state.
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  if (out.empty()) {
    // An answer without a usable address is reported as a name that does not exist, so IsNotFound
    // is true for it.
    return Fail(Error::WithPayload("lookup " + host + ": no such host", ResolveError{host, EAI_NONAME}));
  }
  return out;
}

namespace {

// An early check, so a user hears of a bad server before a connection is tried. One public address
// among several is enough here; the dialer's hook still judges each address separately.
Error CheckHost(const Context& ctx, std::string_view host, bool (*is_public)(std::span<const uint8_t>)) {
  if (std::vector<uint8_t> ip = ParseIP(host); !ip.empty()) {
    return is_public(ip) ? Error() : ErrMailServerNotPublic;
  }
  // At most five seconds, or less when the caller's context ends sooner. The port is 0 because
  // only the addresses are looked at.
  auto [lctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  auto addrs = Resolve(lctx, std::string(host), 0);
  cancel();
  // An unresolvable name is refused, if at all, when the connection is made.
  if (!addrs) return {};
  for (const ResolvedAddr& a : *addrs) {
    const sockaddr* sa = a.sa();
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      if (is_public({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4})) return {};
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      if (is_public({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16})) return {};
    }
  }
  return ErrMailServerNotPublic;
}

bool PublicIP(std::span<const uint8_t> ip) { return IsPublicIP(ip); }

}  // namespace

// An empty host passes, as there is nothing to judge yet.
Error CheckMailHost(const Context& ctx, std::string_view host) {
  if (host.empty() || AllowPrivateForTesting()) return {};
  return CheckHost(ctx, host, PublicIP);
}

// Unlike CheckMailHost, this ignores the switch that allows private addresses, and accepts the
// test public addresses while their own switch is on.
Error CheckMailHostForServer(const Context& ctx, std::string_view host) {
  if (host.empty()) return {};
  return CheckHost(ctx, host, PublicForServer);
}

// Resolves once, then tries the addresses in turn until one connects. The caller owns the returned
// descriptor. The time limit covers the lookup and all attempts together, and the caller's context
// can end it sooner.
Result<int> Dialer::Dial(const Context& ctx, const std::string& host, uint16_t port) const {
  Context dctx = ctx;
  CancelFunc cancel_dial = [] {};
  if (timeout > Duration::zero()) std::tie(dctx, cancel_dial) = WithTimeout(ctx, timeout);
  // Cancels the dial's own context on every way out, the successful one included.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_dial};

  auto addrs = Resolve(dctx, host, port);
  if (!addrs) {
    // Separates the dial's own limit from the caller's: the time-out words are used only while the
    // caller's context is still live.
    if (Is(addrs.error(), kErrDeadlineExceeded) && !ctx.Done()) {
      return Fail(Error::WithCause("dial tcp: lookup " + host + ": i/o timeout", kErrDeadlineExceeded));
    }
    return Fail(Wrap("dial tcp", addrs.error()));
  }
  // An explicit hook wins over one made from `refusal`; with neither set, addresses are not
  // checked.
  ConnectionHook hook = control ? control : (refusal ? controlWith(refusal) : ConnectionHook());

  // The first failure is the one reported, whether a refusal or a failed connect; later ones are
  // dropped.
  Error first;
  for (size_t i = 0; i < addrs->size(); ++i) {
    const ResolvedAddr& a = (*addrs)[i];
    std::string label = SockaddrString(a.sa());
    if (hook) {
      // Judges the very address the socket is about to connect to, so no second lookup comes
      // between check and use. A refused address is skipped and the next one is tried.
      if (Error e = hook(a.family() == AF_INET ? "tcp4" : "tcp6", label)) {
        if (!first) first = e;
        continue;
      }
    }
    // Share what is left of the limit among the remaining addresses, but
    // give each at least 2 s when there is that much left.
    Context actx = dctx;
    CancelFunc cancel_attempt = [] {};
    if (auto dl = dctx.Deadline()) {
      Duration left = *dl - dctx.clock().Now();
      // With 15 s left and three addresses, the first gets 5 s. With 4 s left and four addresses,
      // an even share would be 1 s, so it is raised to 2 s and the last ones may not get a turn.
      // With 1 s left, the attempt gets all of it.
      Duration share = left / static_cast<int64_t>(addrs->size() - i);
      share = std::max<Duration>(share, std::min<Duration>(left, std::chrono::seconds(2)));
      std::tie(actx, cancel_attempt) = WithTimeout(dctx, share);
    }
    auto fd = ConnectOne(actx, a, keep_alive, label);
    cancel_attempt();
    if (fd) return fd;
    // When the caller has given up, that is reported rather than an earlier address's failure.
    if (ctx.Done()) return Fail(ContextError(ctx, "dial tcp " + label));
    if (!first) first = fd.error();
    // The dial's own time is used up, so further attempts would fail at once.
    if (dctx.Done()) break;
  }
  if (!first) first = Errorf("dial tcp %s: no address", JoinHostPort(host, port).c_str());
  return Fail(first);
}

Dialer MailDialer(Duration timeout) {
  Dialer d;
  d.timeout = timeout;
  d.refusal = ErrMailServerNotPublic;
  d.control = controlWith(ErrMailServerNotPublic);
  return d;
}

// Unlike the mail dialer it sets a keep-alive period, and its refusal speaks of servers in
// general. Both refusals share one cause, so a test for ErrPrivateAddress covers either dialer.
Dialer DefaultDialer() {
  Dialer d;
  d.timeout = std::chrono::seconds(15);
  d.keep_alive = std::chrono::seconds(30);
  d.refusal = ErrServerNotPublic;
  d.control = controlWith(ErrServerNotPublic);
  return d;
}

}  // namespace kestiva::netguard
