#include "core/html/pieces.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/html/dom.h"
#include "core/html/serialize.h"

namespace kestiva::html {
namespace {

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Every element below n (n included) in document order.
void Walk(const Node& n, const std::function<void(const Node&)>& fn) {
  fn(n);
  for (const auto& c : n.children) Walk(*c, fn);
}

int Count(const Node& n, std::string_view tag) {
  int out = 0;
  Walk(n, [&](const Node& x) { out += x.IsElement(tag) ? 1 : 0; });
  return out;
}

// The pieces of a cut, rendered and parsed again; also checks what every
// cut must be: pieces that tile the document in order, each written out
// closed (parsing it again writes it out the same).
struct Rendered {
  DocumentCut cut;
  std::vector<std::string> html;
  std::vector<std::unique_ptr<Node>> docs;
};

Rendered RenderAll(const std::string& html, size_t budget) {
  Rendered r;
  r.cut = CutDocument(html, budget);
  EXPECT_TRUE(r.cut.complete);
  size_t at = 0;
  for (size_t i = 0; i < r.cut.pieces.size(); ++i) {
    const PieceBounds& b = r.cut.pieces[i];
    EXPECT_EQ(b.begin, at) << "piece " << i;
    EXPECT_GT(b.end, b.begin) << "piece " << i;
    at = b.end;
    auto piece = RenderPiece(html, r.cut, i);
    EXPECT_TRUE(piece) << "piece " << i << ": " << piece.error().Message();
    if (!piece) continue;
    auto doc = ParseDocument(*piece);
    EXPECT_TRUE(doc) << "piece " << i;
    if (!doc) continue;
    EXPECT_EQ(RenderNode(**doc), *piece) << "piece " << i << " is not written out closed";
    EXPECT_TRUE(IsValidUTF8(*piece)) << "piece " << i;
    r.html.push_back(std::move(*piece));
    r.docs.push_back(std::move(*doc));
  }
  EXPECT_EQ(at, html.size());
  return r;
}

TEST(CutDocument, ADocumentWithinTheBudgetIsOnePiece) {
  const std::string html = "<p>Just this.</p>";
  DocumentCut cut = CutDocument(html, 1024);
  ASSERT_EQ(cut.pieces.size(), 1u);
  EXPECT_EQ(cut.pieces[0].begin, 0u);
  EXPECT_EQ(cut.pieces[0].end, html.size());
  EXPECT_TRUE(cut.complete);
}

// A report's table: cut after whole rows, every piece a table of its own
// with the table's own attributes and the document's style, the rows in
// order, each once.
TEST(CutDocument, ATableIsCutBetweenRowsAndEveryPieceIsAStyledTableOfItsOwn) {
  std::string html =
      "<!DOCTYPE html><html><head><style>td{padding:2px}</style></head><body bgcolor=\"#eeeeee\">"
      "<h1>Ledger</h1><table border=\"1\" class=\"ledger\">\n";
  const int rows = 600;
  for (int i = 1; i <= rows; ++i) {
    html += "<tr><td>Row " + std::to_string(i) + "</td><td>Berth " + std::to_string(i % 7) + "</td></tr>\n";
  }
  html += "</table><p>End.</p></body></html>";
  const size_t budget = 2000;
  Rendered r = RenderAll(html, budget);
  ASSERT_GT(r.docs.size(), 5u);

  std::vector<std::string> seen;
  for (size_t i = 0; i < r.docs.size(); ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    const PieceBounds& b = r.cut.pieces[i];
    if (i + 1 < r.docs.size()) {
      EXPECT_EQ(html.substr(b.end - 5, 5), "</tr>");
      EXPECT_LE(b.end - b.begin, budget + 200);
    }
    const Node& doc = *r.docs[i];
    EXPECT_EQ(Count(doc, "table"), 1);
    EXPECT_EQ(Count(doc, "style"), 1);
    Walk(doc, [&](const Node& n) {
      if (n.IsElement("table")) {
        ASSERT_NE(n.Attr("class"), nullptr);
        EXPECT_EQ(n.Attr("class")->value, "ledger");
      }
      if (n.IsElement("body")) {
        ASSERT_NE(n.Attr("bgcolor"), nullptr);
      }
      if (n.IsElement("tr")) seen.push_back(TextContent(*n.children[0]));
      if (n.IsElement("style")) {
        EXPECT_EQ(TextContent(n), "td{padding:2px}");
      }
    });
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(rows));
  for (int i = 1; i <= rows; ++i) EXPECT_EQ(seen[i - 1], "Row " + std::to_string(i));
  EXPECT_EQ(Count(*r.docs.front(), "h1"), 1);
  EXPECT_EQ(Count(*r.docs.back(), "p"), 1);
}

// Rows and items whose end tags the sender left out: the elements left
// open at a cut are still one table, one list, not a chain of the rows
// before.
TEST(CutDocument, ImpliedEndTagsKeepWhatIsReopenedShort) {
  struct Case {
    const char* name;
    std::string open, item, close, container;
  } cases[] = {
      {"rows", "<table>", "<tr><td>Row %", "</table>", "table"},
      {"items", "<ul>", "<li>Item %", "</ul>", "ul"},
      {"paragraphs", "<div>", "<p>Paragraph %", "</div>", "div"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = c.open;
    for (int i = 0; i < 1000; ++i) {
      std::string item = c.item;
      item.replace(item.find('%'), 1, std::to_string(i));
      html += item + "\n";
    }
    html += c.close;
    Rendered r = RenderAll(html, 1000);
    ASSERT_GT(r.docs.size(), 3u);
    for (size_t i = 1; i < r.cut.pieces.size(); ++i) {
      EXPECT_LT(r.cut.pieces[i].reopen.size(), 40u) << r.cut.pieces[i].reopen;
      EXPECT_EQ(Count(*r.docs[i], c.container), 1);
    }
  }
}

// What the sender put inside a comment or an element whose content is not
// markup stays where it was: the cut never falls inside it, so no piece
// holds an element that the whole document does not.
TEST(CutDocument, NothingInsideACommentOrARawTextElementBecomesMarkup) {
  const std::string inert = "<img src=x onerror=alert(1)><p>not a paragraph</p>";
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"comment", "<!--", "-->"},
      {"style", "<style>/*", "*/</style>"},
      {"script", "<script>//", "</script>"},
      {"textarea", "<textarea>", "</textarea>"},
      {"title", "<title>", "</title>"},
      {"xmp", "<xmp>", "</xmp>"},
      {"foreign content", "<svg><desc><![CDATA[", "]]></desc></svg>"},
      {"template", "<template>", "</template>"},
      {"plaintext", "<plaintext>", ""},
  };
  const size_t budget = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string filler = Repeat("<div>Some words before the part.</div>\n", 20);
    const std::string html = filler + c.before + Repeat(inert, 60) + c.after + filler;
    auto whole = ParseDocument(html);
    ASSERT_TRUE(whole);
    Rendered r = RenderAll(html, budget);
    int imgs = 0, ps = 0;
    for (const auto& d : r.docs) {
      imgs += Count(*d, "img");
      ps += Count(*d, "p");
    }
    EXPECT_EQ(imgs, Count(**whole, "img"));
    EXPECT_EQ(ps, Count(**whole, "p"));
    // No piece holds a part of the element's content: all of it or none.
    for (size_t i = 0; i < r.html.size(); ++i) {
      size_t n = 0;
      for (const char* form : {"<p>not a paragraph", "&lt;p&gt;not a paragraph"}) {
        for (size_t at = r.html[i].find(form); at != std::string::npos; at = r.html[i].find(form, at + 1)) ++n;
      }
      EXPECT_TRUE(n == 0 || n == 60) << "piece " << i << " holds " << n << " of 60";
    }
  }
}

// A long text with no markup in it is cut inside, at the start of a
// character and never inside a character reference; the pieces say the
// whole text, once, in order, each inside the element it was in.
TEST(CutDocument, ALongTextIsCutBetweenCharacters) {
  const std::string line = "Grüße € 𝄞 &amp; &lt;tag&gt; &#x1F600; done ";
  const std::string html = "<pre>" + Repeat(line, 400) + "</pre>";
  auto whole = ParseDocument(html);
  ASSERT_TRUE(whole);
  Rendered r = RenderAll(html, 300);
  ASSERT_GT(r.docs.size(), 10u);
  std::string text;
  for (size_t i = 0; i < r.docs.size(); ++i) {
    EXPECT_EQ(Count(*r.docs[i], "pre"), 1) << "piece " << i;
    text += TextContent(*r.docs[i]);
    if (i > 0) {
      const char c = html[r.cut.pieces[i].begin];
      EXPECT_NE(static_cast<unsigned char>(c) & 0xC0, 0x80) << "piece " << i;
      EXPECT_NE(c, ';') << "piece " << i;
    }
  }
  EXPECT_EQ(text, TextContent(**whole));
}

// An element that no cut may fall inside, or a single tag, longer than
// the cap ends the piece before it: the first piece stays small whatever
// follows it.
TEST(CutDocument, WhatCannotBeCutAndRunsLongStartsAPieceOfItsOwn) {
  const size_t budget = 1000;
  const std::string intro = "<h1>Report</h1><p>The figures follow.</p>";
  struct Case {
    const char* name;
    std::string long_part;
  } cases[] = {
      {"style", "<style>" + Repeat("td{color:red} ", 2000) + "</style>"},
      {"svg", "<svg>" + Repeat("<rect width=\"1\" height=\"1\"/>", 1000) + "</svg>"},
      {"tag", "<img alt=\"chart\" src=\"data:image/png;base64," + std::string(20000, 'A') + "\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = intro + c.long_part + Repeat("<p>After the figures.</p>", 200);
    DocumentCut first = CutDocument(html, budget, 1);
    ASSERT_EQ(first.pieces.size(), 1u);
    EXPECT_FALSE(first.complete);
    EXPECT_EQ(first.pieces[0].end, intro.size());
    Rendered r = RenderAll(html, budget);
    EXPECT_EQ(r.cut.pieces[0].end, first.pieces[0].end);
    EXPECT_EQ(r.cut.pieces[1].end, intro.size() + c.long_part.size());
  }
}

// What a reader would not see (a head with a style sheet several times the
// budget, a long title, blanks) does not make a piece of its own: every
// piece shows words, the first one the first words of the body.
TEST(CutDocument, EveryPieceShowsSomethingHoweverLongTheHeadBeforeIt) {
  const size_t budget = 1000;
  const std::string sheet = "<style>" + Repeat("td.c{color:#333;padding:2px} ", 120) + "</style>";
  struct Case {
    const char* name;
    std::string before;
  } cases[] = {
      {"a style sheet in a head", "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + sheet + "</head><body>"},
      {"a style sheet without a head", sheet},
      {"a title and blanks", "<html><head><title>" + Repeat("Report ", 600) + "</title>" + std::string(3000, ' ') + "</head>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.before.size(), 3 * budget);
    const std::string html = c.before + "<p>First words.</p>" + Repeat("<p>More words after them.</p>\n", 400);
    Rendered r = RenderAll(html, budget);
    ASSERT_GT(r.docs.size(), 3u);
    for (size_t i = 0; i < r.docs.size(); ++i) {
      std::string shown;
      Walk(*r.docs[i], [&](const Node& n) {
        if (n.IsElement("body")) shown = TextContent(n);
      });
      EXPECT_NE(shown.find(i == 0 ? "First words." : "More words"), std::string::npos) << "piece " << i << ": " << shown;
    }
    // The first piece found alone is the same, found as soon as words come.
    DocumentCut first = CutDocument(html, budget, 1);
    EXPECT_EQ(first.pieces[0].end, r.cut.pieces[0].end);
    EXPECT_LE(first.pieces[0].end, c.before.size() + 3 * budget);
  }
}

// The first piece found alone is the first piece of the whole cut, found
// without reading the rest.
TEST(CutDocument, TheFirstPieceAloneIsTheFirstOfTheWhole) {
  std::string html = "<table>";
  for (int i = 0; i < 2000; ++i) html += "<tr><td>" + std::to_string(i) + "</td></tr>";
  html += "</table>";
  DocumentCut first = CutDocument(html, 4096, 1);
  DocumentCut all = CutDocument(html, 4096);
  ASSERT_EQ(first.pieces.size(), 1u);
  ASSERT_GT(all.pieces.size(), 1u);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(first.pieces[0].end, all.pieces[0].end);
  EXPECT_EQ(*RenderPiece(html, first, 0), *RenderPiece(html, all, 0));
}

// Nesting deeper than the parser goes: the pieces that would open again
// more than it allows fail as too deep, and the cut costs no more than
// reading the tokens.
TEST(CutDocument, NestingTooDeepToParseFailsAsTooDeep) {
  const std::string html = Repeat("<div>", 2000) + Repeat("<span>x</span>", 5000);
  DocumentCut cut = CutDocument(html, 1000);
  ASSERT_FALSE(cut.pieces.empty());
  EXPECT_LT(cut.pieces.size(), 10u);
  int too_deep = 0;
  for (size_t i = 0; i < cut.pieces.size(); ++i) {
    auto piece = RenderPiece(html, cut, i);
    if (!piece) {
      EXPECT_TRUE(Is(piece.error(), kErrTooDeep)) << piece.error().Message();
      ++too_deep;
    }
  }
  EXPECT_GT(too_deep, 0);
}

}  // namespace
}  // namespace kestiva::html
