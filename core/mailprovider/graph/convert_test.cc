// Conversion of Graph message resources and the shared text helpers.
#include "core/mailprovider/graph/convert.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/mailprovider/graph/folders.h"

namespace kestiva::mailprovider::graph {
namespace {

// Well-formed and malformed fields share one resource, which shows that an unreadable field
// empties only itself and leaves its neighbours intact.
TEST(Convert, MessageFieldsFromAGraphResource) {
  // In the raw string \r\n is a JSON escape, so the parser, not the C++ compiler, turns it into a
  // line break.
  auto m = ParseJSON(R"({
    "id": "AAMk/1=", "subject": "Hello\r\nthere",
    "from": {"emailAddress": {"name": "", "address": ""}},
    "sender": {"emailAddress": {"name": "Ann", "address": "ann@example.com"}},
    "toRecipients": [{"emailAddress": {"address": " bob@example.com "}}, {"emailAddress": {"address": ""}}, 7],
    "ccRecipients": "not a list",
    "receivedDateTime": "2024-03-01T10:00:00.1234567+01:00",
    "isRead": true, "isDraft": "yes", "flag": {"flagStatus": "Flagged"},
    "internetMessageId": " <a@b> ", "bodyPreview": "hi", "hasAttachments": true,
    "internetMessageHeaders": [
      {"name": "in-reply-to", "value": "  <p@x>  "}, {"name": "In-Reply-To", "value": "<second@x>"},
      {"name": "References", "value": "<r1@x>  <r2@x>\t<>"},
      {"name": "List-Unsubscribe", "value": "<mailto:u@x>"}, {"name": "Precedence", "value": "bulk"}, 5]
  })");
  ASSERT_OK(m);
  ProviderMessage p = convertMessage(*m);
  // The reported id is the Graph id, a colon and the synthetic UID. The UID is computed here, so
  // the test fixes the layout and not a particular number.
  EXPECT_EQ(p.MessageID, "AAMk/1=:" + std::to_string(syntheticUID("AAMk/1=")));
  EXPECT_EQ(p.Subject, "Hello there");
  EXPECT_EQ(p.FromName, "Ann");  // from has neither name nor address
  EXPECT_EQ(p.FromEmail, "ann@example.com");
  // Of three entries one survives, trimmed: the empty address and the bare 7 are both dropped.
  EXPECT_EQ(p.To, std::vector<std::string>{"bob@example.com"});
  EXPECT_TRUE(p.Cc.empty());
  EXPECT_EQ(p.RFCMessageID, "a@b");
  EXPECT_TRUE(p.IsSeen);
  // "yes" is a string, and only a JSON boolean sets the flag.
  EXPECT_FALSE(p.IsDraft);
  EXPECT_TRUE(p.IsFlagged);
  EXPECT_TRUE(p.HasAttachments);
  // The +01:00 offset moves 10:00 back to 09:00 UTC, and the fraction is cut off.
  EXPECT_EQ(p.ReceivedAt, "2024-03-01T09:00:00Z");
  EXPECT_EQ(p.Date, p.ReceivedAt);  // no sentDateTime
  // The lower-case in-reply-to comes first and wins over the second one, so names match without
  // regard to case and later repeats are ignored.
  EXPECT_EQ(p.InReplyTo, "p@x");
  EXPECT_EQ(p.References, (std::vector<std::string>{"r1@x", "r2@x"}));
  EXPECT_EQ(p.ListUnsubscribe, "<mailto:u@x>");
  EXPECT_EQ(p.Precedence, "bulk");
  EXPECT_TRUE(p.Folders.empty());
}

TEST(Convert, ResourcesThatAreNotObjectsOrHaveNoUsableIdGiveNoMessageID) {
  // The inputs fail for different reasons: the array and the string are not objects, "a:b" does
  // not encode, 5 is not a string, and the last object has no id.
  for (const char* text : {R"([])", R"({"id": "a:b"})", R"({"id": 5})", R"({"subject": "x"})", R"("x")"}) {
    auto j = ParseJSON(text);
    ASSERT_OK(j);
    EXPECT_EQ(convertMessage(*j).MessageID, "") << text;
  }
}

TEST(Convert, TimesAndBrackets) {
  struct Case {
    const char* in;
    const char* want;
  } times[] = {{"2024-03-01T10:00:00+01:00", "2024-03-01T09:00:00Z"},
               {" 2024-03-01T09:30:00.999Z ", "2024-03-01T09:30:00Z"},
               {"", ""},
               {"yesterday", ""}};
  for (const auto& c : times) EXPECT_EQ(normalizeTime(c.in), c.want) << c.in;
  EXPECT_EQ(stripAngles("  < a@b >  "), "a@b");
  // Only one pair of brackets comes off, so the inner pair stays.
  EXPECT_EQ(stripAngles("<<a@b>>"), "<a@b>");
  // The folded line break separates ids just as a blank does, c@x is accepted without brackets,
  // and "<>" leaves nothing to keep.
  EXPECT_EQ(parseReferences(" <a@x>\r\n <b@x> c@x <> "), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
}

TEST(Convert, SelfAddressesKeepOrderAndOnlySMTPProxies) {
  EXPECT_EQ(graphSelfAddresses(" Ann@Example.COM ", {"SMTP:ann@example.com", "smtp:alias@example.org",
                                                     "X500:/o=ExchangeLabs/cn=ann", "smtp:", "sip:ann@example.com"}),
            (std::vector<std::string>{"ann@example.com", "ann@example.com", "alias@example.org"}));
  EXPECT_TRUE(graphSelfAddresses("no-at-sign", {}).empty());
}

TEST(Convert, MessagesPathSortsAndEscapesTheQuery) {
  // Sorting puts $orderby before $select and $top, whatever order they were added in. In the path
  // "/" is escaped and "=" is not.
  EXPECT_EQ(messagesPath("AA/b=", "id", ""),
            "/me/mailFolders/AA%2Fb=/messages?%24orderby=receivedDateTime+desc&%24select=id&%24top=100");
  EXPECT_EQ(messagesPath("x", "id,isRead", "receivedDateTime gt 2024-03-01T09:00:00Z"),
            "/me/mailFolders/x/messages?%24filter=receivedDateTime+gt+2024-03-01T09%3A00%3A00Z"
            "&%24orderby=receivedDateTime+desc&%24select=id%2CisRead&%24top=100");
  // A pair of quotes that is already doubled becomes four, since the function does not try to tell
  // whether its input was escaped before.
  EXPECT_EQ(ODataQuote("o'brien''s"), "o''brien''''s");
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
