// The mail frame's document as the phone builds it, shown in a frame as the
// reader shows it, in Chromium: a link keeps its address only when the
// scheme it parses to is safe to follow, however it is written, markup
// read without script cannot hide the rest of a body, and a mail drawn in
// boxes fixed to the window shows every line.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { frameHolds, glanceOf, pairedPhone } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

test("links by the scheme they parse to, SVG's xlink:href too; a <noscript> keeps its content and hides nothing after it", { skip }, async () => {
  const cases = [
    {
      name: "script schemes split by entities, line feeds, blanks and case",
      html: `<p>one</p><a href="java&#9;script:alert(1)">t</a><a href="&#10;javascript:alert(2)">n</a>
        <a href=" JaVaScRiPt:alert(3)">c</a><a href="vbscript:msgbox">v</a><a href="data:text/html,&lt;b&gt;x">d</a>`,
      links: [],
      text: "onetn cvd",
    },
    {
      name: "SVG links",
      html: `<svg><a xlink:href="javas&#10;cript:alert(1)"><text>s1</text></a><a href="javascript:alert(2)"><text>s2</text></a></svg>`,
      links: [],
      text: "s1s2",
    },
    {
      name: "ordinary links stay",
      html: `<a href="https://example.org/a">web</a> <a href="mailto:ann@x.example">mail</a> <a href="#top">top</a>`,
      links: ["https://example.org/a", "mailto:ann@x.example", "#top"],
      text: "web mail top",
    },
    {
      name: "a </noscript> inside an attribute",
      html: `<noscript><p title="</noscript><img src=x onerror=alert(1)>"></p></noscript><p>rest of the body</p>`,
      links: [],
      text: "rest of the body",
    },
    {
      name: "what a <noscript> holds is shown, as without script it is meant to be",
      html: `<noscript><b>for readers without script</b><script>alert(1)</script></noscript> <p>after</p>`,
      links: [],
      text: "for readers without script after",
    },
  ];
  const phone = await pairedPhone({ link: false, waitFor: null });
  cleanup.push(phone.close);
  await phone.page.waitForFunction(() => document.readyState === "complete");
  const got = await phone.page.evaluate(async (htmls) => {
    const { buildMailDocument } = await import("./render.js?v=200");
    const out = [];
    for (const html of htmls) {
      const built = buildMailDocument(html, { origin: location.origin });
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-same-origin allow-popups allow-popups-to-escape-sandbox");
      const loaded = new Promise((r) => (frame.onload = r));
      frame.srcdoc = built.html;
      document.body.appendChild(frame);
      await loaded;
      const d = frame.contentDocument;
      out.push({
        links: [...d.querySelectorAll("*")].flatMap((e) => [...e.attributes].filter((a) => a.localName === "href").map((a) => a.value)),
        text: d.body.textContent.replace(/\s+/g, " ").trim(),
        images: d.querySelectorAll("img").length,
        scripts: d.querySelectorAll("script").length,
      });
      frame.remove();
    }
    return out;
  }, cases.map((c) => c.html));
  cases.forEach((c, i) => {
    assert.deepEqual(got[i], { links: c.links, text: c.text, images: 0, scripts: 0 }, c.name);
  });
});

// Markup whose serialisation parses back into something else (a <style>
// that is MathML where it was read and HTML where the frame reads it):
// what the frame really parses holds no handler and no script link.
test("markup that changes when parsed again brings no handler and no script link into the frame", { skip }, async () => {
  const cases = [
    {
      name: "an image with a handler out of a <style> fostered from a table",
      html: `<p>before</p><math><mtext><table><mglyph><style><img src=x onerror=alert(1)>`,
    },
    {
      name: "a javascript: link the same way",
      html: `<math><mtext><table><mglyph><style><a href="javascript:alert(2)">go</a>`,
    },
    {
      name: "nested, so that one more reading brings the next",
      html: `<math><mtext><table><mglyph><style><math><mtext><table><mglyph><style><img src=x onerror=alert(1)><a href=javascript:alert(2)>x</a>`,
    },
    {
      name: "a comment that swallows the rest",
      html: `<math><mtext><table><mglyph><style><!--</style><img title="--&gt;&lt;/mglyph&gt;&lt;img&Tab;src=1&Tab;onerror=alert(1)&gt;">`,
    },
    {
      name: "in a quote the reader folds",
      html: `<p>reply</p><blockquote type="cite"><math><mtext><table><mglyph><style><img src=x onerror=alert(1)><a href="javascript:alert(2)">x</a></blockquote>`,
    },
  ];
  const phone = await pairedPhone({ link: false, waitFor: null });
  cleanup.push(phone.close);
  await phone.page.waitForFunction(() => document.readyState === "complete");
  const got = await phone.page.evaluate(async (htmls) => {
    const { buildMailDocument } = await import("./render.js?v=200");
    const out = [];
    for (const html of htmls) {
      const built = buildMailDocument(html, { origin: location.origin });
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-same-origin allow-popups allow-popups-to-escape-sandbox");
      const loaded = new Promise((r) => (frame.onload = r));
      frame.srcdoc = built.html;
      document.body.appendChild(frame);
      await loaded;
      const d = frame.contentDocument;
      const all = [...d.querySelectorAll("*")];
      out.push({
        handlers: all.flatMap((e) => [...e.attributes].filter((a) => a.name.toLowerCase().startsWith("on")).map((a) => `${e.localName} ${a.name}`)),
        scriptLinks: all.flatMap((e) =>
          [...e.attributes].filter((a) => ["href", "src", "action"].includes(a.localName) && /^\s*(javascript|vbscript):/i.test(a.value.replace(/[\t\n\r]/g, ""))).map((a) => a.value),
        ),
        scripts: d.querySelectorAll("script").length,
      });
      frame.remove();
    }
    return out;
  }, cases.map((c) => c.html));
  cases.forEach((c, i) => {
    assert.deepEqual(got[i], { handlers: [], scriptLinks: [], scripts: 0 }, c.name);
  });
});

// Boxes fixed to the frame's window (by the mail's style sheet or their own
// attributes, or stuck to it) take no room in the document the reader
// sizes the frame to: the reader still shows every line, one under the
// other.
test("a mail drawn in fixed boxes shows all of its lines in the reader", { skip }, async () => {
  const html =
    "<style>div, p { position: fixed; top: 0; left: 0 }</style><div>" +
    "<p>First words of the notice.</p>" +
    '<p style="position:fixed !important; bottom:0">Second words, pinned to the foot.</p>' +
    '<p style="position: -webkit-sticky; top:0">Third words, stuck to the top.</p>' +
    '<p style="POSITION: Fixed">Last words of the notice.</p></div>';
  const row = { id: "f1", sender: "Ann", subject: "Fixed boxes", snippet: "First", ts: 1, read: true, cloud: true, account: "me@x.example", messageId: "<f1@x.example>" };
  const phone = await pairedPhone({
    glance: () => glanceOf([row]),
    route: (c) => (c.path === "/mail/body" ? { status: 200, body: { bodyHtml: html, bodyPlain: "", messageId: row.messageId } } : null),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page } = phone;
  await page.locator('.row[data-id="f1"] .subject').click();
  await frameHolds(page, "iframe.mail", (doc) => doc.querySelectorAll("p").length === 4);
  await page.waitForFunction(() => getComputedStyle(document.querySelector("iframe.mail")).visibility === "visible");
  const got = await page.evaluate(() => {
    const f = document.querySelector("iframe.mail");
    const rects = [...f.contentDocument.querySelectorAll("p")].map((p) => p.getBoundingClientRect());
    return { frame: f.offsetHeight, tops: rects.map((r) => Math.floor(r.top)), bottoms: rects.map((r) => Math.ceil(r.bottom)) };
  });
  got.tops.forEach((top, i) => {
    assert.ok(top >= 0, `line ${i} starts above the frame: ${JSON.stringify(got)}`);
    assert.ok(got.bottoms[i] <= got.frame, `line ${i} is cut off: ${JSON.stringify(got)}`);
    if (i > 0) assert.ok(top >= got.bottoms[i - 1] - 1, `lines ${i - 1} and ${i} overlap: ${JSON.stringify(got)}`);
  });
});
