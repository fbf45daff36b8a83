/*
 * Checks selectors by comparing strings: the matching tests parse HTML, pass a selector through
 * Query and compare the ids it lists. The specificity and refusal tests call Selector::Parse
 * directly and need no document. Each test that needs a tree builds its own, so no state passes
 * from one test to the next.
 */
#include "core/html/css_selector.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/assert_ok.h"
#include "core/html/dom.h"

namespace kestiva::html::css {
namespace {

// Elements are named by their id; the query answers the ids it matched in
// document order, joined by spaces.
constexpr char kDoc[] = R"(<!doctype html><html id=h><body id=b>
<div id=d1 class="box wide" lang="en-GB">
  <p id=p1 class=lead>one</p>
  <p id=p2 data-x="Alpha beta">two</p>
  <span id=s1></span>
  <p id=p3>three</p>
  <ul id=u1><li id=l1>a</li><li id=l2 class=odd>b</li><li id=l3>c</li><li id=l4>d</li><li id=l5>e</li></ul>
</div>
<div id=d2><em id=e1></em><a id=a1 href="https://x.example/doc.pdf">x</a><input id=i1 type=checkbox checked disabled></div>
</body></html>)";

// A parse failure comes back as text, so a case that expects no match still fails when its
// selector cannot be read.
std::string Query(Node& root, std::string_view sel) {
  auto s = Selector::Parse(sel);
  if (!s) return "parse error: " + s.error().Message();
  std::string out;
  for (Node* n : s->QueryAll(root)) {
    const Attribute* id = n->Attr("id");
    if (!out.empty()) out += ' ';
    // An element without an id shows up as its tag name, so an unexpected match stays visible.
    out += id ? id->value : n->data;
  }
  return out;
}

// Traced by hand, li:nth-child(-n + 2) gives position 2 for n=0, 1 for n=1 and nothing valid after
// that, hence l1 and l2. The empty results matter as much: body > p fails because the paragraphs
// are children of d1, and span:only-child fails because s1 has siblings, though it is the only
// span among them.
TEST(Selector, MatchesEachKindInDocumentOrder) {
  auto doc = ParseDocument(kDoc);
  ASSERT_OK(doc);
  struct Case {
    const char* sel;
    const char* want;
  } cases[] = {
      {"p", "p1 p2 p3"},
      {"P", "p1 p2 p3"},  // type selectors ignore case in HTML
      {"*#s1", "s1"},
      {"#P1", ""},  // ids do not
      {".box", "d1"},
      {".box.wide", "d1"},
      {".box.narrow", ""},
      {"[data-x]", "p2"},
      {"[data-x='Alpha beta']", "p2"},
      {"[data-x='alpha beta']", ""},
      {"[data-x='alpha beta' i]", "p2"},
      {"[data-x~=beta]", "p2"},
      {"[data-x~='a b']", ""},
      {"[lang|=en]", "d1"},
      {"[href^='https:']", "a1"},
      {"[href$=\".pdf\"]", "a1"},
      {"[href*=example]", "a1"},
      {"[href^='']", ""},
      {"div p", "p1 p2 p3"},
      {"body > p", ""},
      {"div > ul > li", "l1 l2 l3 l4 l5"},
      {"p + span", "s1"},
      {"p ~ p", "p2 p3"},
      {"span ~ *", "p3 u1"},
      {"h1 ~ p", ""},
      {"li:first-child", "l1"},
      {"li:last-child", "l5"},
      {"em:first-child", "e1"},
      {"p:first-of-type", "p1"},
      {"p:last-of-type", "p3"},
      {"span:only-of-type", "s1"},
      {"span:only-child", ""},
      {"li:nth-child(2n+1)", "l1 l3 l5"},
      {"li:nth-child(odd)", "l1 l3 l5"},
      {"li:nth-child(even)", "l2 l4"},
      {"li:nth-child(3)", "l3"},
      {"li:nth-child(-n + 2)", "l1 l2"},
      {"li:nth-last-child(1)", "l5"},
      {"p:nth-of-type(2)", "p2"},
      {"p:nth-last-of-type(1)", "p3"},
      {"li:nth-child(1 of .odd)", "l2"},
      {"span:empty", "s1"},
      {":root", "h"},
      {"a:link", "a1"},
      {"input:checked:disabled", "i1"},
      {"a:hover", ""},
      {"p:not(.lead)", "p2 p3"},
      {"p:not(.lead, [data-x])", "p3"},
      {"div :is(em, span)", "s1 e1"},
      {":where(#d2) > a", "a1"},
      {"div:not(div div) > p", "p1 p2 p3"},
      {"p, #u1, p.lead", "p1 p2 p3 u1"},  // each element once, in document order
  };
  for (const auto& c : cases) EXPECT_EQ(Query(**doc, c.sel), c.want) << c.sel;
}

// In li:nth-child(2 of #a, .b), li counts one element, the pseudo-class one class, and #a, the
// most specific argument, one id: {1, 1, 1}. By contrast :not and :is add only their argument, so
// #s12:not(FOO) has no class count.
TEST(Selector, Specificity) {
  struct Case {
    const char* sel;
    Specificity want;
    bool pseudo_element;
  } cases[] = {
      {"*", {0, 0, 0}, false},
      {"li", {0, 0, 1}, false},
      {"ul li", {0, 0, 2}, false},
      {"ul ol+li", {0, 0, 3}, false},
      {"H1 + *[REL=up]", {0, 1, 1}, false},
      {"ul ol li.red", {0, 1, 3}, false},
      {"li.red.level", {0, 2, 1}, false},
      {"#x34y", {1, 0, 0}, false},
      {"#s12:not(FOO)", {1, 0, 1}, false},
      {".foo :is(.bar, #baz)", {1, 1, 0}, false},
      {".foo :where(.bar, #baz)", {0, 1, 0}, false},
      {"li:nth-child(2 of #a, .b)", {1, 1, 1}, false},
      {"p::first-line", {0, 0, 2}, true},
      {"p:before", {0, 0, 2}, true},
      {"a:hover", {0, 1, 1}, false},
  };
  for (const auto& c : cases) {
    auto s = Selector::Parse(c.sel);
    // The result is dereferenced below, so it must hold a value first.
    ASSERT_OK(s) << c.sel;
    EXPECT_EQ(s->specificity(), c.want) << c.sel;
    EXPECT_EQ(s->HasPseudoElement(), c.pseudo_element) << c.sel;
  }
  // Specificity orders by ids, then classes, then elements.
  EXPECT_LT((Specificity{0, 9, 9}), (Specificity{1, 0, 0}));
  // The defaulted comparison follows the order in which the struct declares its fields. If
  // elements were declared before classes, 9 against 0 would decide and this line would fail.
  EXPECT_LT((Specificity{0, 1, 9}), (Specificity{0, 2, 0}));
}

// A single bad entry fails the whole list, as "p," shows. Some entries, such as ns|p and a:has(b),
// are CSS syntax that this parser does not support; they must be refused, not silently ignored.
TEST(Selector, RefusesWhatItCannotRead) {
  for (const char* sel : {"",
                          " ",
                          "p,",
                          ",p",
                          "p >",
                          "> p",
                          "p >> q",
                          "[x",
                          "[x=]",
                          "[x=='a']",
                          "#",
                          ".",
                          "p..a",
                          ":nope",
                          ":nth-child(x)",
                          ":nth-child(2n+)",
                          ":not(",
                          ":not(p::before)",
                          "p::before span",
                          "ns|p",
                          "[x='unterminated]",
                          "p::after.x",
                          "a:has(b)"}) {
    EXPECT_FALSE(Selector::Parse(sel).has_value()) << "'" << sel << "'";
  }
  // Builds 18 levels against a limit of 16. The parentheses balance and the text is only 109
  // bytes, so neither an unclosed bracket nor the length limit explains the refusal.
  std::string deep;
  for (int i = 0; i < kMaxSelectorNesting + 2; ++i) deep += ":not(";
  deep += "p";
  for (int i = 0; i < kMaxSelectorNesting + 2; ++i) deep += ")";
  EXPECT_FALSE(Selector::Parse(deep).has_value());
  // One byte over the limit, and otherwise a plain type name, so only its length can be at fault.
  EXPECT_FALSE(Selector::Parse(std::string(kMaxSelectorBytes + 1, 'a')).has_value());
}

// The paragraph exists and has no id, so a wrong match would print "p" and a refused selector
// would print an error; the empty string rules out both.
TEST(Selector, PseudoElementMatchesNothing) {
  auto doc = ParseDocument("<p>x</p>");
  ASSERT_OK(doc);
  EXPECT_EQ(Query(**doc, "p::first-line"), "");
}

TEST(Selector, LongDescendantChainsStayCheap) {
  // 400 nested divs and a selector of 40 descendant steps: without the
  // memo this walks the ancestors combinatorially and does not finish.
  std::string html;
  // The divs are never closed, so each nests in the one before. With html and body the estimate
  // reaches 402, which stays under kMaxParseDepth.
  for (int i = 0; i < 400; ++i) html += "<div>";
  html += "<p id=t></p>";
  std::string sel;
  for (int i = 0; i < 40; ++i) sel += "div ";
  sel += "span p";
  auto doc = ParseDocument(html);
  ASSERT_OK(doc);
  EXPECT_EQ(Query(**doc, sel), "");
  // The ten div steps can all be met by different ancestors of t, so this checks that a long chain
  // still finds a true match.
  sel = "div div div div div div div div div div p";
  EXPECT_EQ(Query(**doc, sel), "t");
}

// The raw literals keep the backslashes for the selector parser. An unescaped colon would start a
// pseudo-class and an unescaped dot a second class. A name cannot start with a plain digit, so \31
// gives the character 1 by its hex code, and the space after it ends the escape without becoming
// part of the name.
TEST(Selector, EscapesInNames) {
  auto doc = ParseDocument(R"(<p id="a:b" class="x.y 1st">z</p>)");
  ASSERT_OK(doc);
  EXPECT_EQ(Query(**doc, R"(#a\:b)"), "a:b");
  EXPECT_EQ(Query(**doc, R"(.x\.y)"), "a:b");
  EXPECT_EQ(Query(**doc, R"(.\31 st)"), "a:b");
}

}  // namespace
}  // namespace kestiva::html::css
