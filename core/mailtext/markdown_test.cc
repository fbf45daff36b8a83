#include "core/mailtext/markdown.h"

#include <gtest/gtest.h>

#include <string>


namespace kestiva::mailtext {
namespace {

struct Golden {
  const char* name;
  std::string plain;
  std::string html;
  std::string want;
};

TEST(Canonical, GoldenTable) {
  const Golden cases[] = {
      // Fallback to the plain part.
      {"empty both", "", "", ""},
      {"blank html uses plain", "  Hello\r\n\r\n\r\n\r\nWorld  ", " \n\t ", "Hello\r\n\r\n\r\n\r\nWorld"},
      {"html rendering to nothing uses plain", "plain  text \n\n\n\nnext", "<img src=x.png><p> </p>",
       "plain  text\n\nnext"},
      {"no-break space in plain", "a\u00a0b", "", "a b"},
      {"invalid utf-8 in plain", "caf\xe9 \xff!", "", "caf\ufffd \ufffd!"},

      // Blocks and whitespace.
      {"two paragraphs", "", "<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"white space between blocks stays at line start", "", "<p>One</p>\n<p>Two</p>", "One\n\n Two"},
      {"collapsed text", "", "<div>a \t\r\n b\u00a0\u00a0c</div>", "a b c"},
      {"headings and rule", "", "<h1>Title</h1><h3>Sub</h3>x<hr>y", "# Title\n\n### Sub\n\nx\n\n---\n\ny"},
      {"line breaks", "", "a<br>b<br/><br>c", "a\nb\n\nc"},
      {"table cells and rows", "", "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>",
       "a b\n\nc"},
      {"skipped elements", "",
       "<html><head><title>T</title><style>p{}</style></head><body>"
       "<script>x()</script><noscript>n</noscript><svg><text>s</text></svg>Body</body></html>",
       "Body"},
      {"entities decoded", "", "<p>Fish &amp; chips &lt;3 &eacute;t&eacute;&nbsp;&nbsp;now&#33;</p>",
       "Fish & chips <3 été now!"},
      {"invalid utf-8 in html", "", "<p>caf\xe9</p>", "caf\ufffd"},
      {"out-of-range reference", "", "<p>x&#5555552555551;y&ig&#5555552555551@</p>", "x\ufffdy&ig\ufffd@"},

      // Emphasis.
      {"bold loses inner spaces", "", "a<b> word </b>b", "a**word**b"},
      {"strong and em", "", "<strong>S</strong> <em>E</em> <i>I</i>", "**S** *E* *I*"},
      {"empty emphasis", "", "x<b> </b><i></i>y", "xy"},

      // Links and images.
      {"link", "", "<a href=\" https://e.com/x \">Read <b>more</b></a>", "[Read **more**](https://e.com/x)"},
      {"link without href", "", "<a>plain</a>", "plain"},
      {"javascript link", "", "<a href=\"javascript:go()\">Go</a>", "Go"},
      {"javascript in other case is a target", "", "<a href=\"JavaScript:go()\">Go</a>", "[Go](JavaScript:go())"},
      {"text equals target", "", "<a href=\"https://e.com\">https://e.com</a>", "<https://e.com>"},
      {"empty anchor text", "", "<a href=\"https://e.com\"><img src=\"t.gif\"></a>", "<https://e.com>"},
      {"image", "", "<img alt=\" Logo \" src=\"https://e.com/l.png\">", "![Logo](https://e.com/l.png)"},
      {"data image keeps alt", "", "<img alt=\"Chart\" src=\"data:image/png;base64,AAA\">", "Chart"},
      {"image without alt", "", "x<img src=\"https://e.com/l.png\">y", "xy"},
      {"image in link", "", "<a href=\"https://e.com\"><img alt=\"Shop\" src=\"s.png\"></a>",
       "[![Shop](s.png)](https://e.com)"},

      // Lists.
      {"unordered nested", "", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n\n  - b\n\n- c"},
      {"ordered restarts per list", "", "<ol><li>a</li><li>b</li></ol><ol><li>c</li></ol>",
       "1. a\n2. b\n\n1. c"},
      {"only li children count", "", "<ol><p>x</p><li>a</li><div><li>in</li></div><li>b</li></ol>",
       "x\n\n1. a\n1. in\n\n2. b"},
      {"li before the first item", "", "<ol><div><li>z</li></div></ol>", "0. z"},
      {"li outside a list", "", "<li>lone</li>", "- lone"},

      // Code and quotes.
      {"pre keeps text", "", "<pre>a  b\n  c</pre>", "```\na  b\n  c\n```"},
      {"code inside pre", "", "<pre><code>x = 1</code></pre>", "```\n`x = 1`\n```"},
      {"inline code", "", "run <code>make</code> now", "run `make` now"},
      {"empty quote", "", "a<blockquote></blockquote>", "a\n\n>"},
      {"quote of two paragraphs", "", "<blockquote><p>One</p><p>Two</p></blockquote>", "> One\n>\n> Two"},
      {"reply with quote", "", "<div>Thanks!</div><blockquote type=\"cite\">On Mon, Ann wrote:<br>Hi</blockquote>",
       "Thanks!\n\n> On Mon, Ann wrote:\n> Hi"},
  };
  for (const Golden& c : cases) {
    EXPECT_EQ(Canonical(c.plain, c.html), c.want) << c.name;
  }
}

TEST(FromHTML, BlankAndOversizedInput) {
  EXPECT_EQ(FromHTML(""), "");
  EXPECT_EQ(FromHTML(" \r\n\t\u00a0"), "");

  // Only the first 2 MiB count, and the cut never splits a character.
  std::string big = "<p>" + std::string(kMaxHTMLBytes - 4, 'a') + "\u00e9tail</p>";
  std::string md = FromHTML(big);
  // The cut falls inside the "é": nothing of it, not even U+FFFD, is left.
  EXPECT_EQ(md, std::string(kMaxHTMLBytes - 4, 'a'));
}

// The canonical text of an HTML body past the cut still holds the words
// of its rest, whether the cut falls in text or inside a tag; nothing of
// the tag it went through is taken for words.
TEST(Canonical, AnOversizedHTMLBodyKeepsTheWordsPastTheCut) {
  const std::string row = "<tr><td class=\"m\">berth</td></tr>";
  struct Case {
    const char* name;
    size_t at;  // where in the first row the cut falls
  } cases[] = {
      {"cut in text", row.find("rth")},
      {"cut inside a tag", row.find("ass")},
  };
  for (const Case& c : cases) {
    const std::string head = "<p>", tail = "</p><table>";
    const std::string filler(kMaxHTMLBytes - head.size() - tail.size() - c.at, 'a');
    std::string html = head + filler + tail;
    while (html.size() < kMaxHTMLBytes + 1000) html += row;
    html += "</table><p>End of the ledger</p>";
    ASSERT_EQ(html.substr(kMaxHTMLBytes, 3), row.substr(c.at, 3)) << c.name;
    std::string md = Canonical("the plain alternative", html);
    EXPECT_EQ(md.rfind(filler, 0), 0u) << c.name;
    // Every word that starts past the cut.
    auto count = [](const std::string& text, size_t from) {
      size_t n = 0;
      for (size_t at = text.find("berth", from); at != std::string::npos; at = text.find("berth", at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(md, 0), count(html, kMaxHTMLBytes)) << c.name;
    EXPECT_NE(md.find("End of the ledger"), std::string::npos) << c.name;
    EXPECT_EQ(md.find("class"), std::string::npos) << c.name;
    EXPECT_EQ(md.find("\"m\""), std::string::npos) << c.name;
    EXPECT_EQ(md.find("plain alternative"), std::string::npos) << c.name;
  }
}

TEST(FromHTML, TooDeepFallsBackToStrippedText) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "Hello <!-- hidden <b> --> &amp; bye";
  // The fallback strips comments and tags but decodes nothing.
  EXPECT_EQ(FromHTML(deep), "Hello   &amp; bye");
}

TEST(FromHTML, MarkupTheParserGivesUpOnFallsBackToStrippedText) {
  // A CDATA section in SVG shoved into a table fails one of the parser's own
  // checks; the text of such a mail is still read, and the process lives on.
  EXPECT_EQ(FromHTML("<p>Hello</p><table><svg><desc><![CDATA[c]]>bye"), "Hello     bye");
}

}  // namespace
}  // namespace kestiva::mailtext
