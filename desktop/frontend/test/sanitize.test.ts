import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { htmlToText, maxDepth, sanitizeHTML, textToHTML } from "../src/logic/sanitize";

// What must never survive into the editor, whatever the input.
const forbidden = [
  /<script/i,
  /<style/i,
  /<iframe/i,
  /<object/i,
  /<embed/i,
  /<svg/i,
  /<math/i,
  /<form/i,
  /<meta/i,
  /<link/i,
  /<base/i,
  /<textarea/i,
  /\son[a-z]+\s*=/i,
  /javascript:/i,
  /vbscript:/i,
  /data:text/i,
  /expression\s*\(/i,
  /url\s*\(/i,
  /srcdoc/i,
  /formaction/i,
];

function assertSafe(out: string, input: string): void {
  for (const re of forbidden) assert.doesNotMatch(out, re, `input ${JSON.stringify(input)} gave ${out}`);
}

describe("sanitizeHTML on hostile input", () => {
  const cases: { what: string; input: string; want?: string }[] = [
    { what: "script element with its content", input: "a<script>alert(1)</script>b", want: "ab" },
    { what: "self-closed script still opens", input: "a<script/>alert(1)</script>b", want: "ab" },
    { what: "script end tag with odd case and blanks", input: "<ScRiPt >x</sCrIpT >ok", want: "ok" },
    { what: "unclosed script eats the rest", input: "ok<script>alert(1)", want: "ok" },
    { what: "style element", input: "<style>body{background:url(javascript:x)}</style>t", want: "t" },
    { what: "event handler attributes", input: '<b onclick="x()" onmouseover=y>t</b>', want: "<b>t</b>" },
    { what: "handler after a slash", input: "<img/src=cid:a/onerror=alert(1)>", want: '<img src="cid:a/onerror=alert(1)">' },
    { what: "javascript link", input: '<a href="javascript:alert(1)">x</a>', want: "<a>x</a>" },
    { what: "javascript link with entity-encoded colon", input: '<a href="javascript&#58;alert(1)">x</a>', want: "<a>x</a>" },
    { what: "javascript link with hex entities", input: '<a href="&#x6A;avascript:alert(1)">x</a>', want: "<a>x</a>" },
    { what: "javascript link with tab inside the scheme", input: '<a href="java\tscript:alert(1)">x</a>', want: "<a>x</a>" },
    { what: "javascript link with leading blanks and controls", input: '<a href=" \u0001javascript:alert(1)">x</a>', want: "<a>x</a>" },
    { what: "vbscript and data links", input: '<a href="vbscript:x">a</a><a href="data:text/html,<script>">b</a>', want: "<a>a</a><a>b</a>" },
    { what: "svg image source", input: '<img src="data:image/svg+xml;base64,PHN2Zz4=">', want: "" },
    { what: "svg element with script inside", input: "<svg><script>alert(1)</script><text>t</text></svg>after", want: "after" },
    { what: "math element", input: "<math><mi xlink:href=javascript:x>t</mi></math>ok", want: "ok" },
    { what: "iframe with srcdoc", input: '<iframe srcdoc="<script>alert(1)</script>"></iframe>ok', want: "ok" },
    { what: "object and embed", input: '<object data="x.swf"><embed src="x.swf"></object>ok', want: "ok" },
    { what: "style attribute with expression", input: '<span style="width: expression(alert(1))">t</span>', want: "<span>t</span>" },
    { what: "style attribute with url", input: '<p style="background-color: red; background: url(javascript:x)">t</p>', want: '<p style="background-color: red">t</p>' },
    { what: "style attribute with escapes", input: '<p style="color: re\\64; x:\\65xpression(1)">t</p>', want: "<p>t</p>" },
    { what: "style attribute with a comment trick", input: '<p style="color: red/**/;behavior:url(x.htc)">t</p>', want: "<p>t</p>" },
    { what: "style attribute hiding with position", input: '<div style="position:fixed;top:0">t</div>', want: "<div>t</div>" },
    { what: "comment hiding markup", input: "a<!-- <script>alert(1)</script> -->b", want: "ab" },
    { what: "conditional comment", input: "<!--[if IE]><script>x</script><![endif]-->ok", want: "ok" },
    { what: "CDATA and processing instructions", input: "<![CDATA[<script>x</script>]]>ok<?php x ?>", want: "x]]&gt;ok" },
    { what: "quotes inside an attribute value", input: '<a title="x"><b onclick=1">y</a>', want: '<a title="x"><b>y</b></a>' },
    { what: "attribute value with a closing bracket", input: '<a title="a>b" href="https://x.org/">t</a>', want: '<a title="a&gt;b" href="https://x.org/" rel="noopener noreferrer">t</a>' },
    { what: "form controls", input: '<form action="x"><input name="a" value="b"><button formaction="javascript:x">go</button></form>', want: "go" },
    { what: "meta refresh and base", input: '<meta http-equiv="refresh" content="0;url=javascript:x"><base href="javascript:x">ok', want: "ok" },
    { what: "a whole document", input: "<html><head><title>T</title><style>p{}</style></head><body><p>Hi</p></body></html>", want: "<p>Hi</p>" },
    { what: "head that is never closed", input: "<html><head><meta charset=utf-8><body><p>Hi</p>", want: "<p>Hi</p>" },
    { what: "text that looks like tags", input: "1 < 2 and 3 > 2 &nbsp; &bogus &lt;b&gt;", want: "1 &lt; 2 and 3 &gt; 2 &nbsp; &amp;bogus &lt;b&gt;" },
    { what: "NUL in text", input: "a\u0000b", want: "a\ufffdb" },
    { what: "unbalanced markup", input: "<b><i>x</b>y</i></u>", want: "<b><i>x</i></b>y" },
    { what: "nested links", input: '<a href="https://a.org/">1<a href="https://b.org/">2</a>3</a>', want: '<a href="https://a.org/" rel="noopener noreferrer">12</a>3' },
    { what: "data attributes but the signature mark", input: '<div data-signature="1" data-x="y">s</div><p data-signature="1">p</p>', want: '<div data-signature="1">s</div><p>p</p>' },
    { what: "unknown elements are unwrapped", input: "<font color=red><marquee>t</marquee></font>", want: "t" },
    { what: "a tag name that is no tag", input: "<3 <> </> <-", want: "&lt;3 &lt;&gt;  &lt;-" },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const out = sanitizeHTML(c.input);
      assertSafe(out, c.input);
      if (c.want !== undefined) assert.equal(out, c.want);
      // Cleaning again changes nothing: what the editor holds is stable.
      assert.equal(sanitizeHTML(out), out);
    });
  }

  it("keeps what the editor makes", () => {
    const html =
      '<p>Hello <b>bold</b> <i>it</i> <u>u</u></p><ul><li>one</li><li>two</li></ul><ol start="3"><li>x</li></ol>' +
      '<blockquote type="cite">quoted</blockquote><p><a href="mailto:a@b.org">mail</a> <a href="https://x.org/?a=1&amp;b=2">web</a></p>' +
      '<img src="data:image/png;base64,iVBORw0KGgo=" alt="pic"><img src="cid:ks-img-1@kestiva">';
    assert.equal(
      sanitizeHTML(html),
      '<p>Hello <b>bold</b> <i>it</i> <u>u</u></p><ul><li>one</li><li>two</li></ul><ol start="3"><li>x</li></ol>' +
        '<blockquote type="cite">quoted</blockquote><p><a href="mailto:a@b.org" rel="noopener noreferrer">mail</a> ' +
        '<a href="https://x.org/?a=1&amp;b=2" rel="noopener noreferrer">web</a></p>' +
        '<img src="data:image/png;base64,iVBORw0KGgo=" alt="pic"><img src="cid:ks-img-1@kestiva">',
    );
  });

  it("flattens markup nested deeper than the limit and stays balanced", () => {
    const depth = maxDepth * 20;
    const input = "<div>".repeat(depth) + "deep" + "</div>".repeat(depth);
    const out = sanitizeHTML(input);
    assert.equal((out.match(/<div>/g) ?? []).length, maxDepth);
    assert.equal((out.match(/<\/div>/g) ?? []).length, maxDepth);
    assert.ok(out.includes("deep"));
  });

  it("survives huge and truncated input", () => {
    const big = "<p>" + "x".repeat(2_000_000) + "</p>";
    assert.equal(sanitizeHTML(big).length, big.length);
    for (const cut of ['<a href="java', "<img src=x onerror", "<!-- open", '<p title="', "<"]) {
      assertSafe(sanitizeHTML(cut), cut);
    }
  });
});

describe("htmlToText", () => {
  const cases: { what: string; html: string; want: string }[] = [
    { what: "paragraphs and breaks", html: "<p>Hello</p><p>two<br>lines</p>", want: "Hello\ntwo\nlines" },
    { what: "entities and spaces", html: "a&amp;b&nbsp;c   d &lt;e&gt;", want: "a&b c d <e>" },
    { what: "lists", html: "<ul><li>one</li><li>two</li></ul><ol><li>x</li><li>y</li></ol>", want: "- one\n- two\n1. x\n2. y" },
    { what: "quotes", html: "<p>me</p><blockquote><p>you</p><blockquote>them</blockquote></blockquote>", want: "me\n> you\n> > them" },
    { what: "scripts and styles say nothing", html: "<style>p{}</style><script>x</script>ok", want: "ok" },
    { what: "preformatted text keeps its lines", html: "<pre>a\n  b</pre>", want: "a\n  b" },
    { what: "blank runs collapse to one blank line", html: "<p>a</p><p></p><div><br></div><div><br></div><div>b</div>", want: "a\n\nb" },
    { what: "pictures by their alt text", html: 'see <img src="cid:x" alt="chart">', want: "see chart" },
  ];
  for (const c of cases) it(c.what, () => assert.equal(htmlToText(c.html), c.want));

  it("round-trips plain text through the editor's form", () => {
    const text = "Dear <Ann> & co,\nline two";
    assert.equal(textToHTML(text), "Dear &lt;Ann&gt; &amp; co,<br>line two");
    assert.equal(htmlToText(textToHTML(text)), text);
  });
});
