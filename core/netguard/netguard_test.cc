/*
 * Exercises the address guard from the pure address check up to real TCP connects. Tables of
 * literals pin which addresses count as public; the mail host check and the connection hook are
 * then judged on the same distinction. The dialer tests run against listening sockets on loopback,
 * which the guard normally refuses, so they depend on the process-wide allow switch being in a
 * known position. Each test that needs a position sets it first and puts the old one back, since
 * the next test in the process sees the same switch.
 */
#include "core/netguard/netguard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "core/base/assert_ok.h"
#include "core/netguard/internal.h"

namespace kestiva::netguard {
namespace {

// Holds the process-wide allow switch at one value for a scope. Instances nest: destructors run in
// reverse order, so an inner one restores the outer one's value before the outer restores the
// original.
class AllowPrivate {
 public:
  // The old value is read in the initializer list, before the body overwrites the switch.
  explicit AllowPrivate(bool on) : was_(AllowPrivateForTesting()) { SetAllowPrivateForTesting(on); }
  ~AllowPrivate() { SetAllowPrivateForTesting(was_); }

 private:
  bool was_;
};

// A non-blocking listening socket on 127.0.0.1; PendingAccepts tells whether
// anyone connected.
class Listener {
 public:
  // The zeroed sin_port asks the kernel for a free port, and getsockname reads back the one
  // chosen, so tests never compete for a fixed number.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  // Drains the accept queue and counts what was in it. The socket is non-blocking, so accept fails
  // at once when the queue is empty and ends the loop; a second call counts only newer
  // connections.
  int PendingAccepts() {
    int n = 0;
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(IsPublicIP, Table) {
  const char* refused[] = {"0.0.0.0",
                           "0.1.2.3",
                           "10.1.1.1",
                           "100.64.0.1",
                           "127.0.0.1",
                           "169.254.1.1",
                           "172.16.5.5",
                           "192.0.0.8",
                           "192.0.2.1",
                           "192.168.1.1",
                           "198.18.0.1",
                           "198.51.100.7",
                           "203.0.113.9",
                           "192.88.99.1",
                           "224.0.0.251",
                           "239.1.1.1",
                           "240.0.0.1",
                           "255.255.255.255",
                           "::",
                           "::1",
                           "fe80::1",
                           "fc00::1",
                           "fd12::1",
                           "fec0::1",
                           "ff01::1",
                           "ff02::1",
                           "ff05::1",
                           "2001:db8::1",
                           "::ffff:192.168.0.1",
                           "64:ff9b::7f00:1",
                           "::ffff:10.0.0.1",
                           "64:ff9b::a00:1",
                           "172.31.255.255",
                           "100.127.255.255",
                           "198.19.255.255",
                           // Embedded and tunnelled forms that lead back to a local address.
                           "::7f00:1",
                           "::127.0.0.1",
                           "::8.8.8.8",
                           "::ffff:0:7f00:1",
                           "::ffff:0:808:808",
                           "64:ff9b:1::7f00:1",
                           "64:ff9b:1:ffff::1",
                           "2002:7f00:1::1",
                           "2002:c0a8:101::",
                           "2002:a00:1::1",
                           "2002::1",
                           "2001::1",
                           "2001:0:4136:e378:8000:63bf:3fff:fdd2",
                           "2001:2::1",
                           "100::1",
                           "3fff::1"};
  for (const char* s : refused) {
    std::vector<uint8_t> ip = ParseIP(s);
    // An unparsable string yields no bytes, which also counts as not public, so without this check
    // a typo in the table would pass unnoticed.
    ASSERT_FALSE(ip.empty()) << s;
    EXPECT_FALSE(IsPublicIP(ip)) << s;
  }
  const char* accepted[] = {"8.8.8.8",        "1.1.1.1",          "100.128.0.1",          "198.20.0.1",
                            "100.63.255.255", "172.32.0.1", "192.88.98.255", "192.88.100.0",       "2606:4700:4700::1111", "2001:4860:4860::8888",
                            "::ffff:8.8.8.8", "64:ff9b::808:808", "2001:db9::1",
                            "2002:808:808::1", "2001:200::1",      "100:0:0:1::1"};
  for (const char* s : accepted) {
    std::vector<uint8_t> ip = ParseIP(s);
    ASSERT_FALSE(ip.empty()) << s;
    EXPECT_TRUE(IsPublicIP(ip)) << s;
  }
  // Lengths 0, 3 and 5 are neither IPv4 nor IPv6; the bytes 8, 8, 8 must not be taken for a
  // shortened public address.
  EXPECT_FALSE(IsPublicIP(std::vector<uint8_t>{}));
  EXPECT_FALSE(IsPublicIP(std::vector<uint8_t>{8, 8, 8}));
  EXPECT_FALSE(IsPublicIP(std::vector<uint8_t>(5, 8)));
}

// Callers show these texts but test with Is, so the match to ErrPrivateAddress has to survive an
// outer Wrap as well.
TEST(ErrorTexts, RefusalsMatchTheUnderlyingError) {
  EXPECT_EQ(ErrPrivateAddress.Message(), "the address is private or local");
  EXPECT_EQ(ErrMailServerNotPublic.Message(), "Kestiva only connects to public mail servers.");
  EXPECT_EQ(ErrServerNotPublic.Message(), "Kestiva only connects to public servers.");
  EXPECT_TRUE(Is(Wrap("imap: dial", ErrMailServerNotPublic), ErrPrivateAddress));
  EXPECT_TRUE(Is(ErrServerNotPublic, ErrPrivateAddress));
}

TEST(CheckMailHost, Cases) {
  AllowPrivate off(false);
  // Literal addresses are judged without a lookup: even a context that has
  // already ended (which would make any lookup fail, and so pass) refuses.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  struct Case {
    const char* host;
    bool refused;
  } cases[] = {
      {"", false},
      {"127.0.0.1", true},
      {"::1", true},
      {"10.0.0.5", true},
      {"::ffff:192.168.0.1", true},
      {"8.8.8.8", false},
      {"2001:4860:4860::8888", false},
  };
  for (const Case& c : cases) {
    Error e = CheckMailHost(ended, c.host);
    if (c.refused) {
      EXPECT_TRUE(e.SameAs(ErrMailServerNotPublic)) << c.host << ": " << e.Message();
    } else {
      EXPECT_FALSE(e) << c.host << ": " << e.Message();
    }
  }
  // A name that resolves only to loopback is refused; one that cannot be
  // resolved is left to the connection.
  EXPECT_TRUE(CheckMailHost(Context(), "localhost").SameAs(ErrMailServerNotPublic));
  EXPECT_FALSE(CheckMailHost(Context(), "no-such-host.invalid"));

  // Declared after `off`, so it wins until the test ends; the same literal that was refused in the
  // table is now accepted.
  AllowPrivate on(true);
  EXPECT_FALSE(CheckMailHost(Context(), "127.0.0.1"));
}

TEST(ControlHook, JudgesEachResolvedAddress) {
  AllowPrivate off(false);
  // The hook is built once, while the switch is off, and reused after it is turned on below. It
  // must therefore read the switch on each call, not when it is created.
  ConnectionHook hook = controlWith(ErrServerNotPublic);
  struct Case {
    const char* network;
    const char* address;
    bool allowed;
  } cases[] = {
      {"tcp4", "8.8.8.8:443", true},
      {"tcp6", "[2001:4860:4860::8888]:443", true},
      {"tcp4", "127.0.0.1:443", false},
      {"tcp6", "[::1]:443", false},
      {"tcp6", "[::ffff:127.0.0.1]:443", false},
      {"tcp4", "example.com:443", false},   // not an address
      {"tcp4", "8.8.8.8", false},           // no port
      {"tcp6", "2001:4860::1:443", false},  // IPv6 without brackets
      {"tcp4", "", false},
  };
  for (const Case& c : cases) {
    Error e = hook(c.network, c.address);
    if (c.allowed) {
      EXPECT_FALSE(e) << c.address;
    } else {
      EXPECT_TRUE(e.SameAs(ErrServerNotPublic)) << c.address;
    }
  }
  AllowPrivate on(true);
  EXPECT_FALSE(hook("tcp4", "127.0.0.1:443"));
}

// The stand-ins for internet hosts pass while their switch is on; nothing
// else near them does.
TEST(ControlHook, TestPublicAddressesAreExactlyTheTwoStandIns) {
  AllowPrivate off(false);
  ConnectionHook hook = controlWith(ErrServerNotPublic);
  SetTestPublicAddressesForTesting(true);
  struct Case {
    const char* network;
    const char* address;
    bool allowed;
  } cases[] = {
      {"tcp4", "127.0.0.2:80", true},  {"tcp4", "127.0.0.3:443", true},  {"tcp4", "127.0.0.1:80", false},
      {"tcp4", "127.0.0.4:80", false}, {"tcp4", "10.0.0.2:80", false},   {"tcp6", "[::1]:80", false},
      {"tcp6", "[::ffff:127.0.0.1]:80", false}, {"tcp6", "[::ffff:127.0.0.2]:80", false},
  };
  // A hook result that holds no error means allowed, hence the negation. EXPECT carries on after a
  // mismatch, so the switch is still turned off below; an ASSERT would return early and leave it
  // on for later tests.
  for (const Case& c : cases) EXPECT_EQ(!hook(c.network, c.address), c.allowed) << c.address;
  SetTestPublicAddressesForTesting(false);
  EXPECT_TRUE(hook("tcp4", "127.0.0.2:80").SameAs(ErrServerNotPublic));
}

// The listener is live, so a dial that got past the guard would succeed. Both a literal and a name
// are tried, because the name only becomes a loopback address after resolution.
TEST(Dialer, RefusesPrivateAddressesWithoutConnecting) {
  AllowPrivate off(false);
  Listener l;
  struct Case {
    Dialer dialer;
    const char* host;
    const char* text;
  } cases[] = {
      {MailDialer(std::chrono::seconds(5)), "127.0.0.1", "Kestiva only connects to public mail servers."},
      {MailDialer(std::chrono::seconds(5)), "localhost", "Kestiva only connects to public mail servers."},
      {DefaultDialer(), "127.0.0.1", "Kestiva only connects to public servers."},
      {DefaultDialer(), "localhost", "Kestiva only connects to public servers."},
  };
  for (const Case& c : cases) {
    auto fd = c.dialer.Dial(Context(), c.host, l.port());
    ASSERT_FALSE(fd) << c.host;
    EXPECT_EQ(fd.error().Message(), c.text);
    EXPECT_TRUE(Is(fd.error(), ErrPrivateAddress));
  }
  // The kernel completes a TCP handshake without waiting for accept, so even a connection opened
  // and dropped by the dialer would be counted here.
  EXPECT_EQ(l.PendingAccepts(), 0);
}

TEST(Dialer, ConnectsAndReportsFailures) {
  AllowPrivate on(true);
  Dialer d = MailDialer(std::chrono::seconds(5));
  {
    Listener l;
    auto fd = d.Dial(Context(), "127.0.0.1", l.port());
    ASSERT_OK(fd);
    // The caller gets a blocking socket.
    EXPECT_EQ(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    // Dial hands over ownership of the descriptor, so the test closes it.
    close(*fd);
    EXPECT_EQ(l.PendingAccepts(), 1);
  }
  // The listener closes at the end of the inner block, which leaves a port number with nobody
  // listening. Connecting there is answered with a reset and gives ECONNREFUSED.
  uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port();
  }
  auto refused = d.Dial(Context(), "127.0.0.1", closed_port);
  ASSERT_FALSE(refused);
  const SystemError* se = FindPayload<SystemError>(refused.error());
  ASSERT_NE(se, nullptr) << refused.error().Message();
  EXPECT_EQ(se->code, ECONNREFUSED);
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos) << refused.error().Message();

  // A resolver that does not answer takes its own timeouts before the
  // lookup fails: the dial's deadline must not end it first.
  auto unresolved = MailDialer(std::chrono::seconds(120)).Dial(Context(), "no-such-host.invalid", 993);
  ASSERT_FALSE(unresolved);
  EXPECT_NE(FindPayload<ResolveError>(unresolved.error()), nullptr) << unresolved.error().Message();
  // rfind with position 0 can only match at the start, so this is a prefix test; the reason after
  // the colon varies with the resolver.
  EXPECT_EQ(unresolved.error().Message().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u)
      << unresolved.error().Message();

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  Listener l;
  // The host is allowed and its port is listening, so the ended context is the only thing that can
  // make this dial fail.
  auto canceled = d.Dial(ended, "localhost", l.port());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), kErrCanceled)) << canceled.error().Message();
}

TEST(Dialer, DeadlineAndCancelEndAStalledConnect) {
  AllowPrivate on(true);
  // A listener whose accept queue is full: the kernel drops further SYNs,
  // so a new connect hangs until someone gives up.
  int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(full, 0), 0);
  socklen_t len = sizeof a;
  getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Non-blocking, so those that no longer fit in the queue do not hang the test. The sockets
    // stay open until the end to keep the queue full for both dials.
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  uint16_t port = ntohs(a.sin_port);

  FakeClock clock;
  // The 30 s dial limit is measured on this clock, so advancing it by 31 s expires the limit
  // without a real wait. The wait_for calls below use real time and only bound a dial that fails
  // to return.
  Context ctx = WithClock(Context(), clock);
  auto timed =
      std::async(std::launch::async, [&] { return MailDialer(std::chrono::seconds(30)).Dial(ctx, "127.0.0.1", port); });
  clock.BlockUntilPending(1);  // the dial has set its limit
  clock.Advance(std::chrono::seconds(31));
  ASSERT_EQ(timed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = timed.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos) << r.error().Message();

  // Derived from ctx, so this dial runs on the fake clock too. That clock is not advanced again,
  // so its 30 s limit cannot expire and cancel() is what ends the connect.
  auto [cctx, cancel] = WithCancel(ctx);
  auto canceled = std::async(std::launch::async, [&, cctx = cctx] {
    return MailDialer(std::chrono::seconds(30)).Dial(cctx, "127.0.0.1", port);
  });
  // Holds cancel() back until the dial has a timer on the clock; cancelling earlier would only
  // repeat the case of a context that ended before the dial.
  clock.BlockUntilPending(1);
  cancel();
  ASSERT_EQ(canceled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  r = canceled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().Message();

  for (int c : fillers) close(c);
  close(full);
}

}  // namespace
}  // namespace kestiva::netguard

namespace kestiva::netguard {
namespace {

// Names under "localhost" are this machine without asking the resolver, so
// a test's "<hub>.relay.localhost" reaches its loopback peer; the guard
// still judges the address.
TEST(Resolve, NamesUnderLocalhostAreLoopback) {
  // The second name covers a deeper label and upper case: the suffix is matched without regard to
  // case.
  for (const char* host : {"relay.localhost", "h1.relay.LOCALHOST"}) {
    auto addrs = Resolve(Context::Background(), host, 8443);
    ASSERT_TRUE(addrs) << host;
    ASSERT_EQ(addrs->size(), 1u);
    EXPECT_EQ(SockaddrString((*addrs)[0].sa()), "127.0.0.1:8443");
  }
}

}  // namespace
}  // namespace kestiva::netguard
