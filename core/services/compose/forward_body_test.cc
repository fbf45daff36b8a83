/*
 * Builds forwards from bodies held in memory and checks the resulting text, HTML and list of
 * extras. The fixture's bodies_ map stands for the mail store: Loader() reads it at the moment of
 * each load, so a test can change a body and build again. Messages made by Msg() carry a short
 * header that serves as a marker to find in the output. The smaller helpers are checked by direct
 * calls, while the tests of budget, failures, extras and hostile HTML go through the whole build.
 */
#include "core/services/compose/forward_body.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "core/base/assert_ok.h"

namespace kestiva::services::compose {
namespace {

using mailheader::AttachmentInfo;

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Date line is written in the process's zone; pin it.
    const char* tz = getenv("TZ");
    // Copied at once, because the setenv call below may invalidate the pointer that getenv
    // returned.
    old_tz_ = tz ? tz : "";
    // Remembers an unset TZ apart from an empty one, since the two can select different zones and
    // must be restored differently.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // localtime_r is not required to look at TZ again by itself, so each change of the variable is
    // followed by tzset.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Bodies by id; an id that is missing has no body.
  BodyLoader Loader() {
    // Captures the fixture itself, so the loader must not outlive the test. A missing id gives an
    // error rather than nullopt.
    return [this](const std::string& id) -> Result<std::optional<LoadedBody>> {
      auto it = bodies_.find(id);
      if (it == bodies_.end()) return Fail(Error::New("fetch failed"));
      return std::optional<LoadedBody>(it->second);
    };
  }

  static ForwardMsg Msg(std::string id, std::string preview = "") {
    // id is copied here, not moved: the header is initialised after it and still reads it, and a
    // moved-from id would spoil the marker "H" + id.
    return {.id = id, .preview = std::move(preview), .header = {"H" + id}, .attachments = {}};
  }

  std::map<std::string, LoadedBody> bodies_;
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(ForwardTest, HeaderLines) {
  // Blanks around the name, address and subject are trimmed, while recipients are joined as they
  // stand.
  EXPECT_EQ(ForwardHeader(" Ann ", " ann@x.example ", "2024-03-05T09:07:00Z", " Hi ", {"a@x", "B <b@x>"}, {"c@x"}),
            (std::vector<std::string>{std::string(kForwardBanner), "From: Ann <ann@x.example>",
                                      "Date: Tuesday, Mar 5, 2024 at 9:07 AM", "Subject: Hi", "To: a@x, B <b@x>",
                                      "Cc: c@x"}));
  // A bad timestamp, a blank subject and empty recipient lists each remove their line, leaving the
  // banner and From.
  EXPECT_EQ(ForwardHeader("", "ann@x.example", "not a date", " ", {}, {}),
            (std::vector<std::string>{std::string(kForwardBanner), "From: ann@x.example"}));
  // A name without an address is not shown, but the From line stays; that is why the Date line can
  // be found at index 2 below.
  EXPECT_EQ(ForwardHeader("Ann", "", "2024-03-05 21:00:00", "", {}, {})[1], "From: ");
  // Noon and five past midnight are the two hours where taking the hour modulo 12 gives 0, which
  // has to print as 12.
  EXPECT_EQ(ForwardHeader("", "", "2024-03-05 12:00:00", "", {}, {})[2], "Date: Tuesday, Mar 5, 2024 at 12:00 PM");
  EXPECT_EQ(ForwardHeader("", "", "2024-12-01T00:05:00Z", "", {}, {})[2], "Date: Sunday, Dec 1, 2024 at 12:05 AM");
}

TEST_F(ForwardTest, Bodies) {
  // The blank before "hello" and the line end after it must not reach the output.
  ForwardPart plain_part{{"B", "From: a"}, " hello\n", ""};
  ForwardPart html_part{{"B"}, "", "<p>Hi <b>there</b></p>"};
  // The same shape that BuildForwardBodies appends for omitted messages: the note as header and
  // both bodies empty.
  ForwardPart note{{ForwardOmittedNote(2)}, "", ""};
  struct Case {
    const char* name;
    std::vector<ForwardPart> parts;
    const char* plain;
    const char* html;
    const char* want_plain;
    const char* want_html;
  } cases[] = {
      {"no HTML anywhere and no user text", {plain_part}, "", "", "B\nFrom: a\n\nhello", ""},
      {"user text only in plain",
       {plain_part},
       " FYI\n<ok> ",
       "",
       "FYI\n<ok>\n\nB\nFrom: a\n\nhello",
       "<div>FYI<br>&lt;ok&gt;</div><br><div class=\"gmail_quote\"><div>B<br>From: a</div><br><div><pre "
       "style=\"white-space:pre-wrap;font-family:inherit;margin:0;\">hello</pre></div></div>"},
      {"user HTML as given",
       {html_part},
       "x",
       "<i>x</i>",
       "x\n\nB\n\nHi **there**",  // the canonical text of the HTML
       "<i>x</i><br><div class=\"gmail_quote\"><div>B</div><br><div><p>Hi <b>there</b></p></div></div>"},
      {"note part",
       {plain_part, note},
       "x",
       "",
       "x\n\nB\nFrom: a\n\nhello\n\n[2 earlier messages of this conversation were left out: the conversation is too "
       "large to forward in full.]\n\n",
       "<div>x</div><br><div class=\"gmail_quote\"><div>B<br>From: a</div><br><div><pre "
       "style=\"white-space:pre-wrap;font-family:inherit;margin:0;\">hello</pre></div><br><br><div>[2 earlier "
       "messages of this conversation were left out: the conversation is too large to forward in "
       "full.]</div><br><div><pre style=\"white-space:pre-wrap;font-family:inherit;margin:0;\"></pre></div></div>"},
  };
  for (const auto& c : cases) {
    // Both forms are compared in full, so each break and wrapper tag between the blocks is part of
    // what is expected.
    ForwardBodiesText got = ForwardBodies(c.parts, c.plain, c.html);
    EXPECT_EQ(got.plain, c.want_plain) << c.name;
    EXPECT_EQ(got.html, c.want_html) << c.name;
  }
  // The count of one has its own wording, with a singular noun and verb.
  EXPECT_EQ(ForwardOmittedNote(1),
            "[1 earlier message of this conversation was left out: the conversation is too large to forward in "
            "full.]");
}

TEST_F(ForwardTest, NeedsQuote) {
  EXPECT_TRUE(ForwardNeedsQuote("hi", "<p>hi</p>"));
  // The banner in one of the two bodies is enough, whether on a line of its own or inside a tag.
  EXPECT_FALSE(ForwardNeedsQuote(std::string("x\n") + std::string(kForwardBanner), ""));
  EXPECT_FALSE(ForwardNeedsQuote("", std::string("<div>") + std::string(kForwardBanner) + "</div>"));
}

TEST_F(ForwardTest, BudgetEdge) {
  // The forwarded message takes 1,000 bytes; the first earlier message
  // lands exactly on the budget, the second is one byte over.
  bodies_["f"] = {std::string(600, 'a'), std::string(400, 'b')};
  // The HTML is 10 bytes, 8 of markup and text plus 2 trailing blanks, so with the plain part and
  // the 1,000 bytes of f the sum is exactly kForwardQuoteBudget. The blanks are included because
  // sizes are taken before trimming.
  bodies_["e1"] = {std::string(kForwardQuoteBudget - 1000 - 10, 'c'), "<p>x</p>  "};
  bodies_["e2"] = {"y", ""};
  auto built = BuildForwardBodies({Msg("f"), Msg("e1"), Msg("e2")}, Loader(), "", "");
  ASSERT_OK(built);
  EXPECT_NE(built->plain.find("He1"), std::string::npos);
  EXPECT_EQ(built->plain.find("He2"), std::string::npos);
  // The note is a part with an empty body, so the blank line that follows each header ends the
  // text.
  EXPECT_TRUE(built->plain.ends_with(ForwardOmittedNote(1) + "\n\n"));

  // One byte less of room: e1 and everything after it is left out.
  bodies_["f"].plain += "!";
  built = BuildForwardBodies({Msg("f"), Msg("e1"), Msg("e2")}, Loader(), "", "");
  ASSERT_OK(built);
  EXPECT_EQ(built->plain.find("He1"), std::string::npos);
  // With f at 1,001 bytes, e1 no longer fits. The single byte of e2 would, but loading has stopped
  // by then, so the note counts both.
  EXPECT_NE(built->plain.find(ForwardOmittedNote(2)), std::string::npos);
}

TEST_F(ForwardTest, HugeForwardedMessageIsQuotedWhole) {
  // 9 MiB is 9,437,184 bytes against a budget of 8,388,608.
  bodies_["f"] = {std::string(9 << 20, 'a'), ""};
  bodies_["e1"] = {"small", ""};
  // e2 and e3 have no entry in bodies_. They are counted in the note without being loaded, so
  // their failing load never shows as a placeholder.
  auto built = BuildForwardBodies({Msg("f"), Msg("e1"), Msg("e2"), Msg("e3")}, Loader(), "", "");
  ASSERT_OK(built);
  EXPECT_NE(built->plain.find(std::string(9 << 20, 'a')), std::string::npos);
  EXPECT_NE(built->plain.find(ForwardOmittedNote(3)), std::string::npos);
}

TEST_F(ForwardTest, LoadFailures) {
  // The forwarded message itself: the send fails with the fixed error.
  auto built = BuildForwardBodies({Msg("f")}, Loader(), "", "");
  ASSERT_FALSE(built.has_value());
  // Compared with the shared error object, not its text, which is how a caller can recognise this
  // failure.
  EXPECT_TRUE(Is(built.error(), kErrForwardLoad));
  bodies_["f"] = {"", ""};  // an empty body counts as none
  EXPECT_FALSE(BuildForwardBodies({Msg("f")}, Loader(), "", "").has_value());

  // An earlier message: quoted from its preview.
  bodies_["f"] = {"body", ""};
  // f has to have a body now, because a failure there would end the build before the earlier
  // messages are looked at.
  built = BuildForwardBodies({Msg("f"), Msg("e1", "  the preview "), Msg("e2", " ")}, Loader(), "", "");
  ASSERT_OK(built);
  EXPECT_NE(built->plain.find("He1\n\nthe preview\n\n[Full text of this message was not available]"),
            std::string::npos);
  // A blank preview leaves the placeholder alone, with no empty paragraph before it.
  EXPECT_NE(built->plain.find("He2\n\n[Full text of this message was not available]"), std::string::npos);
  // No part has HTML and the user typed nothing, so there is no HTML form.
  EXPECT_TRUE(built->html.empty());
}

TEST_F(ForwardTest, ExtrasCarryImagesOnlyWithAnHTMLForm) {
  ForwardMsg f = Msg("f");
  AttachmentInfo logo;
  logo.Filename = "logo.png";
  logo.PartNum = "2";
  logo.ContentID = "logo";
  logo.Size = 10;
  // The logo has a content id that the HTML of f refers to, while the document further down has
  // none and counts as a regular file.
  f.attachments = {logo};
  ForwardMsg e = Msg("e1");
  AttachmentInfo doc;
  doc.Filename = "doc.pdf";
  doc.PartNum = "3";
  doc.Size = 100;
  e.attachments = {doc};
  bodies_["f"] = {"x", "<img src='cid:logo'>"};
  bodies_["e1"] = {"y", ""};
  auto built = BuildForwardBodies({f, e}, Loader(), "", "");
  ASSERT_OK(built);
  // The inline image comes first and the file second. The logo keeps its id because no other
  // message has claimed it.
  ASSERT_EQ(built->extras.size(), 2u);
  EXPECT_EQ(built->extras[0].ref.ContentID, "logo");
  EXPECT_TRUE(built->extras[0].ref.Inline);
  EXPECT_EQ(built->extras[1].ref.Filename, "doc.pdf");
  // The extra names the message it came from, as part number 3 alone would not say which message
  // to fetch it from.
  EXPECT_EQ(built->extras[1].ref.SourceEmailID, "e1");
}

TEST_F(ForwardTest, HostileBodiesStayInsideTheirBlocks) {
  // Deeply nested, unbalanced, scripted, wrongly encoded and style-heavy
  // bodies: each is quoted as a balanced block, none breaks the quote
  // container or carries script into the forward.
  std::string deep = "<style>div{margin:0}</style>";
  // Leaves 40,000 elements open, which would strain code that goes one call deeper for each level.
  for (int i = 0; i < 20000; ++i) deep += "<div><span>";
  bodies_["f"] = {"f", deep + "deep"};
  bodies_["e1"] = {"e1",
                   "<td>cell</tr></table></div></div></div><b><i>x</b>\xff\xfe<script>alert(1)</script>"
                   "<img src=x onerror=alert(2)><a href='javascript:alert(3)'>y</a><!-- open"};
  std::string css = "<style>";
  // Among these 3,000 rules is one for div.c7, the class used in the body below, so the real match
  // has to be found among many that do not apply.
  for (int i = 0; i < 3000; ++i) css += "div.c" + std::to_string(i) + " p:nth-child(2n){color:red}";
  bodies_["e2"] = {"e2", css + "</style><div class=c7><p>a</p><p>b</p></div></body></html></div>"};
  bodies_["e3"] = {"e3", "</div></div></div><div"};
  // The plain text "note" adds a block of its own in front of the quote, whose tags are part of
  // the count below.
  auto built = BuildForwardBodies({Msg("f"), Msg("e1"), Msg("e2"), Msg("e3")}, Loader(), "note", "");
  ASSERT_OK(built);
  const std::string& html = built->html;
  // First makes sure that all four messages are present; otherwise the checks for unwanted text
  // could pass on a quote that lost its content.
  for (const char* h : {"Hf", "He1", "He2", "He3"}) EXPECT_NE(html.find(h), std::string::npos) << h;
  for (const char* bad : {"<script", "onerror", "javascript:", "<style", "<!-- open"}) {
    EXPECT_EQ(html.find(bad), std::string::npos) << bad;
  }
  size_t opens = 0, closes = 0;
  // "<div" also finds tags with attributes and cannot match inside "</div>", so the two counts
  // stay separate.
  for (size_t at = html.find("<div"); at != std::string::npos; at = html.find("<div", at + 1)) ++opens;
  for (size_t at = html.find("</div>"); at != std::string::npos; at = html.find("</div>", at + 1)) ++closes;
  EXPECT_EQ(opens, closes);
  // The last two closing tags belong to the block around the last body and to the quote container,
  // so the broken end of e3 has not swallowed them.
  EXPECT_TRUE(html.ends_with("</div></div>"));
  // Style sheets are dropped from the quote, so their effect must show as style attributes. The
  // rule takes even children, hence the second paragraph is the red one.
  EXPECT_NE(html.find("<p style=\"color:red\">b</p>"), std::string::npos);
}

}  // namespace
}  // namespace kestiva::services::compose
