/*
 * Feeds whole html strings to QuotedHTMLForForward and compares the fragment that comes out. The
 * inputs fall into two groups: those without a style element go straight to the token pass, and
 * those with one are first parsed, styled and rendered again. That difference decides whether the
 * sender's bytes survive, so it explains most differences in quoting between the expected strings.
 * The last two tests cover the style size cap and very deep, malformed or large input.
 */
#include "core/services/compose/quoted_html.h"

#include <gtest/gtest.h>

#include <string>

#include "core/html/dom.h"

namespace kestiva::services::compose {
namespace {

// No input here has a style element, so nothing is parsed and untouched tags come out byte for
// byte. A tag that loses an attribute is written anew from its token, which is why its remaining
// values turn up in double quotes. In the first case the open list is div, span when </div>
// arrives: span is closed first, then the end tag is copied. In the nested template the skip depth
// runs 1, 2, 1, 0, so only d is left.
TEST(QuotedHTML, TokenPassBalancesAndCleans) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"span left open inside a div", "<div><span>a</div>b", "<div><span>a</span></div>b"},
      {"stray end tag removed", "a</span>b", "ab"},
      {"open at the end closed", "<div><b>x", "<div><b>x</b></div>"},
      {"optional end tags copied", "<ul><li>a</li></ul><p>x</p>", "<ul><li>a</li></ul><p>x</p>"},
      {"void end tag removed", "a<br></br>b", "a<br>b"},
      {"script with content", "a<script>alert('</div>')</script>b", "ab"},
      {"title", "<title>t</title>x", "x"},
      {"nested template", "<template>a<template>b</template>c</template>d", "d"},
      {"scaffolding tags removed", "<!DOCTYPE html><html><head><meta charset=utf-8></head><body>x</body></html>", "x"},
      {"self-closing dropped element", "a<script/>b", "ab"},
      {"conditional comment kept", "<!--[if mso]><b>x</b><![endif]-->y", "<!--[if mso]><b>x</b><![endif]-->y"},
      {"downlevel markers removed", "<![if !mso]>shown<![endif]>", "shown"},
      {"unterminated comment removed", "a<!-- b", "a"},
      {"processing instruction removed", "<?xml version=1?>x", "x"},
      {"exact bytes kept", "<DIV Class='a'  >x</DIV >", "<DIV Class='a'  >x</DIV >"},
      {"event handlers dropped", "<img src=a.png onerror=\"alert(1)\">", "<img src=\"a.png\">"},
      {"script links dropped", "<a href=\" JaVa\tScRiPt:alert(1)\">x</a>", "<a>x</a>"},
      {"vbscript source dropped", "<img src='vbscript:x' alt=y>", "<img alt=\"y\">"},
      {"ordinary links kept as written", "<a href='https://x.example/?a=1&amp;b'>x</a>",
       "<a href='https://x.example/?a=1&amp;b'>x</a>"},
      {"body style lost without a style sheet", "<body style='color:red'>x</body>", "x"},
      {"cut-off tag at the end dropped", "x<img src=a onerror=alert(1)", "x"},
      {"iframe with its srcdoc and content", "a<iframe srcdoc=\"<script>alert(1)</script>\">fb</iframe>b", "ab"},
      {"unclosed iframe swallows the rest as a browser reads it", "a<iframe src=x>b<div>c", "a"},
      {"object with its fallback, nested", "a<object data=x.swf><param name=p><object>i</object>fb</object>b", "ab"},
      {"xmp with its raw markup", "a<xmp><img src=x onerror=alert(1)></xmp>b", "ab"},
      {"embed and frame tags", "a<embed src=y.swf>b<frame src=x></frame>c<embed/>d", "abcd"},
      {"srcdoc dropped on any element", "<div srcdoc=\"x\" class=k>y</div>", "<div class=\"k\">y</div>"},
      {"non-image data link dropped", "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", "<a>x</a>"},
      {"spaced and cased data source dropped", "<img src=\" DaTa:\ttext/html,x\" alt=y>", "<img alt=\"y\">"},
      {"encoded data scheme dropped", "<a href=\"&#100;ata:application/x-javascript,x\">x</a>", "<a>x</a>"},
      {"data image kept as written", "<img src='data:image/png;base64,AAAA'>", "<img src='data:image/png;base64,AAAA'>"},
  };
  // The case name is printed on failure, and EXPECT lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(QuotedHTMLForForward(c.in), c.want) << c.name;
}

// Each input has a style element and so goes through the parser, whose rendering puts attribute
// values in double quotes. In the wrapper case the sheet's color is merged into the body's own
// style before WrapBodyStyle copies it to the div; the other order would lose it. Script and
// frames are still removed, because the token pass runs after the rendering.
TEST(QuotedHTML, StyleSheetIsInlined) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"rule applied, sheet removed", "<style>p{color:red}</style><p>x</p>", "<p style=\"color:red\">x</p>"},
      {"print sheet removed, not applied", "<style media=print>p{color:red}</style><p>x</p>", "<p>x</p>"},
      {"screen with a condition not applied",
       "<style media='screen and (max-width:600px)'>p{color:red}</style><p>x</p>", "<p>x</p>"},
      {"media ALL applies", "<style media=' ALL '>p{color:red}</style><p>x</p>", "<p style=\"color:red\">x</p>"},
      {"media Screen applies", "<style media=' Screen '>p{color:red}</style><p>x</p>", "<p style=\"color:red\">x</p>"},
      {"body style survives in a wrapper",
       "<style>body{color:#111}</style><body style='background:#fff'><p>x</p></body>",
       "<div style=\"color:#111;background:#fff\"><p>x</p></div>"},
      {"script gone after the parse too", "<style>p{margin:0}</style><p onclick=x()>a<script>b</script></p>",
       "<p style=\"margin:0\">a</p>"},
      {"frames and xmp gone after the parse too",
       "<style>div{margin:0}</style><div>a<iframe srcdoc='<b>x</b>'>f</iframe><xmp><i>y</i></xmp>b</div>",
       "<div style=\"margin:0\">ab</div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedHTMLForForward(c.in), c.want) << c.name;
}

TEST(QuotedHTML, StyleTextBeyondTheCapIsIgnored) {
  // The cut at 262,144 bytes falls inside i's block, which then runs to the
  // end of the kept text; b's rule lies wholly beyond it.
  std::string pad(262144 - 12 - 17, ' ');
  // The padding is 262,115 bytes; the 12 of p's rule and the 17 up to "marg" fill the cap exactly.
  // The literal is split where the cut falls, so "in:0}" and b's rule are lost. The complete
  // declaration color:blue still applies, while the unfinished one after it is dropped.
  std::string in = "<style>" + pad + "p{color:red}" + "i{color:blue;marg" + "in:0}b{color:green}</style>" +
                   "<p>x</p><i>y</i><b>z</b>";
  EXPECT_EQ(QuotedHTMLForForward(in), "<p style=\"color:red\">x</p><i style=\"color:blue\">y</i><b>z</b>");
}

TEST(QuotedHTML, HostileInputCostsAtMostItself) {
  // Deeper than the parser accepts: the style sheet is not applied, the
  // token pass still balances the fragment.
  std::string deep = "<style>p{color:red}</style>";
  // 5,000 levels make the parse fail, so InlineQuotedStyles returns its input unchanged and the
  // style element is still there for the token pass to drop.
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "<p>x";
  std::string out = QuotedHTMLForForward(deep);
  EXPECT_EQ(out.find("style"), std::string::npos);
  // The open p gets no end tag of its own, since p is never counted as open, so the text ends with
  // the added div end tags.
  EXPECT_TRUE(out.ends_with("</div>"));
  size_t opens = 0, closes = 0;
  for (size_t at = out.find("<div>"); at != std::string::npos; at = out.find("<div>", at + 1)) ++opens;
  for (size_t at = out.find("</div>"); at != std::string::npos; at = out.find("</div>", at + 1)) ++closes;
  EXPECT_EQ(opens, closes);

  // Invalid UTF-8 and NUL bytes pass without harm.
  std::string bad = "<style>p{color:red}</style><p>\xff\xfe\x00x</p>";
  bad.append("\xc3", 1);
  EXPECT_NE(QuotedHTMLForForward(bad).find("color:red"), std::string::npos);

  // A large newsletter with many rules stays a fragment.
  std::string big = "<style>";
  for (int i = 0; i < 300; ++i) big += ".c" + std::to_string(i) + "{padding:" + std::to_string(i) + "px}";
  big += "</style>";
  // Classes repeat every 300 cells, so each rule applies to ten of them; cell 7, for one, gets
  // padding:7px from rule .c7.
  for (int i = 0; i < 3000; ++i) big += "<table><tr><td class=c" + std::to_string(i % 300) + ">cell</td></tr></table>";
  out = QuotedHTMLForForward(big);
  EXPECT_NE(out.find("<td class=\"c7\" style=\"padding:7px\">"), std::string::npos);
  // Parsing wraps the content in a full document, and the token pass has to take that scaffolding
  // off again.
  EXPECT_EQ(out.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace kestiva::services::compose
