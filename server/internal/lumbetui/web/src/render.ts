// Building the screen. Every value from mail, the hub or the user goes in
// as text (DOM nodes and textContent), never as markup, and only elements
// made here carry an action: markup that a mail smuggles in can neither
// run nor be tapped into doing something.
export type Child = Node | string | number | null | undefined | false | Child[];

export interface Props {
  [name: string]: unknown;
  class?: string;
  action?: string;
  text?: string;
}

// The elements the app made, with the action a tap on them runs.
const actions = new WeakMap<Element, string>();

export function h(tag: string, props: Props | null = null, ...children: Child[]): HTMLElement {
  const el = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") el.className = String(v);
      else if (k === "text") el.textContent = String(v);
      else if (k === "action") actions.set(el, String(v));
      else if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v as EventListener);
      else el.setAttribute(k, v === true ? "" : String(v));
    }
  }
  append(el, children);
  return el;
}

export function append(el: Node, children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.appendChild(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
  }
}

// The action of the nearest element the app made, from a tap's target.
export function actionOf(target: EventTarget | null): { el: Element; action: string } | null {
  let el = target instanceof Element ? target : null;
  while (el) {
    const a = actions.get(el);
    if (a) return { el, action: a };
    el = el.parentElement;
  }
  return null;
}

// Text from mail and the hub arrives with HTML entities ("&lt;script&gt;",
// "&amp;"); decoded here into plain text, which is then only ever set as
// text. A detached template parses without running anything.
const entityDoc = typeof document !== "undefined" ? document.implementation.createHTMLDocument("") : null;
export function decodeEntities(s: string): string {
  if (!s || !s.includes("&") || !entityDoc) return s || "";
  const t = entityDoc.createElement("textarea");
  t.innerHTML = s;
  return t.value;
}

export function replace(root: Element, ...children: Child[]): void {
  root.textContent = "";
  append(root, children);
}

// ---- the mail frame's document ----

export interface FrameImage {
  n: number;
  url: string;
  key: string;
}
// An image that is one of the message's own parts, by its Content-ID.
export interface FrameInline {
  n: number;
  cid: string;
}
export interface MailDocument {
  html: string;
  images: FrameImage[];
  inline: FrameInline[];
  folded: boolean;
  // The mail sets colours of its own, so its page stays white.
  ownColours: boolean;
}

const PLACEHOLDER = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
const DROP = "script,iframe,frame,frameset,object,embed,applet,form,link,meta,base,template,portal,svg script";
// Schemes an address may not have where it is followed or loaded, read as
// the browser reads it: a tab or a line feed inside "javascript:" (written
// as &#9; or split over lines) counts for nothing there.
const NEVER_LOADED = new Set(["javascript:", "vbscript:", "file:"]);
const NEVER_LINKED = new Set([...NEVER_LOADED, "data:", "blob:", "filesystem:"]);
function schemeOf(value: string): string {
  try {
    return new URL(value, "https://mail.invalid/").protocol.toLowerCase();
  } catch {
    return "";
  }
}
const QUOTES = [".gmail_quote_container", ".gmail_quote", 'blockquote[type="cite"]', "#appendonsend", "#divRplyFwdMsg", ".yahoo_quoted", "#mail-editor-reference-message-container"];
const remote = (u: string) => /^\s*(https?:)?\/\//i.test(u);
// "cid:" references name a Content-ID, URL-encoded and without its brackets.
function contentId(src: string): string | null {
  const m = /^\s*cid:(.*)$/i.exec(src);
  if (!m) return null;
  let id = m[1].trim();
  try {
    id = decodeURIComponent(id);
  } catch {
    // Kept as written.
  }
  return id.replace(/^<+|>+$/g, "").trim();
}

function frameCSP(origin: string): string {
  const own = /^https?:\/\/[^/]+$/.test(origin) ? " " + origin : "";
  return (
    "default-src 'none'; script-src 'none'; object-src 'none'; img-src blob: data:; " +
    "style-src 'unsafe-inline'; font-src 'self'" + own + " data:; media-src 'none'; frame-src 'none'; " +
    "connect-src 'none'; form-action 'none'"
  );
}

// A box fixed to the frame's window (or stuck to it) takes no room in the
// document, which the reader sizes the frame to: a mail drawn in such boxes
// would show as a strip of it. They are laid out in the flow instead.
const PINNED = /position\s*:\s*(?:-webkit-)?(?:fixed|sticky)/i;
const PINNED_ALL = new RegExp(PINNED.source, "gi");

// Removes what a mail may not bring into the frame; whether it found any.
function scrub(doc: Document): boolean {
  let changed = false;
  doc.querySelectorAll(DROP).forEach((e) => {
    e.remove();
    changed = true;
  });
  // Parsed without script, a <noscript> holds ordinary markup, and can be
  // made to hold the rest of the body (a "</noscript>" inside an attribute
  // closes nothing): it goes, its content stays.
  doc.querySelectorAll("noscript").forEach((e) => {
    e.replaceWith(...Array.from(e.childNodes));
    changed = true;
  });
  for (const el of Array.from(doc.querySelectorAll("*"))) {
    for (const a of Array.from(el.attributes)) {
      const name = a.name.toLowerCase();
      let drop = false;
      if (name.startsWith("on") || name === "srcset" || name === "formaction" || name === "ping") drop = true;
      else if (name === "style" && (/url\s*\(/i.test(a.value) || PINNED.test(a.value))) {
        el.setAttribute(a.name, a.value.replace(/url\s*\([^)]*\)/gi, "none").replace(PINNED_ALL, "position:static"));
        changed = true;
      } else if (name === "background" && remote(a.value)) drop = true;
      // Every href, an SVG link's xlink:href too, by the scheme it parses to.
      else if (a.localName === "href") {
        const scheme = schemeOf(a.value);
        drop = !scheme || NEVER_LINKED.has(scheme);
      } else if ((name === "src" || name === "action") && NEVER_LOADED.has(schemeOf(a.value))) drop = true;
      if (drop) {
        el.removeAttributeNode(a);
        changed = true;
      }
    }
  }
  doc.querySelectorAll("style").forEach((st) => {
    const text = st.textContent || "";
    const kept = text
      .replace(/@import[^;]*;?/gi, "")
      .replace(/url\s*\([^)]*\)/gi, "none")
      .replace(PINNED_ALL, "position:static");
    // A <style> that holds elements (SVG's, MathML's) keeps only its text.
    if (kept !== text || st.children.length > 0) {
      st.textContent = kept;
      changed = true;
    }
  });
  return changed;
}

// The body as the frame will read it: its markup inside the frame's page.
function asTheFrameReads(body: string): Document {
  return new DOMParser().parseFromString(`<!doctype html><html><head></head><body>${body}</body></html>`, "text/html");
}

// Markup can serialise into text that parses back into other markup (a
// <style> read as HTML where it was fostered out of a table, as MathML where
// the frame reads it). The body is cleaned, written out and read again
// until the frame's reading of it holds nothing to clean.
function readSafely(source: string): Document {
  let doc = new DOMParser().parseFromString(source, "text/html");
  scrub(doc);
  for (let pass = 0; pass < 6; pass++) {
    const reread = asTheFrameReads(doc.body.innerHTML);
    if (!scrub(reread)) return reread;
    doc = reread;
  }
  return textOnly(doc);
}

// A body that never settles is shown as its text.
function textOnly(from: Document): Document {
  const doc = asTheFrameReads("");
  const pre = doc.createElement("div");
  pre.style.whiteSpace = "pre-wrap";
  pre.textContent = from.body.textContent || "";
  doc.body.appendChild(pre);
  return doc;
}

// Builds the document a sandboxed frame shows for an HTML body: no script,
// no remote fetch (remote images become numbered placeholders that the
// reader fills through the hub), links that open apart from the app with
// no opener, the quoted history folded.
export function buildMailDocument(
  source: string,
  opts: { origin: string; images?: { key: string; url: string }[]; trackers?: { url: string }[]; fontURL?: string; dark?: boolean; ownColours?: boolean },
): MailDocument {
  const doc = readSafely(source || "");
  const trackerURLs = new Set((opts.trackers || []).map((t) => t.url));
  const keyOf = new Map((opts.images || []).map((i) => [i.url, i.key]));
  const images: FrameImage[] = [];
  const inline: FrameInline[] = [];
  for (const img of Array.from(doc.querySelectorAll("img"))) {
    const src = img.getAttribute("src") || "";
    const cid = contentId(src);
    if (cid !== null) {
      const n = inline.length;
      inline.push({ n, cid });
      img.setAttribute("src", PLACEHOLDER);
      img.setAttribute("data-kcid", String(n));
      img.style.visibility = "hidden";
      continue;
    }
    if (!remote(src)) continue;
    const w = img.getAttribute("width");
    const h = img.getAttribute("height");
    const url = src.trim().startsWith("//") ? "https:" + src.trim() : src.trim();
    if (trackerURLs.has(url) || (w !== null && Number(w) <= 1 && h !== null && Number(h) <= 1)) {
      img.remove();
      continue;
    }
    const n = images.length;
    images.push({ n, url, key: keyOf.get(url) || "" });
    img.setAttribute("src", PLACEHOLDER);
    img.setAttribute("data-kimg", String(n));
    img.style.visibility = "hidden";
  }
  for (const a of Array.from(doc.querySelectorAll("a[href], area[href]"))) {
    a.setAttribute("target", "_blank");
    a.setAttribute("rel", "noopener noreferrer");
  }
  let folded = false;
  for (const sel of QUOTES) {
    const q = doc.body.querySelector(sel);
    if (!q) continue;
    const quote = doc.createElement("div");
    quote.className = "kq";
    if (sel === "#appendonsend" || sel === "#divRplyFwdMsg") {
      let n: ChildNode | null = q;
      const move: ChildNode[] = [];
      while (n) {
        move.push(n);
        n = n.nextSibling;
      }
      q.parentNode?.insertBefore(quote, q);
      move.forEach((m) => quote.appendChild(m));
    } else {
      q.parentNode?.insertBefore(quote, q);
      quote.appendChild(q);
    }
    // A mail that is only a quote is not folded.
    const rest = (doc.body.textContent || "").replace(quote.textContent || "", "").trim();
    if (!rest && !doc.body.querySelector("img:not(.kq img)")) {
      quote.replaceWith(...Array.from(quote.childNodes));
      break;
    }
    const toggle = doc.createElement("button");
    toggle.className = "kq-toggle";
    toggle.setAttribute("aria-label", "Show quoted text");
    toggle.textContent = "•••";
    quote.parentNode?.insertBefore(toggle, quote);
    folded = true;
    break;
  }
  // The later parts of a mail shown in parts follow its first part's page.
  const ownColours = opts.ownColours ?? Boolean(doc.querySelector("[bgcolor], [color], [style*='color'], [style*='background']"));
  const font = opts.fontURL ? `@font-face{font-family:"Hanken Grotesk";src:url("${opts.fontURL}") format("woff2");font-weight:100 900}` : "";
  const theme = ownColours
    ? "html{background:#fff;color:#17161c}"
    : opts.dark
      ? "html{background:transparent;color:#f1eff6}a{color:#f2b74a}"
      : "html{background:transparent;color:#17161c}";
  const head =
    `<meta http-equiv="Content-Security-Policy" content="${frameCSP(opts.origin)}">` +
    `<base target="_blank">` +
    `<style>${font}${theme}body{margin:0;font:16px/1.55 "Hanken Grotesk",system-ui,sans-serif;overflow-wrap:anywhere;user-select:text;-webkit-user-select:text}` +
    `img{max-width:100%;height:auto}.kq{display:none}.kq.open{display:block}.kq-toggle{border:0;border-radius:8px;padding:0 10px;background:#8884;font:inherit}</style>`;
  let body = doc.body.innerHTML;
  // What the steps above moved could read back otherwise too: the frame's
  // reading is checked once more, and shown as text if it holds anything to clean.
  if (scrub(asTheFrameReads(body))) body = textOnly(doc).body.innerHTML;
  return { html: `<!doctype html><html><head>${head}</head><body>${body}</body></html>`, images, inline, folded, ownColours };
}

// ---- mailto: links ----

export interface MailtoFields {
  to: string[];
  cc: string[];
  subject: string;
  body: string;
}

function splitAddresses(s: string): string[] {
  const out: string[] = [];
  let cur = "";
  let quote = false;
  let angle = 0;
  for (const ch of s) {
    if (ch === '"') quote = !quote;
    else if (!quote && ch === "<") angle++;
    else if (!quote && ch === ">") angle = Math.max(0, angle - 1);
    if (!quote && angle === 0 && (ch === "," || ch === ";")) {
      out.push(cur);
      cur = "";
    } else cur += ch;
  }
  out.push(cur);
  return out;
}
const controls = (s: string) => s.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g, "");
function addresses(raw: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const part of raw.flatMap(splitAddresses)) {
    const a = controls(part).replace(/[\r\n]/g, "").trim();
    // Only bare addresses; a display name or a list is not carried.
    if (!a || a.length > 320 || !/^[^\s@<>"(),;:]+@[^\s@<>"(),;:]+$/.test(a)) continue;
    const k = a.toLowerCase();
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(a);
    if (out.length >= 100) break;
  }
  return out;
}
function pct(s: string): string {
  try {
    return decodeURIComponent(s.replace(/\+/g, "%2B"));
  } catch {
    return s;
  }
}

// To, Cc, Subject and Body of a mailto: link. A Bcc is never carried, not
// even into To or Cc: the user would send to people the link hid.
export function parseMailto(href: string): MailtoFields | null {
  if (!/^mailto:/i.test(href)) return null;
  const rest = href.slice(7);
  const qi = rest.indexOf("?");
  const to = [pct(qi >= 0 ? rest.slice(0, qi) : rest)];
  const cc: string[] = [];
  let subject = "";
  let body = "";
  for (const pair of (qi >= 0 ? rest.slice(qi + 1) : "").split("&")) {
    const eq = pair.indexOf("=");
    const k = pct(eq >= 0 ? pair.slice(0, eq) : pair).toLowerCase();
    const v = pct(eq >= 0 ? pair.slice(eq + 1) : "");
    if (k === "to") to.push(v);
    else if (k === "cc") cc.push(v);
    else if (k === "subject" && !subject) subject = controls(v).replace(/[\r\n]+/g, " ").slice(0, 998);
    else if (k === "body" && !body) body = controls(v).slice(0, 65536);
  }
  return { to: addresses(to), cc: addresses(cc), subject, body };
}

// ---- the subject of an answer ----

// The subject a reply, reply all or forward goes with, as the hub builds the
// mail (testing/fixtures/answer_subjects.json holds the cases it is tested
// with): the sheet shows it and the request carries none. Line breaks
// become a blank each, NULs go, the leading "Re:", "Fw:", "Fwd:" and "AW:"
// go, and only ASCII blanks count as blanks.
const answerPrefix = /^[\t\n\f\r ]*(?:re|fwd?|aw)[\t\n\f\r ]*:[\t\n\f\r ]*/i;
const asciiBlanks = /^[\t\n\v\f\r ]+|[\t\n\v\f\r ]+$/g;
export function answerSubject(mode: "reply" | "reply-all" | "forward", parentSubject: string): string {
  let s = String(parentSubject ?? "").replace(/\r\n|\r|\n/g, " ").replace(/\u0000/g, "");
  while (answerPrefix.test(s)) s = s.replace(answerPrefix, "");
  return (mode === "forward" ? "Fwd: " : "Re: ") + s.replace(asciiBlanks, "");
}

// "Kestiva blocked 3 trackers from A, B and C" (more than three: "… and 2 more").
export function trackerLine(privacy: { trackers?: number; services?: string[] } | null | undefined): string {
  const n = Number(privacy?.trackers) || 0;
  if (n <= 0) return "";
  let line = `Kestiva blocked ${n} ${n === 1 ? "tracker" : "trackers"}`;
  const names = (privacy?.services || []).filter(Boolean).slice(0, 20);
  if (names.length) {
    const shown = names.slice(0, 3);
    const more = names.length - shown.length;
    const list = more > 0 ? `${shown.join(", ")} and ${more} more` : shown.length === 1 ? shown[0] : `${shown.slice(0, -1).join(", ")} and ${shown.at(-1)}`;
    line += ` from ${list}`;
  }
  return line;
}

// ---- calendar drafts ----

export interface CalDraft {
  title: string;
  allDay: boolean;
  startDate: string;
  startTime: string;
  endDate: string;
  endTime: string;
  location: string;
  description: string;
  guests: string[];
  addVideoCall: boolean;
  calendarId: string;
  accountId: number;
  timeZone: string;
}

const DAY = /^\d{4}-\d{2}-\d{2}$/;
export const TIME = /^([01]\d|2[0-3]):[0-5]\d$/;
export function validDay(s: string): boolean {
  if (!DAY.test(s)) return false;
  const d = new Date(s + "T00:00:00Z");
  return !Number.isNaN(d.getTime()) && d.toISOString().slice(0, 10) === s;
}
export function addDays(day: string, n: number): string {
  const d = new Date(day + "T00:00:00Z");
  d.setUTCDate(d.getUTCDate() + n);
  return d.toISOString().slice(0, 10);
}
// A local wall time on the phone as a UTC instant with whole seconds.
export function utcOf(day: string, time: string): string {
  const [y, m, d] = day.split("-").map(Number);
  const [hh, mm] = time.split(":").map(Number);
  return new Date(y, m - 1, d, hh, mm, 0).toISOString().replace(/\.\d{3}Z$/, "Z");
}

// The editor's draft as the "event" of event_create / event_update, or the
// refusal to show. All-day events carry startDate and the day after the
// last day as an exclusive endDate.
export function calDraftToCommand(d: CalDraft, { editing = false, guestsChanged = false } = {}): { event: Record<string, unknown> } | { error: string } {
  if (!d.calendarId) return { error: "Choose a calendar." };
  const attendees = d.guests.map((email) => ({ email, name: "" }));
  const event: Record<string, unknown> = {
    summary: d.title.trim(),
    location: d.location.trim(),
    description: d.description,
    timeZone: d.timeZone,
    attendees,
    setAttendees: editing ? guestsChanged : true,
    addVideoCall: d.addVideoCall,
    allDay: d.allDay,
  };
  if (d.allDay) {
    if (!validDay(d.startDate) || !validDay(d.endDate)) return { error: "Pick a start and end date." };
    if (d.endDate < d.startDate) return { error: "The end date is before the start date." };
    return { event: { ...event, start: "", end: "", startDate: d.startDate, endDate: addDays(d.endDate, 1) } };
  }
  if (!validDay(d.startDate) || !validDay(d.endDate) || !TIME.test(d.startTime) || !TIME.test(d.endTime)) return { error: "Pick a start and end time." };
  const start = utcOf(d.startDate, d.startTime);
  const end = utcOf(d.endDate, d.endTime);
  if (end <= start) return { error: "The end is before the start." };
  return { event: { ...event, start, end, startDate: "", endDate: "" } };
}

// An event as the editor opens it: an all-day event's exclusive end is
// shown as its last day.
export function eventToDraft(ev: any, tz: string): Pick<CalDraft, "allDay" | "startDate" | "endDate" | "startTime" | "endTime" | "timeZone"> {
  if (ev?.allDay) {
    const start = String(ev.startUtc || "").slice(0, 10);
    const endExcl = String(ev.endUtc || "").slice(0, 10);
    return { allDay: true, startDate: start, endDate: endExcl > start ? addDays(endExcl, -1) : start, startTime: "", endTime: "", timeZone: tz };
  }
  const s = new Date(ev?.startUtc);
  const e = new Date(ev?.endUtc);
  const day = (x: Date) => `${x.getFullYear()}-${String(x.getMonth() + 1).padStart(2, "0")}-${String(x.getDate()).padStart(2, "0")}`;
  const time = (x: Date) => `${String(x.getHours()).padStart(2, "0")}:${String(x.getMinutes()).padStart(2, "0")}`;
  return { allDay: false, startDate: day(s), endDate: day(e), startTime: time(s), endTime: time(e), timeZone: tz };
}

// ---- snooze presets ("Remind me"), on the phone's local clock ----

export interface SnoozePreset {
  id: string;
  label: string;
  at: Date;
}

function at8(d: Date): Date {
  const x = new Date(d);
  x.setHours(8, 0, 0, 0);
  return x;
}
// The next given weekday at 08:00: today when it is that day before 08:00.
function nextWeekday(now: Date, weekday: number): Date {
  const x = at8(now);
  let add = (weekday - now.getDay() + 7) % 7;
  if (add === 0 && now >= x) add = 7;
  x.setDate(x.getDate() + add);
  return x;
}

export function snoozePresets(now: Date): SnoozePreset[] {
  const tomorrow = at8(now);
  tomorrow.setDate(tomorrow.getDate() + 1);
  const month = at8(now);
  month.setMonth(month.getMonth() + 1);
  return [
    { id: "later_today", label: "Later today", at: new Date(now.getTime() + 3 * 3600_000) },
    { id: "tomorrow", label: "Tomorrow morning", at: tomorrow },
    { id: "this_weekend", label: "This weekend", at: nextWeekday(now, 6) },
    { id: "next_week", label: "Next week", at: nextWeekday(now, 1) },
    { id: "someday", label: "Someday", at: month },
  ];
}

// The UTC text the hub takes: whole seconds and a "Z".
export const utcText = (d: Date) => d.toISOString().replace(/\.\d{3}Z$/, "Z");

// "Today, 14:00", "Tomorrow, 08:00", the short weekday within 7 days,
// else the short month and day.
export function snoozeLabel(at: Date, now: Date): string {
  const time = at.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((day(at) - day(now)) / 86400_000);
  if (days === 0) return `Today, ${time}`;
  if (days === 1) return `Tomorrow, ${time}`;
  if (days < 7) return `${at.toLocaleDateString("en-GB", { weekday: "short" })}, ${time}`;
  return `${at.toLocaleDateString("en-GB", { month: "short", day: "numeric" })}, ${time}`;
}

// ---- the summary's Markdown ----

// Markdown from the model, drawn as DOM nodes of a few allowed kinds
// (paragraphs, headings, lists, strong, em, code); every character of the
// source lands in a text node, so markup in it stays text.
export function markdownNodes(md: string): HTMLElement {
  const box = h("div", { class: "md" });
  let list: HTMLElement | null = null;
  let para: string[] = [];
  const flushPara = () => {
    if (para.length) box.appendChild(h("p", null, inlineNodes(para.join(" "))));
    para = [];
  };
  for (const raw of String(md || "").split(/\r?\n/)) {
    const line = raw.trim();
    const bullet = /^([-*•]|\d+[.)])\s+(.*)$/.exec(line);
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    if (!line) {
      flushPara();
      list = null;
    } else if (heading) {
      flushPara();
      list = null;
      box.appendChild(h(heading[1].length <= 2 ? "h3" : "h4", null, inlineNodes(heading[2])));
    } else if (bullet) {
      flushPara();
      const ordered = /^\d/.test(bullet[1]);
      if (!list || (list.tagName === "OL") !== ordered) {
        list = h(ordered ? "ol" : "ul");
        box.appendChild(list);
      }
      list.appendChild(h("li", null, inlineNodes(bullet[2])));
    } else {
      list = null;
      para.push(line);
    }
  }
  flushPara();
  return box;
}

function inlineNodes(text: string): Child[] {
  const out: Child[] = [];
  const re = /(\*\*|__)(.+?)\1|(\*|_)(.+?)\3|`([^`]+)`|\[([^\]]+)\]\([^)]*\)/g;
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > at) out.push(decodeEntities(text.slice(at, m.index)));
    if (m[2] !== undefined) out.push(h("strong", { text: decodeEntities(m[2]) }));
    else if (m[4] !== undefined) out.push(h("em", { text: decodeEntities(m[4]) }));
    else if (m[5] !== undefined) out.push(h("code", { text: m[5] }));
    else out.push(decodeEntities(m[6] || ""));
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(decodeEntities(text.slice(at)));
  return out;
}

// The key a summary's reaction is remembered by: the group, the length and
// a 31-multiplier hash of the Markdown.
export function summaryKey(groupId: number, md: string): string {
  let hash = 0;
  for (let i = 0; i < md.length; i++) hash = (Math.imul(hash, 31) + md.charCodeAt(i)) | 0;
  return `${groupId}:${md.length}:${hash}`;
}
