/*
 * Runs the classification over a table of peers, headers and attached classes, then checks the
 * names, the privacy rule and the way contexts nest. Requests are built by hand, so no socket is
 * involved and the peer address is simply the text each case supplies.
 */
#include "server/internal/transport/transport.h"

#include <gtest/gtest.h>

namespace kestiva::server::transport {
namespace {

TEST(ClassifyTest, PeerAndForwardingHeaders) {
  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    Class attached;
    Class want;
  };
  // The lower-case "forwarded" row also relies on header lookup ignoring case. "localhost" is
  // remote because names are never resolved, and an empty peer is remote because it does not
  // parse.
  const Case cases[] = {
      {"ipv4 loopback with port", "127.0.0.1:5000", {}, Class::kNone, Class::kLoopback},
      {"anywhere in 127/8", "127.8.9.10:1", {}, Class::kNone, Class::kLoopback},
      {"X-Real-Ip makes it remote", "127.0.0.1:5000", {{"X-Real-Ip", "203.0.113.9"}}, Class::kNone,
       Class::kDirectRemote},
      {"forwarded for somebody", "127.0.0.1:5000", {{"forwarded", "for=1.2.3.4"}}, Class::kNone,
       Class::kDirectRemote},
      {"empty X-Forwarded-For is no forwarding", "127.0.0.1:5000", {{"X-Forwarded-For", ""}}, Class::kNone,
       Class::kLoopback},
      {"ipv6 loopback in brackets", "[::1]:443", {}, Class::kNone, Class::kLoopback},
      {"ipv6 loopback without port", "::1", {}, Class::kNone, Class::kLoopback},
      {"ipv4-mapped loopback", "[::ffff:127.0.0.1]:1", {}, Class::kNone, Class::kLoopback},
      {"lan peer", "192.168.1.20:5000", {}, Class::kNone, Class::kDirectRemote},
      {"host name", "localhost:5000", {}, Class::kNone, Class::kDirectRemote},
      {"empty peer", "", {}, Class::kNone, Class::kDirectRemote},
      {"zone suffix", "[fe80::1%eth0]:1", {}, Class::kNone, Class::kDirectRemote},
      {"sealed wins over a remote peer", "203.0.113.1:1", {}, Class::kSealed, Class::kSealed},
      {"relay wins over a loopback peer", "127.0.0.1:1", {}, Class::kRelay, Class::kRelay},
  };
  for (const Case& c : cases) {
    net::ServerRequest r;
    r.remote_addr = c.peer;
    for (const auto& [n, v] : c.headers) r.headers.Add(n, v);
    // Rows with kNone leave the context untouched, so that Classify has to judge by address and
    // headers.
    if (c.attached != Class::kNone) r.ctx = With(r.ctx, c.attached);
    EXPECT_EQ(Classify(r), c.want) << c.name;
  }
}

TEST(ClassTest, TextAndPrivacy) {
  EXPECT_EQ(String(Class::kNone), "unknown");
  // 5 is one past the last enumerator; the enum's underlying type is int, so the cast is valid and
  // reaches the default branch.
  EXPECT_EQ(String(static_cast<Class>(5)), "unknown");
  EXPECT_EQ(String(Class::kDirectRemote), "direct-remote");
  EXPECT_TRUE(Private(Class::kLoopback));
  EXPECT_TRUE(Private(Class::kSealed));
  EXPECT_FALSE(Private(Class::kRelay));
  EXPECT_FALSE(Private(Class::kDirectRemote));
  EXPECT_FALSE(Private(Class::kNone));
}

TEST(ClassTest, InnerContextReplacesOuterAndMarkRelayAttaches) {
  net::ServerRequest r;
  r.remote_addr = "127.0.0.1:1";
  Class seen = Class::kNone;
  // The peer is loopback, so without the mark the handler would see kLoopback. It runs before the
  // call returns, which lets it write to a local by reference.
  MarkRelay([&](net::ServerRequest& in, net::ResponseWriter&) { seen = Classify(in); })(
      r, *std::make_unique<net::CapturingResponseWriter>());
  EXPECT_EQ(seen, Class::kRelay);
  Context outer = With(Context::Background(), Class::kRelay);
  Context inner = With(outer, Class::kSealed);
  EXPECT_EQ(From(inner), Class::kSealed);
  // Attaching a class makes a child context; the parent must keep its own.
  EXPECT_EQ(From(outer), Class::kRelay);
}

}  // namespace
}  // namespace kestiva::server::transport
