// Provider message ids, record conversion, header blocks and redaction.
#include "core/mailprovider/imap/provider.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/mailprovider/imap/internal.h"

namespace kestiva::mailprovider::imap {
namespace {

// An id is two unsigned 32-bit decimals around exactly one colon, with no sign and no surrounding
// space. Empty text is the exception: it parses as validity 0 and uid 0, so the parsed pair alone
// can't tell it from "0:0".
TEST(ProviderIDTest, ParseCases) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t validity, uid;
    // Matched only as a prefix, since the number parser's own detail follows it; unused when ok is
    // true.
    std::string error_prefix;
  };
  const Case cases[] = {
      {"", true, 0, 0, ""},
      {"1700000000:4711", true, 1700000000, 4711, ""},
      {"0:0", true, 0, 0, ""},
      {"4294967295:4294967295", true, 4294967295u, 4294967295u, ""},
      {"5", false, 0, 0, "invalid format (expected '<validity>:<uid>')"},
      {"1:2:3", false, 0, 0, "invalid format (expected '<validity>:<uid>')"},
      {"x:5", false, 0, 0, "parse validity: "},
      {"5:", false, 0, 0, "parse uid: "},
      {":5", false, 0, 0, "parse validity: "},
      {" 5:6", false, 0, 0, "parse validity: "},
      {"5:6 ", false, 0, 0, "parse uid: "},
      {"+5:6", false, 0, 0, "parse validity: "},
      {"5:-6", false, 0, 0, "parse uid: "},
      {"4294967296:1", false, 0, 0, "parse validity: "},
  };
  for (const auto& tc : cases) {
    auto got = parseProviderMessageID(tc.text);
    // ASSERT stops here on a mismatch, because the branches below read either the value or the
    // error, and only one of them exists.
    ASSERT_EQ(got.has_value(), tc.ok) << Quote(tc.text);
    if (tc.ok) {
      EXPECT_EQ(got->validity, tc.validity) << tc.text;
      EXPECT_EQ(got->uid, tc.uid) << tc.text;
    } else {
      EXPECT_EQ(got.error().Message().rfind(tc.error_prefix, 0), 0u) << tc.text << ": " << got.error().Message();
    }
  }
  // 4294967296 is 2^32, one past the largest uint32_t, so it must be reported as out of range and
  // not wrap to 0.
  EXPECT_EQ(parseProviderMessageID("4294967296:1").error().Message(),
            "parse validity: parsing \"4294967296\": value out of range");
}

// uid 0 counts as no uid even beside a real validity, which is also how the empty id, though it
// parses, gets refused here. Both kinds of error quote the whole id.
TEST(ProviderIDTest, UIDOfAnId) {
  EXPECT_EQ(*uidFromMessageID("7:12"), 12u);
  EXPECT_EQ(uidFromMessageID("7:0").error().Message(), "empty uid in provider message id \"7:0\"");
  EXPECT_EQ(uidFromMessageID("").error().Message(), "empty uid in provider message id \"\"");
  EXPECT_EQ(uidFromMessageID("7").error().Message(),
            "parse provider message id \"7\": invalid format (expected '<validity>:<uid>')");
}

TEST(ProviderIDTest, ConversionKeepsOrderAndStripsOneBracketPair) {
  kestiva::imap::FetchedMessage a;
  a.UID = 9;
  a.MessageID = "  <<x@y>>  ";
  a.Date = "2024-01-02T03:04:05Z";
  // One second later than Date, so mixing up the two fields in the conversion would show.
  a.InternalDate = "2024-01-02T03:04:06Z";
  kestiva::imap::AttachmentInfo att;
  att.Filename = "r.pdf";
  att.MimeType = "application/pdf";
  att.Size = 5;
  att.PartNum = "1.2";
  att.Encoding = "base64";
  a.Attachments = std::vector<kestiva::imap::AttachmentInfo>{att};
  a.Subject = "s";
  a.To = {"t@x.y"};
  a.IsFlagged = true;
  a.ListUnsubscribe = "<mailto:u@x.y>";
  kestiva::imap::FetchedMessage b;
  b.UID = 3;
  // 77 is the validity put before each UID. The UIDs go in as 9 then 3 and must come out in that
  // order, not sorted.
  auto out = convertFetchedMessages({a, b}, 77);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].MessageID, "77:9");
  EXPECT_EQ(out[0].RFCMessageID, "<x@y>");
  EXPECT_EQ(out[0].Date, "2024-01-02T03:04:05Z");
  EXPECT_EQ(out[0].ReceivedAt, "2024-01-02T03:04:06Z");
  ASSERT_EQ(out[0].Attachments.size(), 1u);
  EXPECT_EQ(out[0].Attachments[0].PartNum, "1.2");
  EXPECT_EQ(out[0].Subject, "s");
  EXPECT_EQ(out[0].To, std::vector<std::string>{"t@x.y"});
  EXPECT_TRUE(out[0].IsFlagged);
  EXPECT_EQ(out[0].ListUnsubscribe, "<mailto:u@x.y>");
  EXPECT_EQ(out[1].MessageID, "77:3");
  EXPECT_EQ(out[1].RFCMessageID, "");
  EXPECT_EQ(out[1].Date, "");
}

TEST(NoticeHeaderTest, TopLevelHeaderAndExactMatching) {
  auto h = TopLevelHeader(
      "message-id: <a@b>\r\nX-KESTIVA-join:  tok\r\n  folded\r\nx-kestiva-join: two\r\n\r\nBody: not a header\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->at("Message-Id"), std::vector<std::string>{"<a@b>"});
  // Names match whatever their case, a repeated field adds a second value, and the folded line
  // joins the first value with a single space.
  EXPECT_EQ(h->at("X-Kestiva-Join"), (std::vector<std::string>{"tok folded", "two"}));
  EXPECT_EQ(h->count("Body"), 0u);
  // Fields read before an unreadable line are kept; none at all fails.
  auto partial = TopLevelHeader("A: 1\nnot a field\nB: 2\n");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size(), 1u);
  EXPECT_EQ(TopLevelHeader("garbage\r\n").error().Message(), "join: not a notice email");
  EXPECT_FALSE(TopLevelHeader(""));

  std::map<uint32_t, std::string> blocks = {{3, "X-Join: abc\r\n"},
                                            {1, "X-Join:  abc \r\n"},
                                            {2, "X-Join: ABC\r\n"},
                                            {4, "X-Other: abc\r\n"},
                                            {5, "X-Join: abcd\r\n"}};
  // The field name ignores case; the value is trimmed on both sides and then compared whole and
  // case-sensitively. That drops 2 (case), 4 (other field) and 5 (longer value), leaving the UIDs
  // in ascending order.
  EXPECT_EQ(matchHeaderValue(blocks, "x-join", " abc"), (std::vector<uint32_t>{1, 3}));
  // A wanted value that is blank after trimming matches no message.
  EXPECT_TRUE(matchHeaderValue(blocks, "X-Join", "  ").empty());
}

TEST(NoticeHeaderTest, Redaction) {
  struct Case {
    std::string in, out;
  };
  // The first character and the domain after the last at sign survive. The accented case needs a
  // whole UTF-8 character kept, since its first byte alone would be invalid text.
  const Case emails[] = {{"alice@example.org", "a***@example.org"},
                         {"  bob@x.y ", "b***@x.y"},
                         {"a@b@c.d", "a***@c.d"},
                         {"@x.y", "***"},
                         {"plain", "***"},
                         {"", ""},
                         {"éva@x.y", "é***@x.y"}};
  for (const auto& tc : emails) EXPECT_EQ(RedactEmail(tc.in), tc.out) << tc.in;
  // Occurrences are found regardless of case, and each is replaced by the redacted form of the
  // address passed in, hence the lower-case result for both.
  EXPECT_EQ(RedactIn("NO for Alice@Example.org and alice@example.org.", "alice@example.org"),
            "NO for a***@example.org and a***@example.org.");
  EXPECT_EQ(RedactIn("nothing to hide", "no-at-sign"), "nothing to hide");
}

// IMAP's OR takes exactly two keys, so three ids become a OR (b OR c): each level holds one id on
// the left and the remainder on the right. A single id needs no OR.
TEST(SearchCompileTest, MessageIDProgramNestsToTheRight) {
  auto one = messageIDSearchCriteria({"<a>"});
  ASSERT_EQ(one.Header.size(), 1u);
  EXPECT_EQ(one.Header[0], (std::pair<std::string, std::string>{"Message-ID", "<a>"}));
  auto three = messageIDSearchCriteria({"a", "b", "c"});
  ASSERT_EQ(three.Or.size(), 1u);
  EXPECT_EQ(three.Or[0][0].Header[0].second, "a");
  ASSERT_EQ(three.Or[0][1].Or.size(), 1u);
  EXPECT_EQ(three.Or[0][1].Or[0][0].Header[0].second, "b");
  EXPECT_EQ(three.Or[0][1].Or[0][1].Header[0].second, "c");
}

}  // namespace
}  // namespace kestiva::mailprovider::imap
