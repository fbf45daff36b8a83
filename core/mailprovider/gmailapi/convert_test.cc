/*
 * Feeds fixed input to the conversion functions and compares the results exactly, without a server
 * or network. The text helpers run through tables of cases, each put under SCOPED_TRACE so that a
 * failure names its input. The part-tree tests build MessagePart values by hand and give the same
 * trees to extractBody, walkAttachments and convertMessage, which must agree on what is message
 * text and what is a file. Malformed input is expected to yield an empty or shorter result, or an
 * error value from decodeB64.
 */
#include "core/mailprovider/gmailapi/convert.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

TEST(GmailConvertTest, MessageIDListsAndAddresses) {
  EXPECT_EQ(stripAngles("  < a@b >  "), "a@b");
  // Only one pair of brackets goes, so a doubled pair leaves "<a@b>" and not the bare id.
  EXPECT_EQ(stripAngles("<<a@b>>"), "<a@b>");
  // Folded lines and tabs separate ids just as blanks do. An empty "<>" adds no entry, and an id
  // without brackets is still taken.
  EXPECT_EQ(parseReferences("<a@x>\r\n <b@y>\t<> c@z"), (std::vector<std::string>{"a@x", "b@y", "c@z"}));

  // The comma inside "Doe, J" is quoted and must not split the entry, and the group "Team: ...;"
  // gives its members without its name. "not an address" makes the whole list unparsable, so that
  // row depends on the piece-by-piece fallback.
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"Ann <a@x.org>, b@y.org", {"a@x.org", "b@y.org"}},
      {"\"Doe, J\" <j@x.org>, k@y.org", {"j@x.org", "k@y.org"}},
      {"Team: a@x.org, b@y.org;, c@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
      // One malformed entry among valid ones: the valid ones survive.
      {"a@x.org, not an address, Bee <b@y.org>", {"a@x.org", "b@y.org"}},
      {"<unbalanced@x.org", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(addrList(c.in), c.want);
  }
}

TEST(GmailConvertTest, Base64URL) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {"aGk_Pz8-", true,
       "hi???"
       ">"},
      {"aGk=", true, "hi"},
      {"aGk", true, "hi"},  // unpadded
      {"aGk+", false, ""},  // standard alphabet is not URL-safe base64
      {"a", false, ""},
      {"aG=k", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = decodeB64(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // All 256 byte values, zero included, so the round trip also covers bytes that are not text.
  // Byte 191 is the third of its group and ends in six set bits, so it must come out as "_".
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The lengths cover every remainder by three: 1 needs two "=", 2 needs one, 3 needs none, and
  // 256 leaves one byte over after 85 full groups.
  for (size_t n : {0, 1, 2, 3, 255, 256}) {
    auto back = decodeB64(EncodeB64URL(bytes.substr(0, n)));
    ASSERT_OK(back);
    EXPECT_EQ(*back, bytes.substr(0, n));
  }
}

TEST(GmailConvertTest, BccHeaderNamesOnlyMissingRecipients) {
  const std::string crlf = "From: me@x.org\r\nTo: Ann <ann@x.org>\r\nCc: bob@y.org\r\nSubject: s\r\n\r\nbody\r\n";
  // The body holds a CRLF blank line of its own. Looking for that before the LF one would place
  // the field inside the body.
  const std::string lf = "From: me@x.org\nTo: ann@x.org\nSubject: s\n\nbody\r\n\r\nmore\n";
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> rcpt;
    std::string want;
  } cases[] = {
      {"all named, one in other case: unchanged", crlf, {"ANN@x.org", " bob@y.org "}, crlf},
      {"missing one with a display name: bare address, CRLF",
       crlf,
       {"ann@x.org", "Carol <carol@z.org>"},
       "From: me@x.org\r\nTo: Ann <ann@x.org>\r\nCc: bob@y.org\r\nSubject: s\r\nBcc: carol@z.org\r\n\r\nbody\r\n"},
      {"LF line ends: inserted before the first blank line with LF",
       lf,
       {"dan@z.org", "Eve@z.org", "dan@z.org"},
       "From: me@x.org\nTo: ann@x.org\nSubject: s\nBcc: dan@z.org, Eve@z.org\n\nbody\r\n\r\nmore\n"},
      {"already in a Bcc field",
       "To: a@x.org\r\nBcc: b@x.org\r\n\r\nx",
       {"b@x.org"},
       "To: a@x.org\r\nBcc: b@x.org\r\n\r\nx"},
      {"a recipient that would start a new field is dropped", crlf, {"evil@z.org\r\nX-Injected: 1"}, crlf},
      {"no header block end: unchanged", "To: a@x.org", {"b@x.org"}, "To: a@x.org"},
      {"blank and empty recipients add nothing", crlf, {"", "  "}, crlf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withBccHeader(c.raw, c.rcpt), c.want);
  }

  // A long list stays within the header line limit.
  std::vector<std::string> many;
  // The 200 addresses take 4690 characters and their ", " separators 398 more, so the field has to
  // be folded several times to pass the check below.
  for (int i = 0; i < 200; ++i) many.push_back("recipient" + std::to_string(i) + "@example.org");
  std::string out = withBccHeader(crlf, many);
  size_t start = 0;
  while (start < out.size()) {
    // Walks the CRLF lines of the whole message. The limit of 998 leaves out the line end itself,
    // so the length is measured up to the CR, and the step of two skips CR and LF.
    size_t end = out.find("\r\n", start);
    if (end == std::string::npos) end = out.size();
    EXPECT_LE(end - start, 998u);
    start = end + 2;
  }
  // The last recipient must be followed directly by the blank line: folding loses nothing at the
  // end, and Bcc stays the last field of the header.
  EXPECT_NE(out.find("recipient199@example.org\r\n\r\nbody"), std::string::npos);
}

TEST(GmailConvertTest, QueryBuilding) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    SearchCriteria c;
    std::string want;
  };
  std::vector<Case> cases;
  {
    // Subject is set before From, yet "from:" comes first: the builder fixes the order of terms.
    // The quote in x"y@z stays because that term has no blank and so is not wrapped in quotes.
    SearchCriteria c;
    c.Subject = {"a \"big\" deal"};
    c.From = {"x\"y@z"};
    cases.push_back({"quote only terms with blanks", c, "from:x\"y@z subject:\"a big deal\""});
  }
  {
    // A false flag is a condition of its own, "is:unread" or "-is:starred". A flag left unset adds
    // no term, as the empty case shows.
    SearchCriteria c;
    c.RawGmail = "   ";
    c.To = {"t@x"};
    c.Seen = false;
    c.Flagged = false;
    cases.push_back({"blank raw ignored; negative flags", c, "to:t@x is:unread -is:starred"});
  }
  {
    // Raw text replaces the other criteria, so From leaves no trace, and its outer blanks are
    // kept. Blanks matter only in deciding whether the raw text counts as given.
    SearchCriteria c;
    c.RawGmail = " label:x ";
    c.From = {"ignored@x"};
    cases.push_back({"raw alone and untrimmed", c, " label:x "});
  }
  {
    SearchCriteria c;
    // The two bounds are 86400 seconds apart, one day. They go into the query as epoch seconds, so
    // no calendar date or time zone has to be interpreted.
    c.Since = TimePoint(seconds(1700006400));  // midnight UTC
    c.Before = TimePoint(seconds(1700092800));
    c.Body = {"hello world"};
    c.Text = {"x"};
    c.Seen = true;
    c.Flagged = true;
    cases.push_back({"times as seconds", c, "\"hello world\" x after:1700006400 before:1700092800 is:read is:starred"});
  }
  cases.push_back({"empty", SearchCriteria{}, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildGmailQuery(c.c), c.want);
  }
}

TEST(GmailConvertTest, MessageIDTermRefusesWhatWouldChangeTheQuery) {
  EXPECT_EQ(MessageIDTerm("abc.123@mail.example.org"), "rfc822msgid:\"abc.123@mail.example.org\"");
  // "a(b@x" and "a\\@x" each test one forbidden character alone. "x@y) OR (from:z" shows what is
  // at stake: pasted into a query, it could add a condition of its own.
  for (const char* bad : {"", "a b@x", "a\"@x", "x@y) OR (from:z", "a(b@x", "a\\@x", "a\tb", "a\r\n@x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MessageIDTerm(bad).has_value());
  }
  EXPECT_TRUE(SameMessageID(" <Abc@X.org> ", "abc@x.org"));
  EXPECT_FALSE(SameMessageID("<abc@x.org>", "abd@x.org"));
  // Two empty ids do not match, so a hit without a Message-ID is never taken for the message
  // looked up.
  EXPECT_FALSE(SameMessageID("", ""));
}

// Builds a part whose text comes inline. The data is encoded because extractBody decodes it, while
// size counts the bytes before encoding. No attachment id is set, so only a file name or a header
// can make such a part a file.
MessagePart TextPart(std::string type, std::string text, std::string filename = "") {
  MessagePart p;
  p.mimeType = std::move(type);
  p.filename = std::move(filename);
  p.body.data = EncodeB64URL(text);
  p.body.size = static_cast<int64_t>(text.size());
  return p;
}

TEST(GmailConvertTest, BodiesAndAttachmentsFromThePartTree) {
  // mixed[ attached text file, alternative[plain, html], inline image ]
  MessagePart alt;
  alt.mimeType = "multipart/alternative";
  // The type is written in capitals and with a charset parameter; it must still count as
  // text/plain.
  alt.parts = {TextPart("TEXT/PLAIN; charset=utf-8", "plain body"), TextPart("text/html", "<p>html</p>")};
  MessagePart image;
  image.mimeType = "image/png";
  image.headers = {{"content-id", " <img1@x> "}};
  // The image has no file name, so the attachment id alone puts it in the list.
  image.body.attachmentId = "att-img";
  image.body.size = 42;
  MessagePart root;
  root.mimeType = "multipart/mixed";
  // A right-to-left override in a name from mail is dropped.
  root.parts = {TextPart("text/plain", "attached file", "notes\xE2\x80\xAE.txt"), alt, image};

  std::string plain, html;
  // The attached text file comes first in the tree and is text/plain too. Its file name rules it
  // out, so the text is found one level down in the alternative.
  extractBody(&root, plain, html);
  EXPECT_EQ(plain, "plain body");
  EXPECT_EQ(html, "<p>html</p>");

  auto atts = walkAttachments(&root);
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0].Filename, "notes.txt");
  EXPECT_EQ(atts[1].Filename, "");
  // PartNum carries the attachment id, and ContentID loses its blanks and brackets.
  EXPECT_EQ(atts[1].PartNum, "att-img");
  EXPECT_EQ(atts[1].ContentID, "img1@x");
  EXPECT_EQ(atts[1].Size, 42);

  // Undecodable data leaves the field for a later part.
  MessagePart broken = TextPart("text/plain", "");
  // "!" is in no base64 alphabet, so decoding this part fails.
  broken.body.data = "!!!";
  MessagePart two;
  two.parts = {broken, TextPart("text/plain", "second")};
  // Both strings still hold the text of the tree before, so they are emptied ahead of the next
  // call.
  plain.clear();
  html.clear();
  extractBody(&two, plain, html);
  EXPECT_EQ(plain, "second");
  EXPECT_EQ(html, "");
  // A message may have no payload; both walks take a null part and simply find nothing.
  extractBody(nullptr, plain, html);
  EXPECT_TRUE(walkAttachments(nullptr).empty());

  // A small text part marked as an attachment comes with its data inline
  // and no file name; it is still a file, not the text.
  MessagePart marked = TextPart("text/plain", "a log file");
  // The disposition is recognised in any case and with parameters behind it.
  marked.headers = {{"Content-Disposition", "Attachment; size=10"}};
  MessagePart mixed;
  mixed.mimeType = "multipart/mixed";
  mixed.parts = {marked, TextPart("text/plain", "the message")};
  plain.clear();
  extractBody(&mixed, plain, html);
  EXPECT_EQ(plain, "the message");
}

// An invitation's iCalendar alternative that Gmail hands out by id is the
// message's own, not a file: listed marked inline, and no reason for the
// attachment flag; the attached invite.ics beside it is a file.
TEST(GmailConvertTest, AnInvitationsAlternativeIsListedInline) {
  // Builds a part that Gmail delivers by id: no inline data, only the attachment id and a size.
  auto by_id = [](std::string type, std::string filename, std::string id) {
    MessagePart p;
    p.mimeType = std::move(type);
    p.filename = std::move(filename);
    p.body.attachmentId = std::move(id);
    p.body.size = 900;
    return p;
  };
  MessagePart alt;
  alt.mimeType = "multipart/alternative";
  alt.parts = {TextPart("text/plain", "You are invited"), TextPart("text/html", "<p>You are invited</p>"),
               by_id("text/calendar", "", "att-cal")};
  MessagePart mixed;
  mixed.mimeType = "multipart/mixed";
  mixed.parts = {alt, by_id("application/ics", "invite.ics", "att-ics")};
  auto atts = walkAttachments(&mixed);
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0].PartNum, "att-cal");
  EXPECT_TRUE(atts[0].Inline);
  EXPECT_EQ(atts[1].Filename, "invite.ics");
  EXPECT_FALSE(atts[1].Inline);

  // The alternative is now the whole payload. Its calendar part has an attachment id but is
  // inline, so HasAttachments must not be derived from the mere presence of an id.
  Message only_alternative;
  only_alternative.id = "abc";
  only_alternative.payload = alt;
  EXPECT_FALSE(convertMessage(only_alternative).HasAttachments);
  Message with_file;
  with_file.id = "abd";
  with_file.payload = mixed;
  EXPECT_TRUE(convertMessage(with_file).HasAttachments);
}

TEST(GmailConvertTest, ConvertMessage) {
  Message m;
  m.id = "abc";
  m.threadId = "t1";
  // Each label takes its own path: INBOX and IMPORTANT become folders, UNREAD clears IsSeen,
  // Label_12 goes to UserLabelIDs, and CATEGORY_UPDATES shows up in neither list.
  m.labelIds = {"INBOX", "UNREAD", "CATEGORY_UPDATES", "Label_12", "IMPORTANT"};
  m.snippet = "Fish &amp; chips &lt;3";
  // Milliseconds since the epoch: 1700000000123 becomes 22:13:20, with the last 123 dropped.
  m.internalDate = 1700000000123;
  MessagePart p;
  p.headers = {{"from", "bare-word"},
               {"To", "a@x.org, broken entry, B <b@y.org>"},
               {"Subject", "line one\r\n line two"},
               {"Date", "not a date"},
               {"Message-ID", " <mid@x> "},
               {"In-Reply-To", "<parent@x>"},
               {"References", "<r1@x>\n <r2@x>"},
               {"List-Unsubscribe", "<mailto:u@x>"}};
  m.payload = p;
  ProviderMessage pm = convertMessage(m);
  // The id is read as hexadecimal and written in decimal after "1:": abc is 10·256 + 11·16 + 12 =
  // 2748.
  EXPECT_EQ(pm.MessageID, "1:2748");
  EXPECT_EQ(pm.GmailThreadID, "t1");
  EXPECT_EQ(pm.FromName, "");
  // A From that does not parse as an address is still reported, as the email with no name.
  EXPECT_EQ(pm.FromEmail, "bare-word");
  EXPECT_EQ(pm.To, (std::vector<std::string>{"a@x.org", "b@y.org"}));
  // The line end turns into one blank and the continuation line keeps its own, hence two.
  EXPECT_EQ(pm.Subject, "line one  line two");
  EXPECT_EQ(pm.Date, "");
  EXPECT_EQ(pm.ReceivedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(pm.RFCMessageID, "mid@x");
  EXPECT_EQ(pm.InReplyTo, "parent@x");
  EXPECT_EQ(pm.References, (std::vector<std::string>{"r1@x", "r2@x"}));
  EXPECT_EQ(pm.Preview, "Fish & chips <3");
  EXPECT_FALSE(pm.IsSeen);
  EXPECT_FALSE(pm.IsFlagged);
  EXPECT_EQ(pm.Folders, (std::vector<std::string>{"INBOX", "[Gmail]/Important"}));
  EXPECT_EQ(pm.UserLabelIDs, (std::vector<std::string>{"Label_12"}));
  EXPECT_EQ(pm.ListUnsubscribe, "<mailto:u@x>");
  EXPECT_FALSE(pm.HasAttachments);

  Message n;
  n.id = "zz";  // not hex: marks a message that could not be converted
  n.labelIds = {"STARRED", "DRAFT"};
  MessagePart q;
  q.headers = {{"From", "\"Ann Lee\" <ann@x.org>"}, {"Date", "Tue, 1 Jul 2003 10:52:37 +0200"}};
  n.payload = q;
  pm = convertMessage(n);
  EXPECT_EQ(pm.MessageID, "");
  EXPECT_EQ(pm.FromName, "Ann Lee");
  EXPECT_EQ(pm.FromEmail, "ann@x.org");
  // The header's offset is taken off: 10:52:37 at +0200 is 08:52:37 UTC.
  EXPECT_EQ(pm.Date, "2003-07-01T08:52:37Z");
  EXPECT_EQ(pm.ReceivedAt, "");
  // Seen is the absence of UNREAD, so a message with no such label counts as read.
  EXPECT_TRUE(pm.IsSeen && pm.IsFlagged && pm.IsDraft);
  EXPECT_EQ(pm.Folders, (std::vector<std::string>{"[Gmail]/Starred", "[Gmail]/Drafts"}));
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi
