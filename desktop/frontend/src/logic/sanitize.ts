// The compose editor's safe HTML. Whatever reaches the editor from outside
// (a paste, a dropped fragment, a stored draft) is rebuilt from tokens: only
// listed elements and attributes survive, every text and attribute value is
// escaped again on the way out, and the elements are balanced. Nothing of the
// input's own markup is copied through, so browser quirks in how the input
// would have been parsed cannot smuggle anything past the lists.
//
// The same tokenizer gives the plain-text form of an HTML body, which every
// outgoing message carries beside its HTML.

export type Token =
  | { kind: "text"; text: string }
  | { kind: "start"; name: string; attrs: [string, string][]; selfClosing: boolean }
  | { kind: "end"; name: string };

// Elements whose content is never text for the reader: dropped whole.
const dropWithContent = new Set([
  "script",
  "style",
  "template",
  "iframe",
  "frame",
  "frameset",
  "object",
  "embed",
  "applet",
  "noscript",
  "noembed",
  "noframes",
  "xmp",
  "plaintext",
  "textarea",
  "select",
  "title",
  "head",
  "svg",
  "math",
  "audio",
  "video",
  "canvas",
]);

// The raw-text elements: their content is not markup, up to the matching end.
const rawText = new Set(["script", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "textarea", "title", "plaintext"]);

const voidElements = new Set(["br", "hr", "img", "wbr", "input", "meta", "link", "base", "col", "area", "source", "param", "track", "embed"]);

// What the editor keeps, and of each element which attributes.
const allowed: Record<string, string[]> = {
  p: ["align"],
  // The composer marks the signature block so that a change of sender can
  // swap it.
  div: ["align", "data-signature"],
  span: [],
  br: [],
  hr: [],
  b: [],
  strong: [],
  i: [],
  em: [],
  u: [],
  s: [],
  strike: [],
  del: [],
  ins: [],
  sub: [],
  sup: [],
  small: [],
  code: [],
  pre: [],
  blockquote: ["type"],
  a: ["href", "title"],
  ul: [],
  ol: ["start", "type"],
  li: [],
  h1: [],
  h2: [],
  h3: [],
  h4: [],
  h5: [],
  h6: [],
  img: ["src", "alt", "width", "height", "title"],
  table: ["border", "cellpadding", "cellspacing", "width"],
  thead: [],
  tbody: [],
  tfoot: [],
  tr: [],
  td: ["colspan", "rowspan", "align", "valign", "width"],
  th: ["colspan", "rowspan", "align", "valign", "width"],
  caption: [],
};

// Deeper markup than this is flattened: its tags go, its text stays.
export const maxDepth = 64;

const named: Record<string, string> = {
  amp: "&",
  lt: "<",
  gt: ">",
  quot: '"',
  apos: "'",
  nbsp: "\u00a0",
  colon: ":",
  tab: "\t",
  newline: "\n",
  sol: "/",
  lpar: "(",
  rpar: ")",
  semi: ";",
  comma: ",",
  period: ".",
  excl: "!",
  num: "#",
  copy: "\u00a9",
  reg: "\u00ae",
  hellip: "\u2026",
  mdash: "\u2014",
  ndash: "\u2013",
  lsquo: "\u2018",
  rsquo: "\u2019",
  ldquo: "\u201c",
  rdquo: "\u201d",
  laquo: "\u00ab",
  raquo: "\u00bb",
  euro: "\u20ac",
  shy: "\u00ad",
  zwnj: "\u200c",
  zwj: "\u200d",
};

function codePoint(n: number): string {
  if (!Number.isFinite(n) || n <= 0 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return "\ufffd";
  return String.fromCodePoint(n);
}

// Character references as the browser reads them in text and attribute
// values (with or without the closing semicolon for numeric ones); unknown
// names stay as written.
export function decodeEntities(s: string): string {
  if (!s.includes("&")) return s;
  return s.replace(/&(#[xX][0-9a-fA-F]+|#[0-9]+|[a-zA-Z][a-zA-Z0-9]*);?/g, (whole, ref: string) => {
    if (ref[0] === "#") {
      const hex = ref[1] === "x" || ref[1] === "X";
      return codePoint(parseInt(ref.slice(hex ? 2 : 1), hex ? 16 : 10));
    }
    const v = named[ref.toLowerCase()];
    return v !== undefined && (whole.endsWith(";") || ref.length <= 4) ? v : whole;
  });
}

export function escapeText(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\u0000/g, "\ufffd");
}

export function escapeAttr(s: string): string {
  return escapeText(s).replace(/"/g, "&quot;");
}

const nameStart = /[A-Za-z]/;

function lower(s: string): string {
  return s.toLowerCase();
}

// A forgiving tokenizer after the HTML standard's shape: tags, comments and
// declarations are recognised, anything else is text. Attribute values are
// decoded; text is returned as written (decoded by the caller when it wants).
export function tokenize(html: string): Token[] {
  const out: Token[] = [];
  const n = html.length;
  let i = 0;
  let textStart = 0;
  const flushText = (end: number) => {
    if (end > textStart) out.push({ kind: "text", text: html.slice(textStart, end) });
  };
  while (i < n) {
    const lt = html.indexOf("<", i);
    if (lt < 0) break;
    const c = html[lt + 1];
    if (c === "!" || c === "?") {
      // Comment, doctype, CDATA or processing instruction: skipped whole.
      flushText(lt);
      let end: number;
      if (html.startsWith("<!--", lt)) {
        end = html.indexOf("-->", lt + 4);
        end = end < 0 ? n : end + 3;
      } else {
        end = html.indexOf(">", lt + 2);
        end = end < 0 ? n : end + 1;
      }
      i = textStart = end;
      continue;
    }
    const closing = c === "/";
    const nameAt = closing ? lt + 2 : lt + 1;
    if (nameAt >= n || !nameStart.test(html[nameAt])) {
      if (closing && html[nameAt] === ">") {
        // "</>" is dropped by browsers.
        flushText(lt);
        i = textStart = nameAt + 1;
        continue;
      }
      i = lt + 1;
      continue;
    }
    flushText(lt);
    let j = nameAt;
    while (j < n && !/[\s/>]/.test(html[j])) j++;
    const name = lower(html.slice(nameAt, j));
    const attrs: [string, string][] = [];
    let selfClosing = false;
    // Attributes up to the closing ">" (quoted values may hold ">").
    for (;;) {
      while (j < n && /[\s/]/.test(html[j])) {
        if (html[j] === "/" && html[j + 1] === ">") selfClosing = true;
        j++;
      }
      if (j >= n || html[j] === ">") break;
      const a0 = j;
      while (j < n && !/[\s/>=]/.test(html[j])) j++;
      if (j === a0) j++; // a stray "=" as a name of its own
      const aname = lower(html.slice(a0, j));
      let k = j;
      while (k < n && /\s/.test(html[k])) k++;
      let value = "";
      if (html[k] === "=") {
        k++;
        while (k < n && /\s/.test(html[k])) k++;
        const q = html[k];
        if (q === '"' || q === "'") {
          const close = html.indexOf(q, k + 1);
          const end = close < 0 ? n : close;
          value = html.slice(k + 1, end);
          k = close < 0 ? n : close + 1;
        } else {
          const v0 = k;
          while (k < n && !/[\s>]/.test(html[k])) k++;
          value = html.slice(v0, k);
        }
        j = k;
      }
      if (!attrs.some(([x]) => x === aname)) attrs.push([aname, decodeEntities(value)]);
    }
    i = textStart = j < n ? j + 1 : n;
    if (closing) {
      out.push({ kind: "end", name });
      continue;
    }
    out.push({ kind: "start", name, attrs, selfClosing });
    if (rawText.has(name)) {
      // Everything up to the matching end tag is the element's content.
      const re = new RegExp(`</${name}[\\s/>]`, "i");
      const rest = html.slice(i);
      const m = name === "plaintext" ? null : re.exec(rest);
      const contentEnd = m ? i + m.index : n;
      if (contentEnd > i) out.push({ kind: "text", text: html.slice(i, contentEnd) });
      if (m) {
        const gt = html.indexOf(">", contentEnd);
        i = textStart = gt < 0 ? n : gt + 1;
        out.push({ kind: "end", name });
      } else {
        i = textStart = n;
      }
    }
  }
  flushText(n);
  return out;
}

const imageDataURL = /^data:image\/(png|jpe?g|gif|webp|bmp);base64,[a-z0-9+/=\s]*$/i;

// The link and picture sources the editor keeps. Control characters and
// blanks inside a scheme are what browsers ignore, so they are removed before
// the scheme is judged.
export function safeURL(value: string, forImage: boolean): string | null {
  const v = value.replace(/^[\u0000-\u0020\u007f-\u009f]+|[\u0000-\u0020\u007f-\u009f]+$/g, "");
  const squeezed = v.replace(/[\u0000-\u0020\u007f-\u009f]/g, "").toLowerCase();
  if (forImage) {
    if (squeezed.startsWith("cid:")) return v;
    if (squeezed.startsWith("data:")) return imageDataURL.test(v) ? v : null;
    return /^https?:\/\//.test(squeezed) ? v : null;
  }
  if (/^(https?:\/\/|mailto:|tel:)/.test(squeezed)) return v;
  if (squeezed.startsWith("#")) return v;
  return null;
}

// Declarations that are kept in a style attribute: a few text properties
// with plain values. Anything that can fetch, run or hide (url(), expression,
// escapes, comments, positioning) makes the declaration go.
const styleProps = new Set(["color", "background-color", "font-weight", "font-style", "text-decoration", "text-align"]);
const styleValue = /^[#a-z0-9 ,.%()-]+$/i;

export function safeStyle(style: string): string {
  const kept: string[] = [];
  for (const decl of style.split(";")) {
    const colon = decl.indexOf(":");
    if (colon < 0) continue;
    const prop = decl.slice(0, colon).trim().toLowerCase();
    const value = decl.slice(colon + 1).trim();
    if (!styleProps.has(prop) || !value || !styleValue.test(value)) continue;
    if (/url\s*\(|expression|behaviou?r|binding|var\s*\(|attr\s*\(/i.test(value)) continue;
    kept.push(`${prop}: ${value}`);
  }
  return kept.join("; ");
}

function safeAttrs(name: string, attrs: [string, string][]): [string, string][] {
  const list = allowed[name] ?? [];
  const out: [string, string][] = [];
  for (const [k, v] of attrs) {
    if (k === "style") {
      const s = safeStyle(v);
      if (s) out.push([k, s]);
      continue;
    }
    if (!list.includes(k)) continue;
    if (k === "href" || k === "src") {
      const u = safeURL(v, k === "src");
      if (u !== null) out.push([k, u]);
      continue;
    }
    if (["width", "height", "colspan", "rowspan", "start", "border", "cellpadding", "cellspacing"].includes(k)) {
      if (/^\d{1,5}%?$/.test(v.trim())) out.push([k, v.trim()]);
      continue;
    }
    out.push([k, v]);
  }
  if (name === "a" && out.some(([k]) => k === "href")) {
    // A link in mail opens outside; it must not reach back into the opener.
    out.push(["rel", "noopener noreferrer"]);
  }
  return out;
}

// Text as the editor may hold it: character references of the input are
// kept as references when they are well formed; every other "&", "<" and ">"
// is escaped.
function safeText(text: string): string {
  return text
    .replace(/&(?!(#[xX][0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z][a-zA-Z0-9]{1,31});)/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/\u0000/g, "\ufffd");
}

// The tokens a reader would see: elements of the drop list go with their
// content (a document's head ends at its body even when never closed).
function* shownTokens(html: string): Generator<Token> {
  let dropping: string | null = null;
  let depth = 0;
  for (const t of tokenize(html)) {
    if (dropping !== null) {
      if (dropping === "head" && t.kind === "start" && t.name === "body") dropping = null;
      else {
        if (t.kind === "start" && t.name === dropping && !t.selfClosing) depth++;
        if (t.kind === "end" && t.name === dropping && --depth === 0) dropping = null;
        continue;
      }
    }
    if (t.kind === "start" && dropWithContent.has(t.name)) {
      // "<script/>" still opens a script: its content follows.
      if (!voidElements.has(t.name) && (!t.selfClosing || rawText.has(t.name))) {
        dropping = t.name;
        depth = 1;
      }
      continue;
    }
    yield t;
  }
}

// Cleans a fragment for the editor: listed elements with listed attributes,
// balanced, at most maxDepth deep; everything else is unwrapped (its text
// kept) or, for scripts, styles, frames and embedded documents, dropped with
// its content.
export function sanitizeHTML(html: string): string {
  const out: string[] = [];
  const open: string[] = [];
  for (const t of shownTokens(html)) {
    if (t.kind === "text") {
      out.push(safeText(t.text));
      continue;
    }
    if (t.kind === "start") {
      if (!(t.name in allowed)) continue;
      if (voidElements.has(t.name)) {
        if (t.name === "img" && !safeAttrs(t.name, t.attrs).some(([k]) => k === "src")) continue;
        out.push(`<${t.name}${attrText(safeAttrs(t.name, t.attrs))}>`);
        continue;
      }
      if (open.length >= maxDepth) continue;
      // A link inside a link would be split by any parser; the inner one goes.
      if (t.name === "a" && open.includes("a")) continue;
      out.push(`<${t.name}${attrText(safeAttrs(t.name, t.attrs))}>`);
      open.push(t.name);
      continue;
    }
    // End tag: closes the nearest open element of its name and everything
    // opened inside it; a stray end tag is dropped.
    const at = open.lastIndexOf(t.name);
    if (at < 0) continue;
    while (open.length > at) out.push(`</${open.pop()}>`);
  }
  while (open.length) out.push(`</${open.pop()}>`);
  return out.join("");
}

function attrText(attrs: [string, string][]): string {
  return attrs.map(([k, v]) => ` ${k}="${escapeAttr(v)}"`).join("");
}

const blockElements = new Set([
  "p",
  "div",
  "blockquote",
  "pre",
  "ul",
  "ol",
  "li",
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
  "table",
  "tr",
  "hr",
]);

// The plain-text form of an HTML body: blocks on their own lines, list items
// with a dash, quotes with "> ", links as their text. Scripts and styles
// contribute nothing.
export function htmlToText(html: string): string {
  const lines: string[] = [];
  let line = "";
  let quote = 0;
  let pre = 0;
  const ol: number[] = [];
  const prefix = () => "> ".repeat(quote);
  const endLine = () => {
    lines.push(prefix() + line.replace(/[ \t]+$/, ""));
    line = "";
  };
  const breakBlock = () => {
    if (line.trim() !== "") endLine();
    else line = "";
  };
  for (const t of shownTokens(html)) {
    if (t.kind === "text") {
      const text = decodeEntities(t.text).replace(/\u00a0/g, " ");
      if (pre) {
        const parts = text.split("\n");
        parts.forEach((p, k) => {
          if (k > 0) endLine();
          line += p;
        });
      } else {
        const squeezed = text.replace(/\s+/g, " ");
        line += line === "" || line.endsWith(" ") ? squeezed.replace(/^ /, "") : squeezed;
      }
      continue;
    }
    const name = t.name;
    if (t.kind === "start") {
      if (name === "br") {
        endLine();
        continue;
      }
      if (name === "img") {
        const alt = t.attrs.find(([k]) => k === "alt")?.[1];
        if (alt) line += alt;
        continue;
      }
      if (blockElements.has(name)) breakBlock();
      if (name === "hr") lines.push(prefix() + "----");
      if (name === "blockquote") quote++;
      if (name === "pre") pre++;
      if (name === "ol") ol.push(Number(t.attrs.find(([k]) => k === "start")?.[1]) || 1);
      if (name === "ul") ol.push(0);
      if (name === "li") {
        const k = ol.length - 1;
        if (k >= 0 && ol[k] > 0) line += `${ol[k]++}. `;
        else line += "- ";
      }
      if (name === "td" || name === "th") {
        if (line.trim() !== "") line += "\t";
      }
      continue;
    }
    if (blockElements.has(name)) breakBlock();
    if (name === "blockquote" && quote > 0) quote--;
    if (name === "pre" && pre > 0) pre--;
    if ((name === "ol" || name === "ul") && ol.length) ol.pop();
  }
  if (line.trim() !== "") endLine();
  // Blank runs collapse to one blank line; no blank lines at either end.
  const out: string[] = [];
  for (const l of lines) {
    const blank = l.replace(/^(> )+/, "").trim() === "";
    if (blank && (out.length === 0 || out[out.length - 1].replace(/^(> )+/, "").trim() === "")) continue;
    out.push(blank ? l.trimEnd() : l);
  }
  while (out.length && out[out.length - 1].replace(/^(> )+/, "").trim() === "") out.pop();
  return out.join("\n");
}

// Plain text as HTML for the editor: escaped, line breaks kept.
export function textToHTML(text: string): string {
  return escapeText(text).replace(/\r\n?/g, "\n").replace(/\n/g, "<br>");
}
