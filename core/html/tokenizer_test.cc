/*
 * Checks the tokenizer and the character reference routines through tables of inputs and expected
 * results. Token cases are flattened to one string by Describe, which also verifies on each input
 * that the raw pieces join up to a prefix of it. The remaining tests cover rewriting one tag while
 * copying the rest, and attribute lookup.
 */
#include "core/html/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/html/entities.h"

namespace kestiva::html {
namespace {

// One line per token: a type letter and the decoded data, with attributes.
std::string Describe(std::string_view input) {
  Tokenizer z(input);
  std::string out;
  std::string raw;
  for (TokenType t; (t = z.Next()) != TokenType::kEnd;) {
    // Collected next to the decoded form, so a case fails when a token's bytes are skipped or read
    // twice, even if its data is right.
    raw += z.Raw();
    const Token& tok = z.token();
    const char* kind = "?";
    switch (t) {
      case TokenType::kText: kind = "T"; break;
      case TokenType::kStartTag: kind = "S"; break;
      case TokenType::kEndTag: kind = "E"; break;
      case TokenType::kSelfClosingTag: kind = "C"; break;
      case TokenType::kComment: kind = "!"; break;
      case TokenType::kDoctype: kind = "D"; break;
      case TokenType::kEnd: break;
    }
    out += std::string(kind) + "(" + tok.data;
    for (const Attribute& a : tok.attrs) out += " " + a.key + "=" + a.value;
    out += ")";
  }
  // Every byte belongs to exactly one token; only a tag cut off at the end is lost.
  EXPECT_TRUE(input.substr(0, raw.size()) == raw) << input;
  return out;
}

// In the expected strings T is text, S a start tag, E an end tag, C a self-closing tag, "!" a
// comment and D a doctype. An attribute without a value shows as "checked=". Inputs cut off inside
// a tag expect the tag to vanish but the text before it to stay.
TEST(Tokenizer, Tokens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "T(plain)"},
      {"<P Class=X>hi</P >", "S(p class=X)T(hi)E(p)"},
      {"<br/><img src=a.png />", "C(br)C(img src=a.png)"},
      {"<a href='x>y' title=\"a b\" checked>", "S(a href=x>y title=a b checked=)"},
      {"<a href=x/y>", "S(a href=x/y)"},
      {"<a =b c = d>", "S(a =b= c=d)"},
      {"a < b and 1<2", "T(a < b and 1<2)"},
      {"x</>y", "T(x)!()T(y)"},
      {"<!-- note -->a<!-->b<!--->c", "!( note )T(a)!()T(b)!()T(c)"},
      {"<!-- a --->b<!-- c --!>d", "!( a -)T(b)!( c )T(d)"},
      {"<!-- open", "!( open)"},
      {"<!DOCTYPE html><?xml x?></3>", "D(html)!(?xml x?)!(3)"},
      {"<![if mso]>x<![endif]>", "!([if mso])T(x)!([endif])"},
      {"<script>if (a<b) x='</div>';</script>y", "S(script)T(if (a<b) x='</div>';)E(script)T(y)"},
      {"<style>p>a{}</STYLE>t", "S(style)T(p>a{})E(style)T(t)"},
      {"<title>a &amp; <b></title>", "S(title)T(a & <b>)E(title)"},
      {"<script></script>", "S(script)E(script)"},
      {"<textarea>x", "S(textarea)T(x)"},
      {"a\r\nb\rc", "T(a\nb\nc)"},
      {"<a href=\"x\r\ny\">", "S(a href=x\ny)"},
      {"</a class=\"q>\">x", "E(a)T(x)"},
      {"text<a href=\"unterminated", "T(text)"},
      {"text<a", "T(text)"},
      {"end</", "T(end)T(</)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.in), c.want) << c.in;
}

// `attr` selects the attribute rules: there "&copy=2" stays as written, because "=" follows a name
// without a semicolon, while in text "&ampx" decodes to "&x". Numeric references to zero, to a
// surrogate or beyond U+10FFFF give U+FFFD, and 128 and 150 give the euro sign and the en dash.
TEST(Tokenizer, CharacterReferences) {
  struct Case {
    std::string in;
    bool attr;
    std::string want;
  } cases[] = {
      {"a &amp; b &lt;&gt; &quot;", false, "a & b <> \""},
      {"&nbsp;&copy&eacute;", false, "\u00a0\u00a9\u00e9"},
      {"&#65;&#x42;&#X43&#0;&#x110000;&#xD800;&#128;&#150;", false, "ABC\ufffd\ufffd\ufffd\u20ac\u2013"},
      {"&#;&#x;&unknown; &", false, "&#;&#x;&unknown; &"},
      {"&notit; &notin;", false, "\u00acit; \u2209"},
      {"&ampx", false, "&x"},
      {"?a=1&copy=2&amp;b", true, "?a=1&copy=2&b"},
      {"&copy;x &copy", true, "\u00a9x \u00a9"},
      {"&CounterClockwiseContourIntegral;", false, "\u2233"},
      {"&#99999999999999999999;", false, "\ufffd"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeString(c.in, c.attr), c.want) << c.in;
  EXPECT_EQ(EscapeString("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
}

TEST(Tokenizer, RawBytesAllowExactCopyAndRewrite) {
  // Copy a document through, rewriting one tag: everything else stays byte
  // for byte what it was.
  std::string in = "<p CLASS=a>x &amp; y<IMG SRC=\"cid:1\" Alt='q'><!-- c --></p>";
  std::string out;
  Tokenizer z(in);
  for (TokenType t; (t = z.Next()) != TokenType::kEnd;) {
    if (t == TokenType::kStartTag && z.token().data == "img") {
      // token() is a const reference to state that the next call overwrites, so the edit is made
      // on a copy.
      Token copy = z.token();
      // Index 0 is src because attributes keep their source order. The quotes in the new value
      // show that RenderToken escapes it.
      copy.attrs[0].value = "https://x/\"q\"";
      copy.type = TokenType::kSelfClosingTag;
      out += RenderToken(copy);
    } else {
      out += z.Raw();
    }
  }
  EXPECT_EQ(out, "<p CLASS=a>x &amp; y<img src=\"https://x/&#34;q&#34;\" alt=\"q\"/><!-- c --></p>");
}

// Both attributes stay in the token; the lookup returns the earlier one, and ignores the case of
// the name asked for. The second kEnd checks that calling Next() past the end is harmless.
TEST(Tokenizer, FirstAttributeWins) {
  Tokenizer z("<a HREF=one href=two>");
  ASSERT_EQ(z.Next(), TokenType::kStartTag);
  ASSERT_NE(z.token().Attr("Href"), nullptr);
  EXPECT_EQ(z.token().Attr("href")->value, "one");
  EXPECT_EQ(z.token().Attr("src"), nullptr);
  EXPECT_EQ(z.Next(), TokenType::kEnd);
  EXPECT_EQ(z.Next(), TokenType::kEnd);
}

}  // namespace
}  // namespace kestiva::html
