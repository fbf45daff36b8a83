#include "core/services/content/reader_body.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/html/dom.h"
#include "core/services/content/content_json.h"

namespace kestiva::services::content {
namespace {

// A ledger of `rows` rows as a table, and the same as text.
EmailBody Ledger(int rows) {
  EmailBody b;
  b.HTML = "<html><head><style>td{padding:2px}</style></head><body><table>\n";
  for (int i = 1; i <= rows; ++i) {
    b.HTML += "<tr><td>Row " + std::to_string(i) + "</td><td>Berth " + std::to_string(i % 64) + ", north quay</td></tr>\n";
    b.Plain += "Row " + std::to_string(i) + "  Berth " + std::to_string(i % 64) + "\n";
  }
  b.HTML += "</table></body></html>";
  return b;
}

// The first cells of the rows of an HTML part, in order.
std::vector<std::string> Rows(const std::string& html) {
  std::vector<std::string> out;
  auto doc = html::ParseDocument(html);
  EXPECT_TRUE(doc);
  if (!doc) return out;
  std::vector<const html::Node*> stack{doc->get()};
  while (!stack.empty()) {
    const html::Node* n = stack.back();
    stack.pop_back();
    if (n->IsElement("tr")) out.push_back(html::TextContent(*n->children[0]));
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

class ReaderBodiesTest : public ::testing::Test {
 protected:
  ReaderBodiesTest()
      : reader_([this](const std::string& id) -> Result<EmailBody> {
          ++loads_[id];
          auto it = stored_.find(id);
          if (it == stored_.end()) return Fail(Error::New("get email: not found"));
          return it->second;
        }) {}

  std::map<std::string, EmailBody> stored_;
  std::map<std::string, int> loads_;
  ReaderBodies reader_;
};

TEST_F(ReaderBodiesTest, ABodyWithinTheBoundGoesWhole) {
  EmailBody b = Ledger(200);
  ASSERT_LE(b.HTML.size(), ReaderBodies::kWholeBytes);
  ReaderBody got = reader_.ForReader("m", b);
  EXPECT_EQ(got.HTMLBytes, 0u);
  EXPECT_EQ(got.Body.HTML, b.HTML);
  EXPECT_EQ(got.Body.Plain, b.Plain);
  EXPECT_EQ(wire::JSONText(got), wire::JSONText(b)) << "the page's form is the body's own";
}

// A ledger of megabytes: the open gives its first rows and the whole
// size; the parts, asked one by one, give every row once, in order.
TEST_F(ReaderBodiesTest, AHugeHTMLBodyGoesAPartAtATime) {
  const int rows = 40000;
  EmailBody b = Ledger(rows);
  ASSERT_GT(b.HTML.size(), 4 * ReaderBodies::kWholeBytes);
  stored_["m"] = b;
  ReaderBody got = reader_.ForReader("m", b);
  EXPECT_EQ(got.HTMLBytes, b.HTML.size());
  EXPECT_LE(got.Body.HTML.size(), 2 * ReaderBodies::kPartBytes);
  EXPECT_LE(got.Body.Plain.size(), ReaderBodies::kPartBytes);
  EXPECT_EQ(b.Plain.rfind(got.Body.Plain, 0), 0u) << "the text's beginning";
  const std::string text = wire::JSONText(got);
  EXPECT_NE(text.find(",\"htmlBytes\":" + std::to_string(b.HTML.size()) + "}"), std::string::npos);

  std::vector<std::string> seen = Rows(got.Body.HTML);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "Row 1");
  auto first = reader_.Part("m", 0);
  ASSERT_OK(first);
  EXPECT_EQ(first->HTML, got.Body.HTML);
  ASSERT_GT(first->Parts, 10u);
  for (size_t i = 1; i < first->Parts; ++i) {
    auto part = reader_.Part("m", i);
    ASSERT_OK(part);
    EXPECT_EQ(part->Parts, first->Parts);
    for (auto& r : Rows(part->HTML)) seen.push_back(std::move(r));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(rows));
  for (int i = 1; i <= rows; ++i) ASSERT_EQ(seen[i - 1], "Row " + std::to_string(i));
  EXPECT_FALSE(reader_.Part("m", first->Parts)) << "no part past the last";
  EXPECT_EQ(loads_["m"], 0) << "the opened message's HTML is kept for its parts";
}

// A message whose first part would be its style sheet alone (a sheet of
// 200 KB before the first word) opens on its first rows, styled, not on a
// blank page.
TEST_F(ReaderBodiesTest, AStyleSheetLongerThanAPartOpensWithTheRowsAfterIt) {
  EmailBody b = Ledger(20000);
  std::string sheet = "<style>";
  for (int i = 0; sheet.size() < 200 * 1024; ++i) sheet += "td.c" + std::to_string(i) + "{color:#333}\n";
  sheet += "</style>";
  b.HTML.insert(b.HTML.find("<style>"), sheet);
  ReaderBody got = reader_.ForReader("m", b);
  EXPECT_EQ(got.HTMLBytes, b.HTML.size());
  std::vector<std::string> rows = Rows(got.Body.HTML);
  ASSERT_FALSE(rows.empty()) << "a first part without a row";
  EXPECT_EQ(rows.front(), "Row 1");
  EXPECT_NE(got.Body.HTML.find("td.c1{color:#333}"), std::string::npos) << "the sheet goes with it";
}

// Other messages opened since: the HTML is read again for a part, once.
TEST_F(ReaderBodiesTest, APartOfAMessageNoLongerKeptReadsItsBodyAgain) {
  for (const char* id : {"a", "b", "c"}) {
    stored_[id] = Ledger(20000);
    reader_.ForReader(id, stored_[id]);
  }
  auto part = reader_.Part("a", 1);
  ASSERT_OK(part);
  EXPECT_FALSE(Rows(part->HTML).empty());
  ASSERT_OK(reader_.Part("a", 2));
  EXPECT_EQ(loads_["a"], 1);
  EXPECT_EQ(loads_["c"], 0);
  EXPECT_FALSE(reader_.Part("gone", 1)) << "a message without a body";
}

// Markup that cannot be shown a part at a time comes as text: the plain
// alternative when there is one, else the HTML's own text.
TEST_F(ReaderBodiesTest, MarkupThatCannotBeCutComesAsText) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<div>";
  for (int i = 0; i < 100000; ++i) deep += "<span>word</span> ";
  // A style sheet longer than any first part, at the very beginning.
  std::string sheet = "<style>";
  while (sheet.size() < ReaderBodies::kLongestFirstPart + 1000) sheet += "td.c" + std::to_string(sheet.size()) + "{color:red}\n";
  sheet += "</style><p>Below the sheet.</p>";
  struct Case {
    const char* name;
    EmailBody body;
    std::string plain_starts;
  } cases[] = {
      {"too deep, with a plain alternative", {"The words.", deep, {}}, "The words."},
      {"too deep, HTML only", {"", deep, {}}, "word"},
      {"a first part that cannot be cut", {"", sheet, {}}, "Below the sheet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderBody got = reader_.ForReader("m", c.body);
    EXPECT_EQ(got.Body.HTML, "");
    EXPECT_EQ(got.HTMLBytes, 0u);
    EXPECT_EQ(got.Body.Plain.rfind(c.plain_starts, 0), 0u) << got.Body.Plain.substr(0, 100);
  }
}


// Text of megabytes is given as HTML is, a part at a time, whatever its
// shape: every part within the size, on a character boundary, a CR never
// parted from its LF, lines whole where they are short, and the parts
// joined are the text.
TEST_F(ReaderBodiesTest, AHugeTextGoesAPartAtATimeCutBetweenLinesOrCharacters) {
  const size_t part = ReaderBodies::kPartBytes;
  std::string lines;
  for (int i = 1; lines.size() < 3 * 1024 * 1024; ++i) {
    lines += "Row " + std::to_string(i) + "  Berth " + std::to_string(i % 64) + "\r\n";
  }
  std::string accents;
  while (accents.size() < 1024 * 1024) accents += "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC ";  // "été € "
  // A line that ends one byte short of a part's size: the cut falls
  // between its CR and LF.
  std::string crlf = std::string(part - 1, 'x') + "\r\n";
  while (crlf.size() < 1024 * 1024) crlf += std::string(part - 2, 'y') + "\r\n";
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<div>";
  for (int i = 0; i < 100000; ++i) deep += "<span>word</span> ";
  struct Case {
    const char* name;
    EmailBody body;
    bool whole_lines;  // every part but the last ends after a line break
  } cases[] = {
      {"short lines", {lines, "", {}}, true},
      {"one line of characters of two and three bytes", {accents, "", {}}, false},
      {"long lines, a cut between CR and LF", {crlf, "", {}}, false},
      {"HTML that cannot be cut, and its plain alternative", {lines, deep, {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& text = c.body.Plain;
    stored_["t"] = c.body;
    ReaderBody got = reader_.ForReader("t", c.body);
    EXPECT_EQ(got.Body.HTML, "");
    EXPECT_EQ(got.HTMLBytes, 0u);
    EXPECT_EQ(got.TextBytes, text.size());
    EXPECT_NE(wire::JSONText(got).find(",\"textBytes\":" + std::to_string(text.size())), std::string::npos);
    ASSERT_FALSE(got.Body.Plain.empty());
    EXPECT_EQ(text.rfind(got.Body.Plain, 0), 0u) << "the text's beginning";

    auto first = reader_.Part("t", 0);
    ASSERT_OK(first);
    EXPECT_TRUE(first->IsText);
    EXPECT_EQ(first->Text, got.Body.Plain);
    EXPECT_EQ(wire::JSONText(*first).rfind("{\"text\":", 0), 0u) << wire::JSONText(*first).substr(0, 40);
    ASSERT_GT(first->Parts, 10u);
    std::string joined;
    for (size_t i = 0; i < first->Parts; ++i) {
      auto p = reader_.Part("t", i);
      ASSERT_OK(p);
      ASSERT_TRUE(p->IsText);
      ASSERT_EQ(p->Parts, first->Parts);
      ASSERT_FALSE(p->Text.empty()) << "part " << i;
      ASSERT_LE(p->Text.size(), part) << "part " << i;
      ASSERT_TRUE(IsValidUTF8(p->Text)) << "part " << i;
      if (i + 1 < first->Parts) {
        ASSERT_FALSE(p->Text.back() == '\r' && text[joined.size() + p->Text.size()] == '\n') << "part " << i;
        if (c.whole_lines) {
          ASSERT_EQ(p->Text.substr(p->Text.size() - 2), "\r\n") << "part " << i;
        }
      }
      joined += p->Text;
    }
    EXPECT_TRUE(joined == text) << "the parts joined are the text";
    EXPECT_FALSE(reader_.Part("t", first->Parts)) << "no part past the last";
  }
  EXPECT_EQ(loads_["t"], 0) << "the opened message's text is kept for its parts";

  // Other messages opened since: the text is read again, and cut as before.
  const std::string text = lines;
  for (const char* id : {"a", "b", "c"}) {
    stored_[id] = EmailBody{text, "", {}};
    reader_.ForReader(id, stored_[id]);
  }
  auto again = reader_.Part("a", 1);
  ASSERT_OK(again);
  EXPECT_TRUE(again->IsText);
  EXPECT_EQ(text.find(again->Text), reader_.ForReader("x", stored_["a"]).Body.Plain.size());
  EXPECT_EQ(loads_["a"], 1);
}

// The text beside HTML the reader shows goes as far as a part does, and the
// reader asks for no text part of it; a text within the bound goes whole,
// its only part.
TEST_F(ReaderBodiesTest, TextNotShownOrWithinTheBoundIsNotGivenInParts) {
  std::string lines;
  for (int i = 1; lines.size() < 2 * 1024 * 1024; ++i) lines += "Row " + std::to_string(i) + "\n";
  ReaderBody beside = reader_.ForReader("h", EmailBody{lines, "<p>The report is attached.</p>", {}});
  EXPECT_EQ(beside.Body.HTML, "<p>The report is attached.</p>");
  EXPECT_EQ(beside.TextBytes, 0u);
  EXPECT_LE(beside.Body.Plain.size(), ReaderBodies::kPartBytes);
  EXPECT_EQ(lines.rfind(beside.Body.Plain, 0), 0u);

  stored_["s"] = EmailBody{"Shall we meet at noon?\n", "", {}};
  ReaderBody small = reader_.ForReader("s", stored_["s"]);
  EXPECT_EQ(small.TextBytes, 0u);
  EXPECT_EQ(small.Body.Plain, "Shall we meet at noon?\n");
  auto only = reader_.Part("s", 0);
  ASSERT_OK(only);
  EXPECT_TRUE(only->IsText);
  EXPECT_EQ(only->Text, "Shall we meet at noon?\n");
  EXPECT_EQ(only->Parts, 1u);
  auto none = reader_.Part("s", 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoSuchPart)) << none.error().Message();
}

}  // namespace
}  // namespace kestiva::services::content
