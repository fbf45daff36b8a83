// Pictures a message carries inside itself (multipart/related): its HTML
// names them by content id ("cid:" addresses), which no frame can load. The
// back end finds the part among the message's own attachments and answers
// it as a data URL; the page puts that in place of the address. Nothing here
// fetches from a network, and only picture types are ever put into the HTML.

// At most this many distinct parts are asked for per message: a message
// naming thousands of content ids costs the server one look-up each.
export const maxInlineImages = 64;

// A "cid:" address in a picture's source, a cell's background or a style's
// url(). The value is taken as written (character references and percent
// escapes are undone by contentIdOf).
const cidAttr = /\b(src|background)\s*=\s*(["']?)\s*(cid:[^"'\s>]*)\s*\2/gi;
const cidCSS = /url\(\s*(["']?)\s*(cid:[^"')\s]*)\s*\1\s*\)/gi;

function unescapeAttr(s: string): string {
  return s
    .replace(/&#(\d{1,7});?/g, (_, n: string) => safeChar(parseInt(n, 10)))
    .replace(/&#x([0-9a-f]{1,6});?/gi, (_, n: string) => safeChar(parseInt(n, 16)))
    .replace(/&lt;/gi, "<")
    .replace(/&gt;/gi, ">")
    .replace(/&quot;/gi, '"')
    .replace(/&apos;/gi, "'")
    .replace(/&amp;/gi, "&");
}

function safeChar(n: number): string {
  return Number.isFinite(n) && n > 0 && n <= 0x10ffff && (n < 0xd800 || n > 0xdfff) ? String.fromCodePoint(n) : "\ufffd";
}

// The content id an address names: the scheme (in any letter case, as URL
// schemes are) and angle brackets go, percent escapes are undone (a "cid:"
// URL is percent-encoded, the header it names is not). Empty when nothing
// usable is left.
export function contentIdOf(address: string): string {
  let v = unescapeAttr(address).trim();
  if (!/^cid:/i.test(v)) return "";
  v = v.slice(4);
  try {
    v = decodeURIComponent(v);
  } catch {
    // A stray "%" is taken as written.
  }
  v = v.replace(/^[<>\s]+|[<>\s]+$/g, "");
  // Control characters never belong to a header value.
  if (/[\u0000-\u001f\u007f]/.test(v) || v.length > 998) return "";
  return v;
}

// The distinct content ids the HTML shows, in order of first appearance,
// compared without regard to letter case as the back end compares them; at
// most maxInlineImages.
export function inlineContentIds(html: string): string[] {
  if (!/cid:/i.test(html)) return [];
  const seen = new Set<string>();
  const out: string[] = [];
  const add = (raw: string) => {
    const id = contentIdOf(raw);
    const key = id.toLowerCase();
    if (!id || seen.has(key) || out.length >= maxInlineImages) return;
    seen.add(key);
    out.push(id);
  };
  for (const m of html.matchAll(cidAttr)) add(m[3]);
  for (const m of html.matchAll(cidCSS)) add(m[2]);
  return out;
}

// The order the pictures are asked for: those the message's stored part
// list names first (found without asking the server), then the others,
// each of which costs the back end a fresh look at the message's parts.
export function askOrder(ids: string[], listed: readonly (string | undefined)[]): string[] {
  const known = new Set(listed.filter((c): c is string => !!c).map((c) => c.replace(/^<|>$/g, "").toLowerCase()));
  return [...ids.filter((id) => known.has(id.toLowerCase())), ...ids.filter((id) => !known.has(id.toLowerCase()))];
}

// After this many addresses that name no part of the message, the rest are
// not asked for: each one sent the back end to the server again.
export const maxMissingParts = 2;

const pictureDataURL = /^data:(image\/(?:png|jpeg|jpg|gif|webp|bmp))(?:;[^,;]*)*;base64,([a-z0-9+/]*={0,2})$/i;

// The data URL the back end answered, when it is a picture: the type's
// parameters go (a part's type may name its file), anything else that is not
// a picture is refused, so a part labelled text/html can never become one.
export function pictureURL(answer: unknown): string | null {
  if (typeof answer !== "string") return null;
  const m = pictureDataURL.exec(answer.replace(/\s+/g, ""));
  if (!m) return null;
  return `data:${m[1].toLowerCase()};base64,${m[2]}`;
}

// Puts the resolved pictures in place of their addresses; addresses without
// one are left as they are (the frame shows them as missing pictures).
export function withInlineImages(html: string, images: Record<string, string>): string {
  const byId = new Map(Object.entries(images).map(([id, url]) => [id.toLowerCase(), url]));
  if (!byId.size) return html;
  const look = (raw: string) => byId.get(contentIdOf(raw).toLowerCase());
  return html
    .replace(cidAttr, (whole, name: string, q: string, raw: string) => {
      const url = look(raw);
      return url ? `${name}=${q || '"'}${url}${q || '"'}` : whole;
    })
    .replace(cidCSS, (whole, q: string, raw: string) => {
      const url = look(raw);
      return url ? `url(${q}${url}${q})` : whole;
    });
}
