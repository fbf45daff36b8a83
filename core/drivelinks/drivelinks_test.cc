/*
 * Tests how document links are recognised, collected, titled and stored as JSON. ParseURL is
 * checked alone, one address at a time, then Extract with whole messages, where quoting, merging,
 * titles and limits come into play. ExtractLazy is checked for how often it asks for the subject,
 * and the JSON pair for a lossless round trip. The three sample addresses below are shared by all
 * of these.
 */
#include "core/drivelinks/drivelinks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestiva::drivelinks {
namespace {

// The ids in these samples are exactly ten characters long; a case below shows that nine are
// refused.
const std::string kDoc = "https://docs.google.com/document/d/DOC1234567/edit";
const std::string kSheet = "https://docs.google.com/spreadsheets/d/SHEET12345/edit";
const std::string kFile = "https://drive.google.com/file/d/FILE123456/view";

// The expected url shows what is normalised: outer blanks go and the host becomes lower case,
// while path, query and fragment stay as they were. A redirect yields the document's own address,
// but a redirect inside a redirect is refused, as is one over plain http. A port, a user name, a
// broken percent escape or an overlong address also rules a link out, even when the id is fine.
TEST(ParseURL, Recognition) {
  struct Case {
    std::string in;
    std::string kind, id, url;  // kind empty: not a document link
  } cases[] = {
      {"  " + kDoc + "  ", "doc", "DOC1234567", kDoc},
      {"https://DOCS.Google.com/forms/d/e/FORM123456/viewform?usp=sf", "form", "FORM123456",
       "https://docs.google.com/forms/d/e/FORM123456/viewform?usp=sf"},
      {"https://docs.google.com/a/example.com/spreadsheets/u/1/d/SHEET12345/edit#gid=0", "sheet", "SHEET12345",
       "https://docs.google.com/a/example.com/spreadsheets/u/1/d/SHEET12345/edit#gid=0"},
      {"https://docs.google.com/presentation/d/SLIDE_-123", "slides", "SLIDE_-123",
       "https://docs.google.com/presentation/d/SLIDE_-123"},
      {"https://docs.google.com/drawings/d/DRAW123456/edit", "drawing", "DRAW123456",
       "https://docs.google.com/drawings/d/DRAW123456/edit"},
      {kFile + "?usp=sharing", "file", "FILE123456", kFile + "?usp=sharing"},
      {"https://drive.google.com/drive/u/0/folders/FOLD123456/", "folder", "FOLD123456",
       "https://drive.google.com/drive/u/0/folders/FOLD123456/"},
      {"https://drive.google.com/open?id=OPEN123456&x=1", "file", "OPEN123456",
       "https://drive.google.com/open?id=OPEN123456&x=1"},
      {"https://docs.google.com/document/d/DOC1234567/edit%20me", "doc", "DOC1234567",
       "https://docs.google.com/document/d/DOC1234567/edit%20me"},
      // Search redirects: one level, to the document's own address.
      {"https://www.google.com/url?q=" + kDoc + "&sa=D&ust=1", "doc", "DOC1234567", kDoc},
      {"https://google.com/url?sa=D&url=https%3A%2F%2Fdocs.google.com%2Fdocument%2Fd%2FDOC1234567%2Fedit", "doc",
       "DOC1234567", kDoc},
      {"https://www.google.com/url?q=https://www.google.com/url?q%3D" + kDoc, "", "", ""},
      {"http://www.google.com/url?q=" + kDoc, "", "", ""},
      // Refused.
      {"http://docs.google.com/document/d/DOC1234567/edit", "", "", ""},
      {"https://docs.google.com:443/document/d/DOC1234567/edit", "", "", ""},
      {"https://me@docs.google.com/document/d/DOC1234567/edit", "", "", ""},
      {"https://docs.google.com.evil.com/document/d/DOC1234567/edit", "", "", ""},
      {"https://docs.google.com/document/d/DOC123456/edit", "", "", ""},  // 9-character id
      {"https://drive.google.com/open?id=short", "", "", ""},
      {"https://drive.google.com/open", "", "", ""},
      {"https://drive.google.com/drive/folders/FOLD123456/sub", "", "", ""},
      {"https://docs.google.com/document/d/DOC1234567/%zz", "", "", ""},
      {"https:docs.google.com/document/d/DOC1234567", "", "", ""},
      {"", "", "", ""},
      {"https://docs.google.com/document/d/DOC1234567/" + std::string(5000, 'x'), "", "", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseURL(c.in);
    // An empty kind marks an address that must be refused; its other columns are not looked at.
    if (c.kind.empty()) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->Kind, c.kind) << c.in;
    EXPECT_EQ(got->FileID, c.id) << c.in;
    EXPECT_EQ(got->URL, c.url) << c.in;
    // ParseURL leaves the title empty; titles depend on the message around the link and come from
    // Extract.
    EXPECT_EQ(got->Title, "") << c.in;
  }
}

struct Golden {
  const char* name;
  std::string html, plain, subject;
  std::vector<std::string> want;  // "kind|id|title" per link
};

// Leaves the URL out, so the golden table checks kind, id and title only; addresses are compared
// in the ParseURL test.
std::vector<std::string> Flat(const std::vector<DriveLink>& links) {
  std::vector<std::string> out;
  for (const DriveLink& l : links) out.push_back(l.Kind + "|" + l.FileID + "|" + l.Title);
  return out;
}

TEST(Extract, GoldenTable) {
  // Used with three settings: under "Re:" its link is dropped, while a "Fwd:" subject or a
  // forwarded-message marker in the body lets the same link count.
  const std::string quote_reply =
      "<div>See below</div><div class=\"gmail_quote\"><div>Earlier: <a href=\"" + kDoc +
      "\">Plan</a></div></div>";
  // Eleven different ids, DOCUMENT00 to DOCUMENT010, one more than kMaxLinks, so the last is left
  // out.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "https://docs.google.com/document/d/DOCUMENT0" + std::to_string(i) + "\n";
  // Forty links to one document, then one to a sheet. The cap of kMaxCandidates counts links
  // before they are merged by id, so the sheet is never reached although the result holds a single
  // link.
  std::string over_forty;
  for (int i = 0; i < 40; ++i) over_forty += "<a href=\"" + kDoc + "\">x</a>";
  over_forty += "<a href=\"" + kSheet + "\">Late</a>";

  // Titles go from specific to general: a chip's name wins over other text, link text is used
  // unless it is generic like "Open", then a name quoted in the subject, then a default such as
  // "Google Doc". In plain text a label counts only before a link in angle brackets: "Notes:
  // <...>" gives "Notes", but "Mine: " before a bare address gives "Google Sheet". A chip icon or
  // a title ending such as .XLSX turns a "file" into a "sheet". The last case shows Extract to be
  // stricter than ParseURL about the host's letter case.
  const Golden cases[] = {
      {"nothing without the domain", "<a href=\"https://example.com/d/x\">x</a>", "", "", {}},
      {"link text titles", "<p><a href=\"" + kDoc + "\">Q3 plan\u200b</a></p>", "", "", {"doc|DOC1234567|Q3 plan"}},
      {"bare address in text", "<p>See " + kDoc + ". Thanks</p>", "", "", {"doc|DOC1234567|Google Doc"}},
      {"chip, bare address and generic text merge to the chip title",
       "<div class=\"gmail_drive_chip\"><a href=\"" + kDoc + "\"><img src=\"x.png\"><span>Roadmap</span> doc</a></div>"
       "<p>" + kDoc + "</p><a href=\"" + kDoc + "\">Open in Docs</a>",
       "", "", {"doc|DOC1234567|Roadmap"}},
      {"chip icon gives the kind",
       "<div class=\"gmail_chip\"><img src=\"https://ssl.gstatic.com/docs/doclist/images/icon_11_spreadsheet_list.png\">"
       "<a href=\"" + kFile + "\">Numbers</a></div>",
       "", "", {"sheet|FILE123456|Numbers"}},
      {"title extension gives the kind", "<a href=\"" + kFile + "\">Budget.XLSX</a>", "", "",
       {"sheet|FILE123456|Budget.XLSX"}},
      {"plain drive file keeps its default", "<a href=\"" + kFile + "\">" + kFile + "</a>", "", "",
       {"file|FILE123456|Drive file"}},
      {"generic text defers to the shared subject", "<a href=\"" + kDoc + "\">Open</a>", "",
       "Ann shared \u201cTrip notes\u201d with you", {"doc|DOC1234567|Trip notes"}},
      {"redirect link", "<a href=\"https://www.google.com/url?q=" + kSheet + "&amp;sa=D\">Sales</a>", "", "",
       {"sheet|SHEET12345|Sales"}},
      {"quoted reply gives nothing", quote_reply, "", "Re: plan", {}},
      {"quoted text of a forward by subject", quote_reply, "", "Fwd: plan", {"doc|DOC1234567|Plan"}},
      {"quoted text of a forward by marker", "---------- Forwarded message ---------<br>" + quote_reply, "", "plan",
       {"doc|DOC1234567|Plan"}},
      {"after the reply divider everything is quoted",
       "<a href=\"" + kSheet + "\">Mine</a><div id=\"divRplyFwdMsg\"></div><a href=\"" + kDoc + "\">Theirs</a>", "",
       "RE: x", {"sheet|SHEET12345|Mine"}},
      {"cite blockquote closes its anchor as quoted",
       "<blockquote TYPE=CITE><a href=\"" + kDoc + "\">Old</blockquote><a href=\"" + kSheet + "\">New</a>", "", "",
       {"sheet|SHEET12345|New"}},
      {"first ten of eleven", "", eleven, "", {
           "doc|DOCUMENT00|Google Doc", "doc|DOCUMENT01|Google Doc", "doc|DOCUMENT02|Google Doc",
           "doc|DOCUMENT03|Google Doc", "doc|DOCUMENT04|Google Doc", "doc|DOCUMENT05|Google Doc",
           "doc|DOCUMENT06|Google Doc", "doc|DOCUMENT07|Google Doc", "doc|DOCUMENT08|Google Doc",
           "doc|DOCUMENT09|Google Doc"}},
      {"forty candidates stop the scan", over_forty, "", "", {"doc|DOC1234567|x"}},
      {"blank html lets the plain body count", " \n ", "Notes: <" + kDoc + ">\r\n", "",
       {"doc|DOC1234567|Notes"}},
      {"plain label before a bracketed link", "", "> Deck \u2014 <" + kSheet + "> and " + kDoc, "Fw: deck",
       {"sheet|SHEET12345|Deck", "doc|DOC1234567|Google Doc"}},
      {"plain quoted line is dropped in a reply", "", "> " + kDoc, "Re: x", {}},
      {"plain attribution line quotes the rest", "",
       "Mine: " + kSheet + "\nOn Mon, 1 Jan 2024, Ann <a@b.c> wrote:\n" + kDoc, "", {"sheet|SHEET12345|Google Sheet"}},
      {"plain original message divider", "", "-----Original Message-----\n" + kDoc, "", {}},
      {"plain forward marker keeps quoted links", "", "Begin forwarded message:\n> " + kDoc, "",
       {"doc|DOC1234567|Google Doc"}},
      {"pre-check is case sensitive in its own way", "", "https://docs.gOOgle.com/document/d/DOC1234567/", "", {}},
  };
  for (const Golden& c : cases) {
    // Compares whole lists, so the order of the links and any extra link matter too.
    EXPECT_EQ(Flat(Extract(c.html, c.plain, c.subject)), c.want) << c.name;
  }
}

TEST(ExtractLazy, ReadsTheSubjectAtMostOnceAndOnlyWhenNeeded) {
  int calls = 0;
  // Counts its calls through the captured reference, which makes each read of the subject visible.
  std::function<std::string()> subject = [&calls] {
    ++calls;
    return std::string("Ann shared \"Notes\"");
  };
  // Titled links and no quotes: the subject is never read.
  ExtractLazy("<a href=\"" + kDoc + "\">Plan</a>", "", subject);
  EXPECT_EQ(calls, 0);
  // Untitled links and quoted links both want it: one read.
  auto links = ExtractLazy("<a href=\"" + kDoc + "\">here</a><a href=\"" + kSheet +
                               "\">here</a><blockquote type=cite>" + kFile + "</blockquote>",
                           "", subject);
  // Three places want the subject here, two untitled links and one quoted link, yet it is fetched
  // once and reused.
  EXPECT_EQ(calls, 1);
  // Both generic links take the name from the subject. The file in the cite blockquote is missing
  // because that subject does not mark a forward.
  EXPECT_EQ(Flat(links), (std::vector<std::string>{"doc|DOC1234567|Notes", "sheet|SHEET12345|Notes"}));
}

TEST(DriveLinksJSON, RoundTrip) {
  // The second link has an empty title on purpose: its key must still be written, as checked
  // below.
  std::vector<DriveLink> links = {{kDoc, "DOC1234567", "doc", "A \"quoted\" title"}, {kFile, "FILE123456", "file", ""}};
  std::string json = MarshalDriveLinks(links);
  // Fixes the output form: a list, "url" as the first key, no spaces, and slashes left unescaped.
  EXPECT_EQ(json.substr(0, 40), "[{\"url\":\"https://docs.google.com/documen");
  EXPECT_NE(json.find("\"title\":\"\""), std::string::npos);
  auto back = UnmarshalDriveLinks(json);
  ASSERT_TRUE(back);
  // Compares all four fields of each link, including the title with quotes that had to be escaped.
  EXPECT_EQ(*back, links);
  // A lone object instead of a list is an error, not an empty result.
  EXPECT_FALSE(UnmarshalDriveLinks("{\"url\":1}"));
}

}  // namespace
}  // namespace kestiva::drivelinks
