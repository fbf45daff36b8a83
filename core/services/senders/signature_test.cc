// The signature parser on the closings of real mail: name-anchored blocks,
// person-name lines, lone names with the lines below, the delimiter and
// last-paragraph fallbacks, the length and digit limits, a reply that takes
// its title from the sender's own quoted message, and HTML-only bodies.
#include "core/services/senders/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "core/services/patterns/patterns.h"

namespace kestiva::services::senders {
namespace {

// The cases fill these fields by position, so their order matters: a new field belongs at the end,
// with a default.
struct Want {
  std::string title, company, tagline, phone;
  std::string raw = "*";  // "*": not checked
  std::string linkedin{}, website{};
};

// The address stands last and has a default, which lets a case leave it out.
struct Case {
  std::string name;
  std::string body;
  std::string display;
  Want want;
  std::string address = "jane@acme.example";
};

// Compares the fields one by one with EXPECT, so one run reports each mismatch under the case's
// name. Twitter and GitHub are not compared.
void Check(const Case& c) {
  ParsedSignature s = ParseSenderSignature(c.body, c.address, c.display);
  EXPECT_EQ(s.Title, c.want.title) << c.name;
  EXPECT_EQ(s.Company, c.want.company) << c.name;
  EXPECT_EQ(s.Tagline, c.want.tagline) << c.name;
  EXPECT_EQ(s.Phone, c.want.phone) << c.name;
  EXPECT_EQ(s.LinkedIn, c.want.linkedin) << c.name;
  EXPECT_EQ(s.Website, c.want.website) << c.name;
  if (c.want.raw != "*") { EXPECT_EQ(s.Raw, c.want.raw) << c.name; }
}

// The parser's patterns are set up once for the suite, before its first test. ASSERT_FALSE means
// that a result which tests true counts as a failed setup.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(patterns::Init()); }
};

// The display name ties these blocks to the sender, so title and company are accepted even where
// no phone or link is present.
TEST_F(SignatureTest, BlocksTiedToTheSender) {
  // Together with "Director " in front, the title comes to 70 runes, past the limit of 60. Its
  // loss also empties the tagline, while the company goes because an anchor without a title is
  // refused.
  const std::string long61(61, 'x');
  Case cases[] = {
      {"a closing of four lines under the display name",
       "Hi Bob,\n\nSee you Friday.\n\nJane Doe\nHead of Marketing\nAcme Corp\n+1 415 555 0100\n",
       "Jane Doe",
       {"Head of Marketing", "Acme Corp", "", "+1 415 555 0100", "Jane Doe\nHead of Marketing\nAcme Corp\n+1 415 555 0100"}},
      {"name line with bar and comma", "Thanks!\n\nJane Doe | CTO, Acme\n", "Jane Doe", {"CTO", "Acme", "", ""}},
      {"display name in quotes and other case", "Thanks!\n\njane doe | CTO, Acme\n", "\"Jane Doe\"",
       {"CTO", "Acme", "", ""}},
      {"dashes give title, company and tagline", "Cheers\n\nJane Doe — Founder — Acme — We build tools\n", "Jane Doe",
       {"Founder", "Acme", "We build tools", ""}},
      {"two dashed pieces give no tagline", "Cheers\n\nJane Doe — Founder — We build tools\n", "Jane Doe",
       {"Founder", "We build tools", "", ""}},
      {"a title of 61 runes is dropped", "Cheers\n\nJane Doe | Director " + long61 + ", Acme\n", "Jane Doe",
       {"", "", "", ""}},
      {"a tagline of 101 runes is dropped",
       "Cheers\n\nJane Doe — Founder — Acme — " + std::string(101, 't') + "\n", "Jane Doe",
       {"Founder", "Acme", "", ""}},
      {"the name must be followed by a separator", "Cheers\n\nJane Doerr, CTO at Acme\n", "Jane Doe",
       {"", "", "", ""}},
  };
  for (const auto& c : cases) Check(c);
}

// No usable display name is left in these cases, so a line can anchor only by looking like a
// person's name. The same line gives a title with a phone or link below it and nothing on its own.
TEST_F(SignatureTest, PersonLinesNeedContactDetails) {
  Case cases[] = {
      {"person line with a phone below", "Thanks,\n\nJane Doe, VP Sales at Acme\n+44 20 7946 0958\n", "",
       {"VP Sales", "Acme", "", "+44 20 7946 0958"}},
      {"person line with a link", "Thanks,\n\nJane Doe, VP Sales at Acme\nhttps://www.linkedin.com/in/jane-doe\n", "",
       {"VP Sales", "Acme", "", "", "*", "https://www.linkedin.com/in/jane-doe"}},
      {"person line alone", "Thanks,\n\nJane Doe, VP Sales at Acme\n", "", {"", "", "", ""}},
      {"greeting is no name line", "Best regards, John\n+44 20 7946 0958\n", "", {"", "", "", "+44 20 7946 0958"}},
      {"short, address-like and equal names are ignored", "Thanks\n\nJo | CTO, Acme\n", "Jo", {"", "", "", ""}},
      {"a name holding @ is ignored", "Thanks\n\njane@acme.example | CTO, Acme\n", "jane@acme.example",
       {"", "", "", ""}},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(SignatureTest, WindowLimitsAndFallbacks) {
  std::string tail;
  // Fifteen filler lines use up the whole window, which leaves the name line above them as the
  // sixteenth and out of reach.
  for (int i = 0; i < 15; ++i) tail += "line " + std::to_string(i) + " of the note\n";
  // 21 bytes of text plus 190 make 211, over the limit of 200.
  std::string long_line = "Jane Doe | CTO, Acme " + std::string(190, 'z');
  // The cases without a name line reach the fallbacks. A delimiter is enough to accept a title
  // with no contact details, whereas the last paragraph needs one, here the website. The digit
  // cases sit just outside the range of 7 to 15.
  Case cases[] = {
      {"a name line above the last 15 lines", "Jane Doe | CTO, Acme\n" + tail, "Jane Doe", {"", "", "", ""}},
      {"a name line over 200 bytes", "Hi\n\n" + long_line + "\n", "Jane Doe", {"", "", "", ""}},
      {"after the delimiter", "Body text here.\n-- \nSales Director | Globex\nwww.globex.example\n", "",
       {"Sales Director", "Globex", "", "", "Sales Director | Globex\nwww.globex.example"}},
      {"a comma needs a blank before it to part title and company", "Body.\n-- \nSales Director, Globex\n", "",
       {"", "", "", ""}},
      {"last paragraph with a website",
       "Body.\n\nChief Engineer at Initech\nhttps://initech.example/team).\n", "",
       {"Chief Engineer", "Initech", "", "", "*", "", "https://initech.example/team"}},
      {"six digits are no phone", "Body.\n\nCall 123 456\n", "", {"", "", "", ""}},
      {"sixteen digits are no phone", "Body.\n\nRef 1234 5678 9012 3456\n", "", {"", "", "", ""}},
  };
  for (const auto& c : cases) Check(c);
}

// The two messages carry different phone numbers on purpose: the title and company come from the
// quoted one, and the reply's own number must survive.
TEST_F(SignatureTest, ReplyTakesTheTitleFromTheSendersQuotedOriginal) {
  std::string body =
      "Sounds good.\n+1 212 555 0199\n\n"
      "On Mon, 3 Jun 2024 at 10:00, Jane Doe <jane@acme.example> wrote:\n"
      "> Hello,\n>\n> Here is the plan.\n>\n> Jane Doe\n> Head of Partnerships\n> Acme Corp\n"
      "> +1 415 555 0100\n";
  Check({"quoted original", body, "Jane Doe", {"Head of Partnerships", "Acme Corp", "", "+1 212 555 0199"}});
}

// The line breaks of the signature exist only as markup here, so the case passes only if the
// conversion turns them into separate lines.
TEST_F(SignatureTest, HTMLOnlyBodiesAreReadAsText) {
  std::string html =
      "<html><body><p>Thanks for the call.</p><p>Jane Doe<br>Head of Marketing<br>Acme Corp<br>"
      "+1 415 555 0100</p></body></html>";
  Check({"html", html, "Jane Doe", {"Head of Marketing", "Acme Corp", "", "+1 415 555 0100"}});
}

}  // namespace
}  // namespace kestiva::services::senders
