// How a message's HTML is put into the reader's frame: on a light canvas of
// its own (mail is written for white paper; shown on the dark theme's
// background its default black text is unreadable) unless the message says
// it was made for a dark scheme as well, and sized to its content by the
// page, so the reader has one scrollbar. Remote images are blocked by the
// window's policy; the reader names them and may show them once, after the
// back end fetched them, as data URLs put in their place.

// A message that declares a colour scheme with "dark" in it (the meta tag
// or the CSS property) styles itself for dark backgrounds.
export function declaresDarkScheme(html: string): boolean {
  // "prefers-color-scheme: dark" in a media query is no declaration.
  return /(?:^|[^-\w])(?:color-scheme|supported-color-schemes)\s*["']?\s*(?::|content\s*=)\s*["']?[^"';>}]*\bdark\b/i.test(html);
}

const remoteAttr = /\b(?:src|background|poster)\s*=\s*(["']?)\s*((?:https?:)?\/\/[^"'\s>]+)\1/gi;
const srcsetAttr = /\bsrcset\s*=\s*(["'])([^"']*)\1/gi;
const cssURL = /url\(\s*(["']?)\s*((?:https?:)?\/\/[^"')\s]+)\s*\1\s*\)/gi;

function unescapeAttr(s: string): string {
  return s.replace(/&amp;/gi, "&").replace(/&#38;/g, "&").replace(/&quot;/gi, '"').replace(/&#39;/g, "'");
}

// The remote images the HTML would load, in order of first appearance,
// each once (attribute text unescaped, so the back end can fetch it).
export function remoteImageURLs(html: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  const add = (raw: string) => {
    const url = unescapeAttr(raw.trim());
    if (!/^(?:https?:)?\/\//i.test(url) || seen.has(url)) return;
    seen.add(url);
    out.push(url);
  };
  for (const m of html.matchAll(remoteAttr)) add(m[2]);
  for (const m of html.matchAll(srcsetAttr)) {
    for (const candidate of m[2].split(",")) add(candidate.trim().split(/\s+/)[0] ?? "");
  }
  for (const m of html.matchAll(cssURL)) add(m[2]);
  return out;
}

// Puts the fetched images in place of their remote addresses: every
// occurrence of an address (as written, or with "&" escaped) becomes its
// data URL; addresses without one are left as they are.
export function withImages(html: string, images: Record<string, string>): string {
  let out = html;
  for (const [url, data] of Object.entries(images)) {
    if (!url || !/^data:image\//i.test(data)) continue;
    const forms = new Set([url, url.replace(/&/g, "&amp;")]);
    for (const f of forms) out = out.split(f).join(data);
  }
  return out;
}

// The document the frame shows. The canvas rule comes first so that the
// message's own styles still win; the root never scrolls up and down,
// because the page gives the frame the height of its content. Sideways it
// always can, with a scrollbar that stays in view: a table wider than the
// pane is read by scrolling the frame, whatever the message's own styles
// say about overflow (many hide it on the body, cutting such a table off).
const sideways =
  "html{overflow-x:auto!important;overflow-y:hidden!important}body{overflow:visible!important}" +
  "::-webkit-scrollbar{height:10px}::-webkit-scrollbar-thumb{background:rgba(128,128,128,.55);border-radius:5px}" +
  "::-webkit-scrollbar-track{background:rgba(128,128,128,.12)}";

// Boxes fixed to the frame's window (or stuck to it as it scrolls) take no
// room in the document: a message drawn in them measures as next to
// nothing, and its frame, sized to the document, shows a sliver of it. In a
// frame as tall as its content they would only pile up at its top. Each is
// laid out where it stands in the message instead, whatever rule or
// attribute made it so. How many were.
export function releaseFixedBoxes(doc: Document): number {
  const win = doc.defaultView;
  if (!win) return 0;
  let n = 0;
  for (const el of Array.from(doc.querySelectorAll("body, body *"))) {
    const position = win.getComputedStyle(el).position;
    if (position !== "fixed" && position !== "sticky" && position !== "-webkit-sticky") continue;
    (el as HTMLElement).style?.setProperty("position", "static", "important");
    n++;
  }
  return n;
}

export function frameHTML(html: string, darkTheme: boolean): string {
  const own = declaresDarkScheme(html);
  const canvas = own
    ? `:root{color-scheme:${darkTheme ? "dark" : "light"}}`
    : ":root{color-scheme:light;background:#ffffff;color:#1d1f23}";
  return `<style>${canvas}${sideways}body{margin:8px;overflow-wrap:break-word}</style>${html}`;
}
