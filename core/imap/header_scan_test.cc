// Message-ID normalisation, refusal detection, the Sent mailbox choice, and
// the header scans against a real Dovecot.
#include <gtest/gtest.h>

#include "core/imap/client.h"
#include "core/imap/internal.h"
#include "core/netguard/netguard.h"
#include "testing/dovecot.h"

namespace kestiva::imap {
namespace {

// The first three tests call functions on fixed tables and need no server. The last one starts a
// Dovecot, appends three messages to one INBOX and runs a single connected client through the
// scans in turn. Its steps share that mailbox: the UIDs 1 to 3 rest on the order of the appends,
// and the flag check near the end covers the reads before it, so a new read belongs above that
// check.
TEST(HeaderScanTest, NormalizeMessageID) {
  const std::pair<std::string, std::string> cases[] = {
      {"  <AbC@X.org>  ", "abc@x.org"}, {"<<a@b>>", "<a@b>"}, {"", ""}, {"< a@b >", " a@b "}, {"bare@X", "bare@x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeMessageID(in), out) << in;

  // The field name matches in any case and with a space before the colon. A value folded onto the
  // next line gives an empty ID, and neither an empty name nor X-Message-ID counts as the field.
  const std::pair<std::string, std::string> blocks[] = {{"Subject: x\r\nmessage-ID:   <A@B>\r\n\r\n", "a@b"},
                                                        {"Message-ID :<x@y>\n", "x@y"},
                                                        {"Message-ID:\r\n <folded@x>\r\n", ""},
                                                        {": <no-name>\r\nX-Message-ID: <other>\r\n", ""},
                                                        {"", ""}};
  for (const auto& [in, out] : blocks) EXPECT_EQ(NormalizeMessageIDHeader(in), out) << in;
}

TEST(HeaderScanTest, RefusalsAreTaggedNoOrBadOnly) {
  // Builds an error with a StatusError payload, so the checks below turn on the status word and
  // not on the message text.
  auto status = [](const char* s) { return Error::WithPayload("imap: " + std::string(s), StatusError{s, "", ""}); };
  // The payload has to be found through a Wrap, because callers add their own context to errors.
  EXPECT_TRUE(IsCommandRefused(Wrap("uid search", status("NO"))));
  EXPECT_TRUE(IsCommandRefused(status("BAD")));
  // BYE carries the same payload type as NO and BAD, so having a StatusError is not enough to
  // count as a refusal.
  EXPECT_FALSE(IsCommandRefused(status("BYE")));
  EXPECT_FALSE(IsCommandRefused(Wrap("x", ErrOperationTimedOut)));
  EXPECT_FALSE(IsCommandRefused(ErrClientClosed));
  EXPECT_FALSE(IsCommandRefused(Error()));
}

TEST(HeaderScanTest, PickSentMailbox) {
  auto box = [](std::string name, std::vector<std::string> attrs) { return MailboxInfo{name, "/", attrs}; };
  // The order matters: with both "Sent Items" and "Sent Messages" listed, the second wins because
  // it stands earlier here.
  const std::vector<std::string> candidates = {"Sent", "Sent Messages", "Sent Items", "[Gmail]/Sent Mail"};
  struct Case {
    const char* name;
    std::vector<MailboxInfo> entries;
    bool special_use;
    std::string want;  // empty: ErrNoSentMailbox
    bool by_attribute;
  };
  const Case cases[] = {
      {"marked mailbox outside the candidates",
       {box("INBOX", {}), box("Gesendet", {"\\Sent"})},
       true,
       "Gesendet",
       true},
      {"marking without \\Sent gets no guessing", {box("Sent", {}), box("Drafts", {"\\Drafts"})}, true, "", false},
      {"candidate order, not list order",
       {box("Sent Items", {}), box("Sent Messages", {})},
       false,
       "Sent Messages",
       false},
      {"a \\Noselect entry is never chosen", {box("[Gmail]/Sent Mail", {"\\Noselect", "\\Sent"})}, false, "", false},
      {"names compare exactly", {box("sent", {})}, false, "", false},
  };
  for (const auto& tc : cases) {
    auto got = pickSentMailbox(tc.entries, tc.special_use, candidates);
    if (tc.want.empty()) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_TRUE(Is(got.error(), ErrNoSentMailbox)) << tc.name;
      EXPECT_EQ(got.error().Message(), "imap: no \\Sent mailbox");
      continue;
    }
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(got->name, tc.want) << tc.name;
    EXPECT_EQ(got->by_attribute, tc.by_attribute) << tc.name;
  }
}

TEST(HeaderScanDovecotTest, ScansPeekAndFindTheSentMailbox) {
  // Comes before the connect because the test server is reached at 127.0.0.1.
  netguard::SetAllowPrivateForTesting(true);
  auto server = kestiva::testing::Dovecot::Start({{"erin", "secret"}});
  ASSERT_TRUE(server) << server.error().Message();
  // The ID has capitals so that the scans must lower-case it, and `extra` goes in before the blank
  // line, which makes it a header field and not body text.
  auto msg = [](int n, const std::string& extra) {
    return "From: a@example.org\r\nSubject: s" + std::to_string(n) + "\r\nMessage-ID: <M" + std::to_string(n) +
           "@Example.org>\r\n" + extra + "\r\nbody\r\n";
  };
  for (int i = 1; i <= 3; i++) {
    ASSERT_FALSE((*server)->Append("erin", "INBOX", msg(i, i == 2 ? "X-Tag: find me\r\n" : "")));
  }
  auto c = Client::Connect(Context(), "127.0.0.1", (*server)->imaps_port(), "erin", "secret", {(*server)->ca_file()});
  ASSERT_TRUE(c) << c.error().Message();
  Client& cl = **c;

  auto newest = cl.FetchNewestHeaderFields("INBOX", 200, {"Message-ID"});
  ASSERT_TRUE(newest) << newest.error().Message();
  EXPECT_NE(newest->uid_validity, 0u);
  ASSERT_EQ(newest->headers.size(), 3u);
  EXPECT_EQ(NormalizeMessageIDHeader(newest->headers.at(3)), "m3@example.org");
  // A limit of 2 out of three messages keeps UIDs 2 and 3; the map is keyed by UID, so at(2) is
  // the older of them.
  auto two = cl.FetchNewestHeaderFields("INBOX", 2, {"Message-ID", "X-Tag"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->headers.size(), 2u);
  EXPECT_NE(two->headers.at(2).find("X-Tag: find me"), std::string::npos);
  // A mailbox without messages is a normal result: no headers, but still a UIDVALIDITY.
  auto empty = cl.FetchNewestHeaderFields("Archive", 200, {"Message-ID"});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->headers.empty());
  EXPECT_NE(empty->uid_validity, 0u);

  auto some = cl.FetchHeaderFields("INBOX", {1, 3}, {"Subject"});
  ASSERT_TRUE(some) << some.error().Message();
  EXPECT_EQ(some->size(), 2u);
  EXPECT_NE(some->at(3).find("Subject: s3"), std::string::npos);
  auto none = cl.FetchHeaderFields("NoSuchBox", {}, {"Subject"});
  EXPECT_TRUE(none && none->empty());  // nothing asked: no SELECT, so no error either

  auto block = cl.FetchHeaderBlock("INBOX", 2);
  ASSERT_TRUE(block) << block.error().Message();
  EXPECT_NE(block->find("X-Tag: find me"), std::string::npos);
  EXPECT_TRUE(Is(cl.FetchHeaderBlock("INBOX", 99).error(), ErrMessageNotFound));

  // "find" is only part of the value "find me", so the match is by substring, and the ID comes
  // back normalised.
  auto ids = cl.InboxHeaderMessageIDs("X-Tag", "find");
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, std::set<std::string>{"m2@example.org"});

  // The bound is one day after the epoch and so excludes none of the messages; the limit alone
  // drops UID 1.
  auto recent = cl.NewestUIDsSince("INBOX", TimePoint(std::chrono::seconds(86400)), 2);
  ASSERT_TRUE(recent) << recent.error().Message();
  EXPECT_EQ(recent->uids, (std::vector<uint32_t>{2, 3}));

  // Reading headers never marked anything read.
  auto flags = cl.FetchFlagsBulk("INBOX", {1, 2, 3});
  ASSERT_TRUE(flags);
  for (const auto& f : *flags) EXPECT_FALSE(f.IsSeen) << f.UID;

  // The candidate given here differs from the expected name, so the answer can only come from the
  // \Sent marking.
  auto sent = cl.SentMailbox({"Sent Messages"});
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->name, "Sent");
  EXPECT_TRUE(sent->by_attribute);
  EXPECT_FALSE(cl.IsGmail());
}

}  // namespace
}  // namespace kestiva::imap
