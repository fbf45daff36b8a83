/*
 * Runs tables of style text and markup through the parser, the cascade and the serializer and
 * compares exact results. The precedence table goes the whole way: markup is parsed, rules are
 * applied and the style attribute is read back. The other style tables call one parsing function
 * and compare what it returns, and the scanner's helpers are tested directly. The serializer test
 * needs no style rules; it asks that rendered output, parsed again, renders to the same text.
 * Table loops attach the case's name or input to a failure.
 */
#include "core/html/css_cascade.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/assert_ok.h"
#include "core/html/dom.h"
#include "core/html/serialize.h"

namespace kestiva::html::css {
namespace {

// The style attribute of the element with id "t" after the style text has
// been applied; "-" when it has none.
std::string StyleAfter(std::string_view css, std::string_view body) {
  // Failures come back as text instead of stopping the test, so they show up as a mismatch beside
  // the case's name.
  auto doc = ParseDocument(std::string(body));
  if (!doc) return "parse error";
  ApplyRules(**doc, ParseInlinableRules(css));
  auto sel = Selector::Parse("#t");
  auto hits = sel->QueryAll(**doc);
  if (hits.empty()) return "no #t";
  const Attribute* a = hits[0]->Attr("style");
  return a ? a->value : "-";
}

// The expected text is exact, so it also fixes the output order. For p{color:red;margin:0}
// p{color:green}, color is set, margin follows, and the second color removes the first and goes
// last. The two rows with style='x' differ in the rule: a block with only refused declarations
// yields no rule and leaves x alone, while a matching rule rewrites the attribute and x is lost.
TEST(Cascade, OrderOfPrecedence) {
  struct Case {
    const char* name;
    const char* css;
    const char* body;
    const char* want;
  } cases[] = {
      {"inline beats rule", "p{color:red}", "<p id=t style='color:blue'>", "color:blue"},
      {"important rule beats inline", "p{color:red!important}", "<p id=t style='color:blue'>", "color:red !important"},
      {"important inline beats important rule", "p{color:red !important}", "<p id=t style='color:blue !IMPORTANT'>",
       "color:blue !important"},
      {"id beats class", "#t{color:red} .c{color:blue}", "<p id=t class=c>", "color:red"},
      {"class beats type whatever the order", ".c{color:blue} p{color:red}", "<p id=t class=c>", "color:blue"},
      {"later of equal specificity wins", "p{color:red} p{color:green}", "<p id=t>", "color:green"},
      {"later property moves last", "p{color:red;margin:0} p{color:green}", "<p id=t>", "margin:0;color:green"},
      {"rules and inline merge", "p{margin:0;color:red}", "<p id=t style='padding:1px;color:blue'>",
       "margin:0;padding:1px;color:blue"},
      {":where adds nothing", ":where(#t){color:red} p{color:blue}", "<p id=t>", "color:blue"},
      {"list entries are separate rules", "h1, p.c {color:red}", "<p id=t class=c>", "color:red"},
      {"no match leaves the element alone", "h1{color:red}", "<p id=t style='color:expression(x)'>",
       "color:expression(x)"},
      {"unmatched element without style gets none", "h1{color:red}", "<p id=t>", "-"},
      {"a matched element's inline style is cleaned", "p{margin:0}",
       "<p id=t style='color:expression(alert(1));width:1px'>", "margin:0;width:1px"},
      {"a block of refused declarations is no rule", "p{behavior:url(x.htc)}", "<p id=t style='x'>", "x"},
      {"unreadable inline text is replaced", "p{color:red}", "<p id=t style='x'>", "color:red"},
  };
  for (const auto& c : cases) EXPECT_EQ(StyleAfter(c.css, c.body), c.want) << c.name;
}

// Only the number of rules is compared, each selector of a list counting once. In "p[{color:red}"
// the open bracket hides the brace from the scanner, so parsing ends before any selector is read.
// In the @media row the inner p goes with its block and only div counts.
TEST(Cascade, RefusedSelectorsAndBlocks) {
  struct Case {
    const char* name;
    const char* css;
    size_t rules;
  } cases[] = {
      {"hover and pseudo-element dropped from a list", "p, a:hover, p::first-line {color:red}", 1},
      {"legacy pseudo-element", "p:first-line{color:red}", 0},
      {"structural pseudo-classes are kept", "li:first-child, li:nth-child(2n){color:red}", 2},
      {"media blocks contribute nothing", "@media screen { p {color:red} } div{color:blue}", 1},
      {"font-face", "@font-face{font-family:x} p{color:red}", 1},
      {"stray declaration is skipped", "color:red; p{color:blue}", 1},
      {"import statement", "@import url(x.css); p{color:blue}", 1},
      {"empty block", "p{}", 0},
      {"block with only refused declarations", "p{color:javascript:alert(1)}", 0},
      {"unparseable selector", "p[{color:red}", 0},
      {"empty prelude", "{color:red}", 0},
      {"html comment markers", "<!-- p{color:red} -->", 1},
      {"unterminated block runs to the end", "p{color:red", 1},
      {"css comments", "/* p{color:red} */ q{color:blue} /* open", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInlinableRules(c.css).size(), c.rules) << c.name;
}

TEST(Cascade, DeclarationRefusals) {
  struct Case {
    const char* text;
    // Compared as a whole, so order, the case of values and the important flag all matter: "color:
    // Red" keeps its capital while MARGIN is folded. The quoted semicolon in 'a;b' must not split
    // the declaration, and a comment turns into a space that trimming removes.
    std::vector<Declaration> want;
  } cases[] = {
      {"color: Red ; MARGIN:0", {{"color", "Red", false}, {"margin", "0", false}}},
      {"--brand-color: #fff", {{"--brand-color", "#fff", false}}},
      {"color:red ! important", {{"color", "red", true}}},
      {"color:", {}},
      {":red", {}},
      {"color red", {}},
      {"color: !important", {}},
      {"width: expression (1+1)", {}},
      {"background:url(javascript:alert(1))", {}},
      {"background:url(VBScript:x)", {}},
      {"behavior:url(x.htc)", {}},
      {"-moz-binding:url(x.xml#y)", {}},
      {"font-family:'a;b';color:red", {{"font-family", "'a;b'", false}, {"color", "red", false}}},
      {"content:'</style>'", {}},
      {"2x:1", {}},
      {"color:red/* comment */;margin:1px", {{"color", "red", false}, {"margin", "1px", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDeclarations(c.text), c.want) << c.text;
}

TEST(Cascade, RuleCountIsBounded) {
  std::string css;
  for (int i = 0; i < 2100; ++i) css += ".c" + std::to_string(i) + "{color:red}";
  // Every block has one selector, so reading stops after 2000 blocks and the last 100 are ignored.
  EXPECT_EQ(ParseInlinableRules(css).size(), kMaxRules);
  // The last block's selectors are all kept once it is started.
  css.clear();
  for (int i = 0; i < 1999; ++i) css += ".c" + std::to_string(i) + "{color:red}";
  css += "a,b,i{color:red}";
  // 1999 rules are below the limit, so the list is still begun, and its three selectors bring the
  // total to 2002.
  EXPECT_EQ(ParseInlinableRules(css).size(), 2002u);
}

TEST(Scanner, Helpers) {
  // The semicolons at 3 and 9 are shielded by the brackets and by the quotes within the
  // parentheses; the one at 13 is the first at top level.
  EXPECT_EQ(ScanTopLevel("a[b;c]('x;y');d", 0, ";"), (std::pair<size_t, char>{13, ';'}));
  // The escaped quote does not end the string, so the semicolon stays inside it and the scan runs
  // to the size, 7.
  EXPECT_EQ(ScanTopLevel("'a\\'b;'", 0, ";"), (std::pair<size_t, char>{7, 0}));
  EXPECT_EQ(ScanTopLevel("a)b;", 0, ";"), (std::pair<size_t, char>{3, ';'}));  // depth never negative
  EXPECT_EQ(MatchingBrace("{a{b}c}d", 0), 6u);
  // The same number as above with another meaning: here the outer block is never closed and 6 is
  // the size of the text, not the position of a brace.
  EXPECT_EQ(MatchingBrace("{a{b}c", 0), 6u);
  EXPECT_EQ(SplitTopLevel("a,b(c,d),", ','), (std::vector<std::string_view>{"a", "b(c,d)", ""}));
  EXPECT_EQ(SplitTopLevel("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(StripComments("a/*x*/b/*y"), "a b");
}

// Covers the two ways text is written: in a paragraph "<" is escaped again, while in a style
// element ">" must stay bare, because a parser does not decode entities there. The table row shows
// the elements the parser adds.
TEST(Serialize, RoundTripsThroughTheParser) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<p class=\"a&quot;b\">x &lt; y &amp; z</p>",
       "<html><head></head><body><p class=\"a&#34;b\">x &lt; y &amp; z</p></body></html>"},
      {"<!DOCTYPE html><br><img src=a.png>",
       "<!DOCTYPE html><html><head></head><body><br><img src=\"a.png\"></body></html>"},
      {"<style>p>a{color:red}</style><!--c-->",
       "<html><head><style>p>a{color:red}</style><!--c--></head><body></body></html>"},
      {"<table><td>x", "<html><head></head><body><table><tbody><tr><td>x</td></tr></tbody></table></body></html>"},
  };
  for (const auto& c : cases) {
    auto doc = ParseDocument(c.in);
    ASSERT_OK(doc);
    std::string out = RenderNode(**doc);
    EXPECT_EQ(out, c.want) << c.in;
    // A second round through parser and renderer must change nothing; a wrongly escaped character
    // or misplaced tag would show up here.
    auto again = ParseDocument(out);
    ASSERT_OK(again);
    EXPECT_EQ(RenderNode(**again), out) << c.in;
  }
}

}  // namespace
}  // namespace kestiva::html::css
