/*
 * Checks the parts of the SMTP client that need no server: choosing host and port, cleaning
 * addresses, building the XOAUTH2 exchange, and the failures Send reports before a session starts.
 * Most tests walk a table of inputs and compare exact results or error texts. The last one goes as
 * far as the dial, where the network guard refuses loopback, and reads the captured log to learn
 * which address was chosen. That test changes the process-wide log writer and guard setting.
 */
#include "core/smtp/smtp_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/base/log.h"
#include "core/netguard/netguard.h"
#include "core/smtp/internal.h"

namespace kestiva::smtp {
namespace {

// The rows fix the order of precedence: an explicit host wins over the provider, and the IMAP host
// is used when the provider is unknown or empty. Only a leading "imap." is turned into "smtp.", so
// "mail.example.com" gives no server, and neither does "imap." with nothing after it.
TEST(ResolveServer, Table) {
  struct Case {
    std::string host;
    int port;
    std::string provider, imap;
    std::pair<std::string, int> want;
  } cases[] = {
      {" mail.example.com ", 0, "gmail", "", {"mail.example.com", 587}},
      {"mail.example.com", 2525, "", "", {"mail.example.com", 2525}},
      {"", 0, "outlook", "imap.example.com", {"smtp.office365.com", 587}},
      {"", 0, " Gmail ", "", {"smtp.gmail.com", 587}},
      {"", 0, "other", "IMAP.Example.COM", {"smtp.example.com", 587}},
      {"", 0, "other", "mail.example.com", {"", 0}},
      {"", 0, "", "imap.", {"", 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveServer(c.host, c.port, c.provider, c.imap), c.want) << c.host << "|" << c.provider << "|" << c.imap;
  }
}

TEST(SanitizeAddress, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Bob@Example.COM ", "bob@example.com"},
      {"<BOB@example.com>", "bob@example.com"},
      {"Bob Smith <Bob@Example.com>", "bob@example.com"},
      {"   ", ""},
      {"< not an address >", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeAddress(c.in), c.want) << c.in;
  EXPECT_EQ(clientHostname("ann@example.com"), "example.com");
  // Without a local part or without an "@" there is no usable domain, so the EHLO name falls back
  // to localhost.
  EXPECT_EQ(clientHostname("@example.com"), "localhost");
  EXPECT_EQ(clientHostname("ann"), "localhost");
}

TEST(XOAuth2, Mechanism) {
  xoauth2Auth a("ann@example.com", "tok", "smtp.example.com");
  EXPECT_EQ(a.Start({"smtp.example.com", false, {}}).error().Message(),
            "smtp/xoauth2: refusing to send token over plaintext connection");
  // A refused Start must leave the state untouched, as no credentials have gone out.
  EXPECT_FALSE(a.sent);
  auto start = a.Start({"smtp.example.com", true, {}});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->first, "XOAUTH2");
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // "\x01auth" would read the "a" as part of the number.
  EXPECT_EQ(start->second, "user=ann@example.com\x01" "auth=Bearer tok\x01\x01");
  // An error challenge after the credentials is answered empty, so that the
  // server sends its final reply.
  EXPECT_EQ(a.Next("{\"status\":\"401\"}", true).value(), std::optional<std::string>(""));
  EXPECT_EQ(a.Next("", false).value(), std::nullopt);
  xoauth2Auth empty("", "tok", "h");
  EXPECT_EQ(empty.Start({"h", true, {}}).error().Message(), "smtp/xoauth2: empty email or access token");
}

TEST(Send, FailsBeforeConnecting) {
  struct Case {
    std::string host, from;
    std::vector<std::string> rcpts;
    std::string want;
  } cases[] = {
      {"", "ann", {"b@x.org"}, "smtp: no server configured for \"ann\" — set the account's SMTP host"},
      {"", "ann@unknown.example", {"b@x.org"},
       "smtp: no server configured for \"ann@unknown.example\" — set the account's SMTP host"},
      // A provider's word inside someone else's domain is no provider.
      {"", "ann@olive-garden.example", {"b@x.org"},
       "smtp: no server configured for \"ann@olive-garden.example\" — set the account's SMTP host"},
      {"", "ann@notgmail.example", {"b@x.org"},
       "smtp: no server configured for \"ann@notgmail.example\" — set the account's SMTP host"},
      {"127.0.0.1", "ann@x.org", {}, "smtp: no recipients"},
      {"127.0.0.1", "ann@x.org", {" ", "<>"}, "smtp: no valid recipients after sanitisation"},
      {"127.0.0.1", "ann@x.org", {"b@x.org\r\nRSET"}, "smtp: invalid recipient address \"b@x.org\\r\\nrset\""},
  };
  for (const Case& c : cases) {
    // Port 1 is never reached: each row has to fail on its sender, host or recipients first, and a
    // dial would give another message.
    EXPECT_EQ(Send(Context(), c.host, 1, c.from, "pw", c.rcpts, "x").Message(), c.want);
  }
}

TEST(Send, DialsTheResolvedAddressThroughTheGuard) {
  struct Case {
    std::string host;
    int port;
    std::string dialed;
  } cases[] = {
      {"::1", 0, "[::1]:587"},  // port 0 is 587; an IPv6 literal goes in brackets
      {"127.0.0.1", 2525, "127.0.0.1:2525"},
  };
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  SetLogWriter([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  netguard::SetAllowPrivateForTesting(false);
  for (const Case& c : cases) {
    Error err = Send(Context(), c.host, c.port, "Ann <ANN@x.org>", "pw", {"b@y.org", "B@Y.org"}, "m");
    EXPECT_EQ(err.Message(), "Kestiva only connects to public mail servers.");
    // Taken only after Send has returned, since the log writer locks the same non-recursive mutex,
    // and released at the end of each round.
    std::lock_guard lk(mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("smtp: dialing " + c.dialed + ", from=\"ann@x.org\", 1 recipient(s)"),
              std::string::npos)
        << lines.back();
  }
  // The writer refers to mu and lines on this stack, so it must not outlive them.
  SetLogWriter(nullptr);
}

}  // namespace
}  // namespace kestiva::smtp
