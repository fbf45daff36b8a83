/*
 * Checks the tree that ParseDocument builds, the documents it refuses and the links that node
 * edits maintain. Shape flattens a tree into one string so that a whole structure can be compared
 * at once. Markup that trips the parser's own checks is read from fixture files and run both whole
 * and cut into pieces. The death test calls the assertion handler outside a parse, where it must
 * still end the process.
 */
#include "core/html/dom.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/html/pieces.h"

// The C library's assertion handler, which the parser's checks call.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept;

namespace kestiva::html {
namespace {

// Serialises the element structure: tag(children) with text in quotes.
std::string Shape(const Node& n) {
  // Only documents and elements reach the child list below; a document adds no name, so its shape
  // starts with a bare parenthesis. Childless elements still print "()", and attributes are left
  // out.
  std::string out;
  switch (n.type) {
    case NodeType::kText: return "'" + n.data + "'";
    case NodeType::kComment: return "!";
    case NodeType::kDoctype: return "doctype:" + n.data;
    case NodeType::kDocument: break;
    case NodeType::kElement: out = n.data; break;
  }
  out += "(";
  for (size_t i = 0; i < n.children.size(); ++i) {
    if (i) out += ",";
    out += Shape(*n.children[i]);
  }
  return out + ")";
}

// In the misnested case, </b> also closes the i inside it, and the parser reopens i for the y that
// follows. References above U+10FFFF become U+FFFD, while U+10FFFF itself is kept.
TEST(ParseDocument, BuildsTheRepairedTree) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hi", "(html(head(),body('hi')))"},
      {"<!doctype html><title>T</title><p>a<p>b", "(doctype:html,html(head(title('T')),body(p('a'),p('b'))))"},
      {"<table><tr><td>x&amp;y</table>", "(html(head(),body(table(tbody(tr(td('x&y')))))))"},
      {"<b><i>x</b>y</i>", "(html(head(),body(b(i('x')),i('y'))))"},
      {"&#5555552555551;&#x110000&#x10FFFF;&#65", "(html(head(),body('\ufffd\ufffd\U0010ffffA')))"},
      {"<Custom-El Data-X=1>z<!--c-->", "(html(head(),body(custom-el('z',!))))"},
      {"<svg><title><![CDATA[a<b]]></title></svg><![CDATA[c]]>", "(html(head(),body(svg(title('a<b')),!)))"},
  };
  for (const Case& c : cases) {
    auto doc = ParseDocument(c.in);
    ASSERT_TRUE(doc) << c.in;
    EXPECT_EQ(Shape(**doc), c.want) << c.in;
  }
  // Attribute names are lowercased and the first of two duplicates wins, so id is "a".
  auto doc = ParseDocument("<DIV ID=a id=b>");
  ASSERT_TRUE(doc);
  // Without a doctype, html is the document's first child; body follows head, hence index 1.
  const Node& div = *(*doc)->children[0]->children[1]->children[0];
  EXPECT_EQ(div.data, "div");
  EXPECT_EQ(div.Attr("id")->value, "a");
}

TEST(ParseDocument, RefusesDeepNestingBeforeParsing) {
  std::string deep;
  // The estimate gives up at the 511th open div, since 511 plus html and body exceeds 512.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  auto doc = ParseDocument(deep);
  ASSERT_FALSE(doc);
  EXPECT_TRUE(Is(doc.error(), kErrTooDeep));

  // Closed or self-ending siblings never add up, however many there are.
  std::string wide;
  // Each round adds 4 to the estimated work and leaves no element open, so the total is 80,000,
  // far below kMaxScopeWork.
  for (int i = 0; i < 20000; ++i) wide += "<div><b>x</b></div><p>y<li>z<br>";
  EXPECT_TRUE(ParseDocument(wide));

  std::string under;
  for (int i = 0; i < 400; ++i) under += "<div>";
  EXPECT_TRUE(ParseDocument(under));
}

// Markup found by fuzzing that fails one of the parser's own checks, one
// file per shape.
std::vector<std::pair<std::string, std::string>> ParserFaults() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(KESTIVA_HTML_FIXTURES "/parser_faults")) {
    // Binary mode passes the fixture's bytes on unchanged.
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.emplace_back(e.path().filename().string(), ss.str());
  }
  return out;
}

TEST(ParseDocument, GivesUpOnMarkupThatFailsTheParsersChecks) {
  const auto faults = ParserFaults();
  // An empty directory would let the loop pass without testing anything, and front() below needs
  // an entry.
  ASSERT_GE(faults.size(), 3u);
  for (const auto& [name, html] : faults) {
    auto doc = ParseDocument(html);
    ASSERT_FALSE(doc) << name;
    EXPECT_TRUE(Is(doc.error(), kErrParserFault)) << name << ": " << doc.error().Message();
    // The same markup inside a larger mail, cut into pieces for the reader.
    std::string mail = "<p>" + std::string(300, 'a') + "</p>" + html + "<p>after</p>";
    const DocumentCut cut = CutDocument(mail, 64);
    for (size_t i = 0; i < cut.pieces.size(); ++i) {
      auto piece = RenderPiece(mail, cut, i);
      // A piece may render or fail, but the only failure accepted is a parser fault.
      if (!piece) {
        EXPECT_TRUE(Is(piece.error(), kErrParserFault)) << name << " piece " << i;
      }
    }
  }
  // The parser is as good as before, on this thread and on another.
  auto doc = ParseDocument("<table><tr><td>x</table>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Shape(**doc), "(html(head(),body(table(tbody(tr(td('x')))))))");
  // The abandon pointer is thread_local, so a second thread must be able to give up a parse by
  // itself. Joining at once keeps the captured faults alive while it runs.
  std::thread([&] { EXPECT_FALSE(ParseDocument(faults.front().second)); }).join();
}

TEST(ParseDocumentDeathTest, OtherFailedAssertionsStillAbort) {
  // The statement runs in a child process. No parse is active there, so the handler passes the
  // call on to the C library, whose message is matched.
  EXPECT_DEATH(__assert_fail("1 == 2", "x.cc", 7, "Check"), "x.cc:7: Check: Assertion `1 == 2' failed");
}

TEST(Node, EditsKeepParentLinks) {
  auto root = NewElement("div");
  Node* a = root->AppendChild(NewText("a"));
  Node* b = root->AppendChild(NewElement("b", {{"class", "x"}}));
  EXPECT_EQ(b->parent, root.get());
  auto removed = root->RemoveChild(a);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->parent, nullptr);
  EXPECT_EQ(root->children.size(), 1u);
  // The detached node is still owned by removed, so a remains a valid pointer that is simply no
  // longer a child.
  EXPECT_EQ(root->RemoveChild(a), nullptr);
  b->AppendChild(NewText("t"));
  EXPECT_EQ(TextContent(*root), "t");
}

}  // namespace
}  // namespace kestiva::html
