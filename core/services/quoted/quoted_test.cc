/*
 * Checks the quote handling through its public functions, with short mail bodies written out in
 * the tests. The cutting tests compare the text kept and the byte offset, including CR LF input
 * and invalid UTF-8. The line helpers are tested by themselves, and the search for the sender's
 * own messages runs on whole bodies that mix depths and quoting styles. The tests share no state,
 * so they can run in any order.
 */
#include "core/services/quoted/quoted.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestiva::services::quoted {
namespace {

TEST(StripQuoted, CutsAtTheFirstSignOfHistory) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"nothing quoted", "Hi,\nsee you Friday.\n\nAnn", "Hi,\nsee you Friday.\n\nAnn"},
      {"attribution", "Sounds good.\n\nOn Mon, 3 Mar 2025 at 10:00, Bob <bob@x.example> wrote:\n> hi\n",
       "Sounds good.\n"},
      // \s at the pattern's start reaches back over the blank line.
      {"wrapped attribution, quoted tail", "Yes.\nOn Tue, Mar 4, 2025 at 9:12 AM Bob Smith <bob@x.example>\n> wrote:\n",
       "Yes.\n"},
      {"wrapped attribution, bare tail", "Yes.\nOn 4 March 2025, Bob Smith\nwrote:\nold", "Yes.\n"},
      {"header line in the top post", "Short note\nTo: the team\nmore", "Short note\n"},
      {"original-message banner", "ok\n----- Original Message -----\nFrom: x", "ok\n"},
      {"forwarded banner", "fyi\n---------- Forwarded message ---------\nstuff", "fyi\n"},
      {"two quote lines", "top\n> one\n> two\nafter", "top\n"},
      {"one quote line is not a quote", "top\n> just one\nafter", "top\n> just one\nafter"},
      {"blank line breaks a run", "top\n> one\n\n> two\nafter", "top\n> one\n\n> two\nafter"},
      {"CR LF folded", "line one\r\nline two\r\n> a\r\n> b\r\n", "line one\nline two\n"},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since the loop gives every case the same source line.
    EXPECT_EQ(stripQuoted(c.text), c.want) << c.name;
  }
}

TEST(StripQuoted, CutOffsetCountsTheCarriageReturnsDropped) {
  std::string text = "a\r\nb\r\n> q\r\n> r\r\n";
  size_t cut = stripQuotedCut(text);
  // The folded cut is 4; the two carriage returns dropped before it make the offset 6.
  EXPECT_EQ(text.substr(0, cut), "a\r\nb\r\n");
  // Broken bytes are replaced one for one, so the cut stays in place.
  std::string broken = "caf\xE9 ok\nOn Mon, 3 Mar, Bob wrote:\nold";
  // The space after \xE9 matters: a hex digit there would be read as part of the escape.
  EXPECT_EQ(broken.substr(0, stripQuotedCut(broken)), "caf\xE9 ok\n");
  EXPECT_EQ(stripQuoted(broken), "caf\xE9 ok\n");
}

TEST(QuoteDepth, MarkersBlanksAndHeaderLines) {
  struct Case {
    const char* line;
    int depth;
    const char* text;
  };
  const Case cases[] = {
      {"> > text", 2, "text"},  {">>  two spaces  ", 2, " two spaces"}, {"  plain  ", 0, "  plain"},
      {"\t>\t> x", 2, "x"},     {">", 1, ""},
  };
  for (const Case& c : cases) {
    quotedLine q = splitQuoteDepth(c.line);
    EXPECT_EQ(q.depth, c.depth) << c.line;
    EXPECT_EQ(q.text, c.text) << c.line;
  }
  EXPECT_TRUE(isHeaderLine("  Sent: Monday"));
  EXPECT_TRUE(isHeaderLine("Reply-To: a@b"));
  // "From:" opens a message in ownQuotedMessages and is not one of the prefixes.
  EXPECT_FALSE(isHeaderLine("From: a@b"));
  // "Sentence" shares four letters with "sent:" but lacks the colon.
  EXPECT_FALSE(isHeaderLine("Sentence"));
}

TEST(OwnQuotedMessages, AttributionsThatNameTheSender) {
  const std::string body =
      "Thanks!\n"
      "\n"
      "On Mon, 3 Mar 2025, Ann Lee <ann@corp.example> wrote:\n"
      "> Here is the plan.\n"
      ">\n"
      "> Ann Lee\n"
      "> VP Sales, Corp\n"
      ">> On Sun, Bob <bob@x.example> wrote:\n"
      ">> not hers\n"
      "> > On Sat, Ann Lee <ann@home.example>\n"
      "> > wrote:\n"
      "> > > older one\n"
      "On Fri, Ann Lee wrote:\n"
      "> name only: not taken\n";
  auto got = ownQuotedMessages(body, " Ann@Corp.example ", "Ann Lee");
  // ASSERT stops the test on a wrong count, so the indexing below stays in range.
  ASSERT_EQ(got.size(), 2u);
  // The bare ">" line gives the empty line; the lines at depths 2 and 3 are left out.
  EXPECT_EQ(got[0], "Here is the plan.\n\nAnn Lee\nVP Sales, Corp");
  // Two-word name and the same local part at another domain, wrapped over
  // two lines of its depth.
  EXPECT_EQ(got[1], "older one");

  // A one-word name is no key: only the address counts.
  EXPECT_TRUE(ownQuotedMessages("On Fri, Ann <ann@home.example> wrote:\n> x\n", "ann@corp.example", "Ann").empty());
  // An empty address ends the search at once, even though the name occurs in the body.
  EXPECT_TRUE(ownQuotedMessages(body, "", "Ann Lee").empty());
}

TEST(OwnQuotedMessages, HeaderBlocksAndTheCapOfThree) {
  const std::string block =
      "Reply on top\n"
      "From: Ann Lee <ann@corp.example>\n"
      "Sent: Monday\n"
      "To: Bob\n"
      "Subject: Plan\n"
      "\n"
      "The plan is ready.\n"
      "> deeper, skipped\n"
      "Ann\n"
      "From: Bob <bob@x.example>\n"
      "Bob's text\n";
  auto got = ownQuotedMessages(block, "ann@corp.example", "");
  ASSERT_EQ(got.size(), 1u);
  // The leading LF comes from the blank line after "Subject:", and Bob's "From:" line ends the
  // message.
  EXPECT_EQ(got[0], "\nThe plan is ready.\nAnn");

  std::string many;
  // Each new attribution is a line with text at depth 0, so it ends the message before it.
  for (int i = 0; i < 5; ++i) many += "On day " + std::to_string(i) + ", <ann@corp.example> wrote:\n> msg " + std::to_string(i) + "\n";
  auto capped = ownQuotedMessages(many, "ann@corp.example", "");
  ASSERT_EQ(capped.size(), 3u);
  // Results follow body order, so the cap keeps messages 0 to 2 and drops 3 and 4.
  EXPECT_EQ(capped[2], "msg 2");
}

}  // namespace
}  // namespace kestiva::services::quoted
