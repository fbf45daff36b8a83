// What makes an open fast before the tap: the bodies the user is likely to
// open next read into memory and their conversations asked for, the open
// command those asks share with the reader, and the warm-up that makes the
// page's first mail frame before the first real one.
import { currentGroup, hasCap, hub, hubV, idle, phoneZone, pickedTab, root, sheetOpen, state, tabRows } from "./core.js";
import { MAIL_SANDBOX, aheadGate, aheadPause, askInfo, bodies, bodyFlights, onHub, opens, readBody, warmBody } from "./mail.js";
import { buildMailDocument, h } from "./render.js";
import { rowsOnScreen } from "./rows.js";

// Bodies the user is likely to open next are read before the tap, two at a
// time from the hub, never while data saver is on, the page is hidden, the
// phone is offline or the hub said it is busy.
const ahead_ = { snapshotTimer: 0, neighbourTimer: 0, restTimer: 0 };

function aheadAllowed(): boolean {
  const c = (navigator as any).connection;
  return !c?.saveData && document.visibilityState === "visible" && navigator.onLine !== false && Date.now() >= aheadPause.until;
}

// One body into memory: from the mail cache when it holds it, else from the
// hub through the fetch-ahead gate.
async function fetchAhead(row: any): Promise<void> {
  const id = String(row?.id);
  if (!onHub(row) || bodies.has(id) || bodyFlights.has(id) || !aheadAllowed()) return;
  if (await warmBody(id)) return;
  await aheadGate.run(async () => {
    if (aheadAllowed() && !bodies.has(id)) await readBody(row, { ahead: true }).catch(() => {});
  });
}

function openAhead(row: any): void {
  if (hubV() >= 2 && hasCap("open") && !row?.bundle && aheadAllowed()) void openCommand(String(row.id)).job.catch(() => {});
}

// 1.2 s after a snapshot: up to 8 of the first 20 rows of the tab on
// screen, unread first, then the conversations of the first 4.
export function aheadAfterSnapshot(): void {
  clearTimeout(ahead_.snapshotTimer);
  ahead_.snapshotTimer = window.setTimeout(async () => {
    if (state.view !== "app" || sheetOpen() || !aheadAllowed()) return;
    const group = currentGroup();
    const tab = pickedTab(group);
    const first = (tab ? tabRows(group, tab) : []).slice(0, 20).filter((r) => onHub(r) && !r.bundle);
    const want = [...first.filter((r) => !r.read), ...first.filter((r) => r.read)].filter((r) => !bodies.has(String(r.id))).slice(0, 8);
    let next = 0;
    const worker = async () => {
      while (next < want.length && !sheetOpen() && aheadAllowed()) await fetchAhead(want[next++]);
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
    if (!sheetOpen()) first.slice(0, 4).forEach(openAhead);
  }, 1200);
}

// 700 ms after an open: the rows right above and below it.
export function aheadAroundOpen(id: string): void {
  clearTimeout(ahead_.neighbourTimer);
  ahead_.neighbourTimer = window.setTimeout(() => {
    const el = root().querySelector(`.list .row[data-id="${CSS.escape(id)}"]`);
    for (const near of [el?.nextElementSibling, el?.previousElementSibling]) {
      const nid = (near as HTMLElement | null)?.dataset?.id;
      const row = nid ? rowsOnScreen().find((r) => String(r?.id) === nid && !r?.bundle) : null;
      if (!row) continue;
      void fetchAhead(row);
      openAhead(row);
    }
  }, 700);
}

// A finger resting on a row for 60 ms: its body and conversation.
export function aheadOnRest(target: EventTarget | null): void {
  clearTimeout(ahead_.restTimer);
  const el = (target as Element | null)?.closest?.(".row:not(.bundle)") as HTMLElement | null;
  const id = el?.dataset.id;
  if (!id) return;
  const moved = () => clearTimeout(ahead_.restTimer);
  document.addEventListener("touchmove", moved, { once: true, passive: true });
  ahead_.restTimer = window.setTimeout(() => {
    document.removeEventListener("touchmove", moved);
    const row = rowsOnScreen().find((r) => String(r?.id) === id && !r?.bundle);
    if (!row) return;
    void fetchAhead(row);
    openAhead(row);
  }, 60);
}

// A page's first mail frame is slow to make: the frame's document, its
// styles and the mail font all start cold. Soon after the app screen first
// shows, a reader nobody sees draws a small sample mail in a real mail
// frame, so the first mail the user opens finds all of that warm. It never
// paints, takes no tap or focus, is hidden from screen readers, writes no
// open record, and gives way at once to a real open.
const WARM_AFTER_MS = 800;
const WARM_IDLE_MS = 400;
const WARM_FONT_MS = 800;
const WARM_MAX_MS = 3000;
const WARM_SAMPLE = "<p>Hi,</p><p>The notes from <b>Tuesday</b> are attached. <a href=\"https://example.com/\">The agenda</a> is online.</p><p>Thanks</p>";
let warmScheduled = false;
let warmEnd: (() => void) | null = null;

export function scheduleWarmup(): void {
  if (warmScheduled) return;
  warmScheduled = true;
  window.setTimeout(() => idle(warmUp, WARM_IDLE_MS), WARM_AFTER_MS);
}

export function endWarmup(): void {
  warmEnd?.();
}

function warmUp(): void {
  void warmCachedBodies();
  // An open that came first has made its frame already; a hidden page
  // may never be looked at.
  if (opens.length || state.view !== "app" || document.visibilityState !== "visible") return;
  const built = buildMailDocument(WARM_SAMPLE, {
    origin: location.origin,
    fontURL: new URL("./fonts/hanken-grotesk-latin.woff2", location.href).href,
    dark: typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches,
  });
  const frame = h("iframe", { sandbox: MAIL_SANDBOX, title: "Message", tabindex: "-1" }) as HTMLIFrameElement;
  const sheet = h("section", { class: "reader-warmup", "aria-hidden": "true", inert: true }, h("div", { class: "body" }, frame));
  let timer = 0;
  const end = () => {
    if (warmEnd !== end) return;
    warmEnd = null;
    clearTimeout(timer);
    sheet.remove();
  };
  warmEnd = end;
  timer = window.setTimeout(end, WARM_MAX_MS);
  const loaded = () => {
    const doc = frame.contentDocument;
    // The frame's first, empty document may report its load before the
    // sample's own has begun.
    if (doc && frame.contentWindow?.location.href !== "about:srcdoc") return;
    frame.removeEventListener("load", loaded);
    if (!doc || warmEnd !== end) return end();
    let fontTimer = 0;
    const font = doc.fonts?.load ? doc.fonts.load('16px "Hanken Grotesk"').catch(() => []) : Promise.resolve([]);
    void Promise.race([font, new Promise((r) => (fontTimer = window.setTimeout(r, WARM_FONT_MS)))]).then(() => {
      clearTimeout(fontTimer);
      if (warmEnd !== end) return;
      // Laid out with the font before it goes.
      void doc.documentElement.scrollHeight;
      end();
    });
  };
  frame.addEventListener("load", loaded);
  frame.srcdoc = built.html;
  // Outside the app's root, so a repaint neither drops it nor finds it.
  document.body.appendChild(sheet);
}

// At the warm-up moment: the tab's 8 newest cached bodies into memory.
async function warmCachedBodies(): Promise<void> {
  const group = currentGroup();
  const tab = pickedTab(group);
  const rows = (tab ? tabRows(group, tab) : []).slice().sort((a, b) => (Number(b?.ts) || 0) - (Number(a?.ts) || 0));
  let found = 0;
  for (const r of rows.slice(0, 40)) {
    if (found >= 8) break;
    const id = String(r?.id);
    if (bodies.has(id)) {
      found++;
      continue;
    }
    if (await warmBody(id)) found++;
  }
}

// The one command that answers both halves of an open, shared when a
// touch or a neighbour asked for it in the last 15 s. `asked` numbers its
// read of the mail info as of when it went, before the tap perhaps.
export const openFlights = new Map<string, { at: number; asked: number; job: Promise<any> }>();
export function openCommand(id: string): { asked: number; job: Promise<any> } {
  const kept = openFlights.get(id);
  if (kept && Date.now() - kept.at < 15_000) return kept;
  const job = hub.runCommand({ type: "open", groupId: state.group, emailId: id, timeZone: phoneZone() });
  const flight = { at: Date.now(), asked: askInfo(), job };
  openFlights.set(id, flight);
  job.catch(() => openFlights.delete(id));
  return flight;
}
