// The reader: a conversation slid in over the list, its bodies from memory,
// the mail cache or the hub, the sandboxed mail frame with images through
// the hub, the tracker line, the user's own unsent sends, attachments, and
// the mail info's sender card and lines (drawn by the actions screen). What
// makes the first open fast before the tap is the core's (ahead.ts).
import { aheadAroundOpen, endWarmup, openCommand, openFlights } from "./ahead.js";
import { restOfBody, restOfText } from "./bodyparts.js";
import { hasCap, hub, hubV, nav, paint, phoneZone, root, state, currentGroup } from "./core.js";
import { hex, randomBytes } from "./e2e.js";
import { Refusal, pairingDead, withDeadline } from "./hub.js";
import { allRows, hideRow, markOpenedRead, trashRow, triageRow } from "./local.js";
import {
  type Body,
  type Conversation,
  type ImageAnswer,
  INFO_MS,
  MAIL_SANDBOX,
  READ_COMMAND_MS,
  aheadGate,
  askInfo,
  bodies,
  bodyFlights,
  imageFlights,
  imageFor,
  imageGate,
  imagePrefs,
  imagePrivacyOff,
  infos,
  inlinePart,
  keepInfo,
  onHub,
  openGate,
  opens,
  type OpenMarks,
  privacyState,
  readBody,
  readerMs,
  reading,
  remoteImage,
  saveImagePrefs,
  sharedBody,
} from "./mail.js";
import { buildMailDocument, decodeEntities, h, parseMailto, replace, trackerLine } from "./render.js";
import { rowAsk, rowsOnScreen } from "./rows.js";
import * as store from "./store.js";
import { deadPairing, runPendingWake, userRefresh } from "./sync.js";
import { confirmBox, edgeStrip, nextTryText, timeText, toast } from "./widgets.js";

const OPEN_MS = 52_000;
const STALE_MS = 3000;

// Every open starts its own record (a tap on a row, a notice, a link, a
// search hit or an edition's entry alike), tied to the row object the
// reader shows: a late answer, frame or slide of an earlier open, or of
// another message of the conversation, finds no record to write into.
let currentOpen: OpenMarks | null = null;
let currentOpenRow: any = null;
function startOpen(row: any): OpenMarks {
  currentOpen = { id: String(row.id), marks: { tap: performance.now() }, flicker: { mounts: 0, loads: 0, heights: 0, shifts: 0 } };
  currentOpenRow = row;
  opens.push(currentOpen);
  if (opens.length > 10) opens.shift();
  return currentOpen;
}
// The record of the open whose reader shows `row` as its tapped message.
function readerOpen(row: any = state.reader): OpenMarks | null {
  return row && row === state.reader && row === currentOpenRow ? currentOpen : null;
}
function openMark(name: string, row: any = state.reader): void {
  const open = readerOpen(row);
  if (open && open.marks[name] === undefined) open.marks[name] = performance.now();
}

// A shift is a line the user reads moving on screen because something
// arrived after it was drawn: the reader's header lines, the lines above
// the mail and the mail itself. What stands below the mail moves with the
// mail's own height, which the height counter already counts, and a move
// that follows the user's own touch or key in the reader is theirs (the
// browser's own recent-input flag would also hide the moves right after
// the tap that opened the mail, so the reader keeps its own). The browser
// measures the moves for its own purposes anyway; where it does
// not report them (WebKit), the counter stays 0.
let readerInputAt = -Infinity;
let shiftWatch: PerformanceObserver | null = null;
function noteReaderInput(): void {
  readerInputAt = performance.now();
}
function readLine(node: Node | null | undefined): boolean {
  const reader = reading.el;
  const body = reader?.querySelector(":scope > .body");
  if (!node || !reader || !body || node === reader || !reader.contains(node)) return false;
  const mail = body.querySelector(":scope > iframe.mail, :scope > .plain, :scope > .snippet") ?? body;
  return node === mail || mail.contains(node) || Boolean(node.compareDocumentPosition(mail) & Node.DOCUMENT_POSITION_FOLLOWING);
}
function watchShifts(): void {
  if (shiftWatch || typeof PerformanceObserver !== "function" || !PerformanceObserver.supportedEntryTypes?.includes("layout-shift")) return;
  shiftWatch = new PerformanceObserver((list) => {
    const open = readerOpen();
    if (!open) return;
    for (const e of list.getEntries() as any[]) {
      if (e.startTime < open.marks.tap || e.startTime - readerInputAt < 500) continue;
      if ((e.sources || []).some((s: any) => readLine(s.node))) open.flicker.shifts++;
    }
  });
  shiftWatch.observe({ type: "layout-shift" });
}

export function openRow(id: string): void {
  const row = rowsOnScreen().find((r) => String(r?.id) === id && !r?.bundle);
  if (!row) return;
  openReader({ ...row });
  markOpenedRead(row);
  aheadAroundOpen(id);
}

// A mail named by a screen (the edition, the receipts, a to-do), opened
// whether or not a list holds it.
export function openAnyRow(id: string): void {
  if (!id) return;
  if (rowsOnScreen().some((r) => String(r?.id) === id && !r?.bundle)) return openRow(id);
  const src = nav.sourceOf(id) || {};
  const row: any = { id, sender: src.sender || src.senderName || src.vendor || "", subject: src.subject || src.title || "", read: true };
  const account = src.accountEmail || src.account || "";
  if (account && src.messageId) Object.assign(row, { cloud: true, account, messageId: src.messageId });
  openReader(row);
}

// A tapped notification: the mail opens in the running page, over no composer.
export function openMailFromNotice(d: any): void {
  if (!d || !d.id) return;
  if (state.view !== "app") {
    pendingOpen = d;
    return;
  }
  if (state.compose) return;
  state.menu = false;
  const known = allRows(state.snapshot).find((r) => String(r?.id) === String(d.id));
  const row = known || { id: String(d.id), sender: String(d.from || ""), subject: String(d.subj || ""), read: false, ...(d.acct && d.mid ? { cloud: true, account: String(d.acct), messageId: String(d.mid) } : {}) };
  openReader({ ...row });
  if (known) markOpenedRead(known);
}
let pendingOpen: any = null;
// Once the app screen shows: the mail a notification (or the address) named.
export function openPendingMail(): void {
  if (!pendingOpen) return;
  const d = pendingOpen;
  pendingOpen = null;
  openMailFromNotice(d);
}


// The mail info kept for the row's mail, while it is young enough to stand
// for the hub's; else null.
function keptInfo(row: any): any {
  const kept = infos.get(String(row.id));
  return kept && Date.now() - kept.at < INFO_MS && kept.ts === Number(row.ts) ? kept.info : null;
}
// An invitation can be answered on any of the user's devices, so the answer
// a kept info holds may be old: it is drawn at once and read again. A mail
// whose invitation the hub has not read yet may have one the next time.
const keptForGood = (info: any) => Boolean(info) && !info.invite && !info.invitePending;
const sameInfo = (a: any, b: any) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

// The hub's answer to the read numbered `asked`: kept unless a later one
// stands, and drawn when the reader shows the row and the lines it shows
// are not already these.
function landInfo(row: any, answer: any, asked: number): void {
  const info = keepInfo(String(row.id), Number(row.ts), answer, asked);
  if (!info || state.reader !== row || sameInfo(info, reading.info)) return;
  showInfo(row, info);
  openMark("info:applied", row);
}

// `drawKept` false: the kept info is on screen already.
async function loadInfo(row: any, drawKept = true): Promise<void> {
  const id = String(row.id);
  const kept = keptInfo(row);
  if (kept && drawKept && state.reader === row) {
    showInfo(row, kept);
    openMark("info:applied", row);
  }
  if (keptForGood(kept)) return;
  const asked = askInfo();
  let info: any;
  const caps: string[] = Array.isArray(state.snapshot?.caps) ? state.snapshot.caps : [];
  try {
    if (Number(state.snapshot?.v) >= 2 && caps.includes("open")) {
      const r = await hub.runCommand({ type: "open", groupId: state.group, emailId: id, timeZone: phoneZone() });
      info = r?.info && r.info.ok !== false ? r.info : null;
    } else {
      info = await hub.runCommand({ type: "mail_info", groupId: state.group, emailId: id, timeZone: phoneZone() });
    }
  } catch (e) {
    if (pairingDead(hub, e)) return deadPairing(e);
    return;
  }
  if (info) landInfo(row, info, asked);
}

// The hub may have news (a live wake, the return to the foreground): an
// open mail's invitation reads the hub's answer again, which another device
// may have given while it was open, and one the hub had not read yet is
// looked for again. One read at a time.
let inviteRead: Promise<void> | null = null;
let inviteAgain = false;
export function rereadOpenInvitation(): void {
  const row = state.reader;
  const info = row ? infos.get(String(row.id))?.info : null;
  if (!info?.invite && !info?.invitePending) return;
  if (inviteRead) {
    inviteAgain = true;
    return;
  }
  inviteAgain = false;
  inviteRead = loadInfo(row, false).finally(() => {
    inviteRead = null;
    if (inviteAgain) rereadOpenInvitation();
  });
}

// The sender card and the lines above the mail, which the actions screen
// draws from the info.
function showInfo(row: any, info: any): void {
  // "Remind me" waits for the mail info, which says where the mail is.
  reading.el?.querySelector<HTMLElement>(".more-actions .remind")?.removeAttribute("hidden");
  nav.showInfoLines(row, info);
}

// The desktop's answer names the sender, date and subject a row lacked.
function fillHeader(row: any, r: NonNullable<Body["head"]>): void {
  if (state.reader !== row || !reading.el) return;
  const subject = reading.el.querySelector(".subject");
  if (subject && !subject.textContent && r?.subject) subject.textContent = decodeEntities(String(r.subject));
  const from = reading.el.querySelector(".from");
  if (from && !row.sender && r?.from) from.textContent = decodeEntities(String(r.from)) + (Number(r?.date) > 0 ? " · " + timeText(Number(r.date)) : "");
}

// One body on screen and where its attempts stand. A newer attempt (Try
// again, the return from the background) supersedes an older one, whose
// late answer is still drawn when nothing was drawn yet.
interface BodyView {
  row: any;
  box: HTMLElement;
  status: HTMLElement;
  state: "pending" | "loading" | "ready" | "error";
  since: number;
  attempt: number;
}
// The open reader's bodies, by email id.
const bodyBoxes = new Map<string, BodyView>();

function bodyView(row: any, box: HTMLElement, status: HTMLElement): BodyView {
  const view: BodyView = { row, box, status, state: "pending", since: Date.now(), attempt: 0 };
  bodyBoxes.set(String(row.id), view);
  return view;
}
const liveView = (v: BodyView) => bodyBoxes.get(String(v.row.id)) === v && v.box.isConnected;
function setBodyState(v: BodyView, st: BodyView["state"]): void {
  v.state = st;
  v.box.dataset.body = st;
  v.box.dataset.attempt = String(v.attempt);
}

function bodyFailureText(e: unknown): string {
  const text = (e as Error)?.message || "";
  if (e instanceof Refusal || text === "This message is not on the server yet.") return text;
  return "Could not load the message.";
}

// In memory: drawn at once. Otherwise pending (nothing drawn, so a body from
// the cache never flashes a spinner), loading after 160 ms; within the whole
// open's deadline the body shows or "Try again" does.
function ensureBody(v: BodyView, force = false): void {
  const have = force ? null : bodies.get(String(v.row.id));
  if (have) return drawBody(v, have);
  const attempt = ++v.attempt;
  v.since = Date.now();
  setBodyState(v, "pending");
  v.status.textContent = "";
  const slow = window.setTimeout(() => {
    if (v.attempt !== attempt || v.state !== "pending" || !liveView(v)) return;
    setBodyState(v, "loading");
    v.status.textContent = "Fetching the message…";
  }, 160);
  withDeadline(readBody(v.row, { force }), readerMs(onHub(v.row) ? OPEN_MS : READ_COMMAND_MS)).then(
    (b) => {
      clearTimeout(slow);
      if (v.state !== "ready" && liveView(v)) drawBody(v, b);
    },
    (e) => {
      clearTimeout(slow);
      if (v.attempt !== attempt || v.state === "ready" || !liveView(v)) return;
      if (pairingDead(hub, e)) return deadPairing(e);
      setBodyState(v, "error");
      replace(v.status, bodyFailureText(e), " ", h("button", { class: "body-retry", action: "body-retry:" + String(v.row.id), text: "Try again" }));
    },
  );
}
function drawBody(v: BodyView, b: Body): void {
  setBodyState(v, "ready");
  v.status.textContent = "";
  if (b.head) fillHeader(v.row, b.head);
  showBody(v.row, b, v.box, v.status);
}
function retryBody(id: string): void {
  const v = bodyBoxes.get(id);
  if (v && v.state === "error") ensureBody(v, true);
}

// Back from the background: what a frozen page left hanging is given up,
// and the open mail's bodies still waiting after 3 s are asked again once.
function readerBackFromBackground(): void {
  const stale = readerMs(STALE_MS);
  const now = Date.now();
  for (const g of [openGate, aheadGate, imageGate]) g.dropOlderThan(stale);
  for (const [id, f] of bodyFlights) if (now - f.at > stale) bodyFlights.delete(id);
  for (const [key, f] of imageFlights) if (now - f.at > stale) imageFlights.delete(key);
  for (const v of [...bodyBoxes.values()]) {
    if ((v.state === "pending" || v.state === "loading") && now - v.since > stale && liveView(v)) ensureBody(v);
  }
}
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") readerBackFromBackground();
});
// Online again: body reads that left before the connection dropped may
// never answer.
window.addEventListener("online", () => {
  if (document.visibilityState === "visible") readerBackFromBackground();
});

// A mail tagged "Needs reply" offers "No reply needed" in the reader too.
function readerAsksReply(row: any): boolean {
  if (!hasCap("dismissask")) return false;
  const ask = rowAsk(row);
  return Boolean(ask) && String(ask.group) === "reply";
}

function openReader(row: any): void {
  endWarmup();
  const open = startOpen(row);
  watchShifts();
  rememberAbove();
  stopConversation();
  bodyBoxes.clear();
  attachTargets.clear();
  reading.urls.forEach((u) => URL.revokeObjectURL(u));
  reading.urls = [];
  reading.info = null;
  state.reader = row;
  const status = h("p", { class: "quiet status" });
  const bodyBox = h("div", { class: "body" });
  reading.el = h(
    "section",
    { class: "reader sheet", role: "dialog" },
    // One bar of the actions most mails need; the rest behind "⋯".
    h(
      "div",
      { class: "bar" },
      h("button", { class: "back", action: "close-reader", text: "Back" }),
      h("button", { class: "reply", action: "reply", text: "Reply" }),
      hubV() >= 2 ? h("button", { class: "reply-all", action: "reply-all", text: "Reply all" }) : null,
      h("button", { class: "forward", action: "forward", text: "Forward" }),
      h("button", { class: "delete", action: "delete", text: "Delete" }),
      h("button", { class: "more-actions-toggle", action: "reader-more", "aria-label": "More actions", "aria-expanded": "false", text: "⋯" }),
    ),
    h(
      "div",
      { class: "more-actions", role: "menu", hidden: true },
      readerAsksReply(row) ? h("button", { class: "dismiss-ask", action: "dismiss-ask:" + String(row.id), text: "No reply needed" }) : null,
      hasCap("notes") ? h("button", { class: "note", action: "note", text: row.hasNote ? "Edit note" : "Add note" }) : null,
      hasCap("setaside") ? h("button", { class: "set-aside", action: "set-aside-mail", text: row.setAside ? "Remove from Set aside" : "Set aside" }) : null,
      h("button", { class: "remind", action: "remind", text: "Remind me", hidden: true }),
      hasCap("emailtask") ? h("button", { class: "remember", action: "remember", text: "Remember this" }) : null,
      h("button", { class: "unread", action: "mark-unread", text: "Mark unread" }),
      currentGroup()?.aiEnabled ? h("button", { class: "ask-mail", action: "ask-mail", text: "Ask Kestiva" }) : null,
      currentGroup()?.aiEnabled ? h("button", { class: "summarize", action: "summarize", text: "Summarize" }) : null,
    ),
    h(
      "div",
      { class: "above" },
      h("div", { class: "heading" }, h("h2", { class: "subject", text: decodeEntities(String(row.subject || "")) }), h("div", { class: "thread" })),
      // Who wrote it and when, their address and who it went to, all from
      // the row: nothing here waits for the conversation, so the mail below
      // never moves for it.
      ...headerLines(row),
      // The sender card's place, held until the mail info fills it; the
      // user's own mail has none.
      row.mine ? null : h("div", { class: "sender-slot", "aria-hidden": "true" }),
    ),
    bodyBox,
    // Under the mail, so "Fetching the message…" and an error never push
    // down the snippet the user is reading.
    status,
    attachmentList(row, "own-attachments"),
    // The messages written after the tapped one (the user's own reply to it
    // among them) follow it, as the conversation went.
    h("div", { class: "thread later" }),
    edgeStrip(),
  );
  open.flicker.mounts++;
  readerInputAt = -Infinity;
  reading.el.addEventListener("pointerdown", noteReaderInput, true);
  reading.el.addEventListener("keydown", noteReaderInput, true);
  nav.mountQuickReply(row);
  const info = keptInfo(row);
  let first: Promise<void> | null = null;
  if (hubV() >= 2 && hasCap("open") && !keptForGood(info)) {
    if (info) showInfo(row, info);
    first = loadThread(row, { viaOpen: true });
  } else {
    void loadInfo(row);
    if (hubV() >= 2) first = loadThread(row);
  }
  // A reply tapped before the conversation came waits for it (compose.ts).
  if (first) {
    const loading = { row, wait: first.catch(() => {}) };
    reading.loading = loading;
    void loading.wait.then(() => {
      if (reading.loading === loading) reading.loading = null;
    });
  } else reading.loading = null;
  // The lines above the mail keep the height they had when it was last
  // open, so the mail does not move down as the conversation and the mail
  // info arrive; the subject and the earlier messages keep theirs, so the
  // sender's line under them stays put too.
  const kept = places.get(String(row.id));
  if (kept?.above) (reading.el.querySelector(".above") as HTMLElement).style.minHeight = kept.above + "px";
  if (kept?.heading) (reading.el.querySelector(".heading") as HTMLElement).style.minHeight = kept.heading + "px";
  else if (hubV() >= 2) holdEarlierMessages(row);
  if (!bodies.has(String(row.id))) bodyBox.appendChild(h("p", { class: "snippet", text: decodeEntities(String(row.snippet || "")) }));
  ensureBody(bodyView(row, bodyBox, status));
  // Slid in over the list as it stands: no repaint of the rows behind.
  const app = state.view === "app" ? root().querySelector(".app") : null;
  if (app) {
    root().querySelector(".reader")?.remove();
    app.appendChild(reading.el);
  } else paint();
  openMark("reader:mounted");
  slideIn(reading.el, row);
}

// The reader slides in from the side over the list, which stays painted
// behind it until the slide ends. A slide whose end the browser never
// reports (the sheet was moved or hidden meanwhile) still ends in time.
const SLIDE_END_MS = 380;
function slideIn(el: HTMLElement, row: any): void {
  let timer = 0;
  const end = () => {
    clearTimeout(timer);
    el.removeEventListener("transitionend", ended);
    el.classList.remove("sliding");
    openMark("reader:enter-end", row);
  };
  const ended = (e: TransitionEvent) => {
    if (e.target === el && e.propertyName === "transform") end();
  };
  const still = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  if (still || !el.isConnected) return end();
  el.classList.add("entering");
  // The start position must be styled before the class goes, or the
  // browser sees no change to move through.
  void getComputedStyle(el).transform;
  el.classList.add("sliding");
  el.classList.remove("entering");
  el.addEventListener("transitionend", ended);
  timer = window.setTimeout(end, SLIDE_END_MS);
}

// The marks and flicker counters follow the tapped message's own body and
// frame only: the conversation's other cards load beside it, and what the
// user waits for is the mail they tapped.
function showBody(row: any, b: Body, box: HTMLElement, status: HTMLElement): void {
  openMark("body:ready", row);
  box.textContent = "";
  box.append(...trackerLines(row, b));
  const drive = driveCards(b.dl);
  if (!b.html) {
    const text = h("div", { class: "plain", text: b.body });
    box.appendChild(text);
    // A text too large to show at once: its first part above, the rest on
    // demand, a part at a time.
    if (b.wholeText && onHub(row)) {
      box.appendChild(
        restOfText(row, b.wholeText, {
          failed: (e) => {
            if (!pairingDead(hub, e)) return false;
            deadPairing(e);
            return true;
          },
          estimate: () => text.offsetHeight,
        }),
      );
    }
    if (drive) box.appendChild(drive);
    openMark("frame:settled", row);
    return;
  }
  const options = {
    origin: location.origin,
    images: b.ip?.images || [],
    trackers: b.ip?.trackers || [],
    fontURL: new URL("./fonts/hanken-grotesk-latin.woff2", location.href).href,
    dark: typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches,
  };
  const built = buildMailDocument(b.html, options);
  // A body in parts has remote images where the hub found them in the
  // whole of it, its first part perhaps none.
  const remote = built.images.length > 0 || Boolean(b.whole && b.ip?.images?.some((i: any) => !i?.tracker));
  const showImages = remote && onHub(row) && hasCap("images") && !imagePrivacyOff && imagesShown(row, b);
  if (remote && !onHub(row)) {
    // Not on the hub's store: no image path exists.
  } else if (remote && !hasCap("images")) {
    box.appendChild(h("p", { class: "images quiet", text: "Images hidden · Update your sync server to show images" }));
  } else if (remote && imagePrivacyOff) {
    box.appendChild(h("p", { class: "images quiet", text: "Images hidden · Images are off on your sync server" }));
  } else if (remote && !showImages) {
    const id = String(row.id);
    box.appendChild(
      h(
        "div",
        { class: "images hidden-images" },
        h("span", { class: "quiet", text: "Images hidden" }),
        h("button", { class: "show-images", action: "images-show:" + id, text: "Show images" }),
        h("button", { class: "always-images", action: "images-always:" + id, text: `Always show from ${senderLabel(row)}` }),
      ),
    );
  }
  const frame = h("iframe", {
    class: "mail",
    sandbox: MAIL_SANDBOX,
    title: "Message",
  }) as HTMLIFrameElement;
  // Invisible until measured once; a mail shown before starts at the
  // height it had then, so nothing below it moves.
  const id = String(row.id);
  const keptHeight = places.get(id)?.frame;
  let lastHeight = keptHeight ? keptHeight + "px" : "";
  if (lastHeight) {
    frame.style.height = lastHeight;
    const open = readerOpen(row);
    if (open) open.flicker.heights++;
  }
  frame.style.visibility = "hidden";
  frame.srcdoc = built.html;
  frame.addEventListener("load", () => {
    const doc = frame.contentDocument;
    if (!doc) return;
    wireFrameTaps(doc, () => fit());
    const open = readerOpen(row);
    if (open) open.flicker.loads++;
    // Every height the frame takes counts, the first one included.
    const fit = () => {
      const px = Math.max(40, doc.documentElement.scrollHeight);
      const height = px + "px";
      if (height !== lastHeight) {
        if (open) open.flicker.heights++;
        lastHeight = height;
        frame.style.height = height;
      }
      rememberPlace(id, { frame: px });
      frame.style.visibility = "visible";
    };
    fit();
    openMark("frame:first-measure", row);
    const loads = [loadInline(row, b, doc, built.inline, fit)];
    if (showImages) loads.push(loadImages(row, doc, built.images, fit));
    void Promise.all(loads).then(() => openMark("frame:settled", row));
  });
  box.appendChild(frame);
  // A body too large to show at once: its first part above, the rest on
  // demand, each part drawn as the first one is.
  if (b.whole && onHub(row)) {
    box.appendChild(
      restOfBody(row, b.whole, {
        build: (html) => buildMailDocument(html, { ...options, ownColours: built.ownColours }),
        loaded: (doc, part, fit) => {
          wireFrameTaps(doc, fit);
          void loadInline(row, b, doc, part.inline, fit);
          if (showImages) void loadImages(row, doc, part.images, fit);
        },
        failed: (e) => {
          if (!pairingDead(hub, e)) return false;
          deadPairing(e);
          return true;
        },
        estimate: () => frame.offsetHeight,
      }),
    );
  }
  if (drive) box.appendChild(drive);
  void status;
}

// A tap in a mail frame: the quoted history's toggle (the frame is
// measured again), and a "mailto:" link, which opens a new mail here.
function wireFrameTaps(doc: Document, fit: () => void): void {
  doc.addEventListener("click", (ev) => {
    const t = ev.target as Element | null;
    const toggle = t?.closest?.(".kq-toggle");
    if (toggle) {
      ev.preventDefault();
      toggle.nextElementSibling?.classList.toggle("open");
      return fit();
    }
    const a = t?.closest?.("a[href]") as HTMLAnchorElement | null;
    const fields = a ? parseMailto(a.getAttribute("href") || "") : null;
    if (fields) {
      ev.preventDefault();
      nav.openCompose({ mode: "new", ...fields });
    }
  });
}

// The document services whose links get a card (the hub checked them too).
const DRIVE_HOSTS = new Set(["drive.google.com", "docs.google.com"]);
const DRIVE_KINDS: Record<string, string> = { document: "Doc", spreadsheet: "Sheet", presentation: "Slides", form: "Form", folder: "Folder", file: "File", pdf: "PDF" };

function senderAddress(row: any): string {
  const id = String(row?.id);
  const m = reading.convo?.messages.find((x) => String(x?.id) === id);
  return String(row?.senderEmail || m?.senderEmail || infos.get(id)?.info?.sender?.email || "").toLowerCase();
}
// The sender as the account sees them: account and address, lower case.
function senderKey(row: any): string {
  const address = senderAddress(row);
  return address && row?.account ? `${String(row.account).toLowerCase()}|${address}` : "";
}
function senderLabel(row: any): string {
  return decodeEntities(String(row?.sender || "")) || senderAddress(row) || "this sender";
}

function imagesShown(row: any, b: Body): boolean {
  if (privacyState.shown.has(String(row.id))) return true;
  const p = imagePrefs();
  const key = senderKey(row);
  if (key && p.senders.includes(key)) return true;
  if (b.ip?.remoteImages?.senderAlwaysShow === true) return true;
  return p.global;
}

function redrawBody(id: string): void {
  const on = bodyBoxes.get(id);
  const b = bodies.get(id);
  if (on && b && on.box.isConnected) showBody(on.row, b, on.box, on.status);
}

function showImagesOnce(id: string): void {
  privacyState.shown.add(id);
  redrawBody(id);
}

async function alwaysShowImages(id: string): Promise<void> {
  const on = bodyBoxes.get(id);
  if (!on) return;
  try {
    await hub.runCommand({ type: "images_sender", emailId: id, on: true });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot save that.", true);
  }
  const key = senderKey(on.row);
  if (key) {
    const p = imagePrefs();
    saveImagePrefs({ ...p, senders: [...p.senders.filter((k) => k !== key), key] });
  }
  privacyState.shown.add(id);
  toast(`Images from ${senderLabel(on.row)} will always show`);
  redrawBody(id);
}

function trackersAllowed(row: any, b: Body): boolean {
  const tapped = privacyState.trackers.get(senderKey(row) || "id:" + String(row.id));
  return tapped ?? Boolean(b.ip?.trackersAllowed);
}

// The tracker line, and with the hub's tracker switch the user's choice for
// the sender; a message on screen with tracking allowed has its trackers
// fired by the hub, once per launch.
function trackerLines(row: any, b: Body): HTMLElement[] {
  const out: HTMLElement[] = [];
  const can = hasCap("trackers") && onHub(row);
  const allowed = can && trackersAllowed(row, b);
  const line = trackerLine(b.ip?.privacy);
  const id = String(row.id);
  if (allowed) {
    out.push(h("div", { class: "tracker-actions" }, h("span", { class: "quiet", text: `Tracking allowed for ${senderLabel(row)}` }), h("button", { class: "block-trackers", action: "trackers-block:" + id, text: "Block again" })));
    void fireTrackers(row);
  } else if (line) {
    out.push(h("p", { class: "trackers quiet", text: line }));
    if (can) out.push(h("div", { class: "tracker-actions" }, h("button", { class: "allow-trackers", action: "trackers-allow:" + id, text: "Allow tracking" })));
  }
  return out;
}

async function fireTrackers(row: any): Promise<void> {
  const mid = String(row.messageId || "");
  if (!mid || privacyState.fired.has(mid)) return;
  privacyState.fired.add(mid);
  try {
    const res = await hub.authFetch("/mail/trackers/fire", { method: "POST", headers: { "X-Kestiva-Account": String(row.account) }, body: JSON.stringify({ messageId: mid }) });
    if (!res.ok) privacyState.fired.delete(mid);
  } catch {
    // Forgotten, so the next open tries again.
    privacyState.fired.delete(mid);
  }
}

async function setTrackers(id: string, on: boolean): Promise<void> {
  const at = bodyBoxes.get(id);
  if (!at) return;
  const who = senderLabel(at.row);
  if (on && !(await confirmBox(`${who} will know when you open their mail.`, "", "Allow"))) return;
  try {
    await hub.runCommand({ type: "trackers_sender", emailId: id, on });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot save that.", true);
  }
  privacyState.trackers.set(senderKey(at.row) || "id:" + id, on);
  toast(on ? `${who} can now see when you open their mail` : `Trackers from ${who} are blocked again`);
  redrawBody(id);
}

// Drive links the hub found, checked again here: https on a document
// service's host only, at most 20.
function driveCards(links: any[] | undefined): HTMLElement | null {
  const cards: HTMLElement[] = [];
  for (const l of Array.isArray(links) ? links : []) {
    if (cards.length >= 20) break;
    let u: URL;
    try {
      u = new URL(String(l?.url || ""));
    } catch {
      continue;
    }
    if (u.protocol !== "https:" || !DRIVE_HOSTS.has(u.hostname) || u.username || u.password) continue;
    const kind = DRIVE_KINDS[String(l?.kind || "").toLowerCase()] || "Drive";
    cards.push(
      h(
        "a",
        { class: "drive-card", href: u.href, target: "_blank", rel: "noopener noreferrer" },
        h("span", { class: "kind", text: kind }),
        h("span", { class: "title", text: decodeEntities(String(l?.title || "")) || "Google Drive file" }),
      ),
    );
  }
  return cards.length ? h("div", { class: "drive-links" }, cards) : null;
}

// The answer drawn into its placeholder from this conversation's own object
// address; a failed or missing image is hidden.
function placeImage(el: HTMLImageElement, a: ImageAnswer, fit: () => void): void {
  if (!(a instanceof Blob) || !a.size) return void el.remove();
  const u = URL.createObjectURL(a);
  reading.urls.push(u);
  el.addEventListener("load", fit, { once: true });
  el.addEventListener("error", () => (el.remove(), fit()), { once: true });
  el.src = u;
  el.style.visibility = "visible";
}

// Remote images in mail order, at most 4 at a time through the hub.
async function loadImages(row: any, doc: Document, images: { n: number; url: string; key: string }[], fit: () => void): Promise<void> {
  const base = `${String(row.account).toLowerCase()}|${row.messageId}|`;
  await Promise.all(
    images.map(async (img) => {
      const el = doc.querySelector(`img[data-kimg="${img.n}"]`) as HTMLImageElement | null;
      if (!el) return;
      placeImage(el, await imageFor(base + (img.key || img.url), () => remoteImage(row, img)), fit);
    }),
  );
  fit();
}

// "cid:" images are the message's own parts: they load at once through the
// hub's attachment route, whatever the remote-image choice.
async function loadInline(row: any, b: Body, doc: Document, refs: { n: number; cid: string }[], fit: () => void): Promise<void> {
  if (!refs.length) return;
  // Kept before the parts were: the hub names them once more, through the
  // read already on its way when the cache answered first.
  const id = String(row.id);
  const parts = b.inl ?? bodies.get(id)?.inl ?? (onHub(row) ? (await (sharedBody(id) ?? readBody(row, { force: true })).catch(() => null))?.inl : null) ?? [];
  const base = `${String(row.account).toLowerCase()}|${row.messageId}|cid|`;
  await Promise.all(
    refs.map(async (ref) => {
      const el = doc.querySelector(`img[data-kcid="${ref.n}"]`) as HTMLImageElement | null;
      if (!el) return;
      const part = parts.find((p) => p.cid === ref.cid) || parts.find((p) => p.cid.toLowerCase() === ref.cid.toLowerCase());
      if (!part || !onHub(row)) return void el.remove();
      placeImage(el, await imageFor(base + part.part, () => inlinePart(row, part)), fit);
    }),
  );
  fit();
}

const PLACES_MAX = 300;
const places = new Map<string, { frame?: number; above?: number; heading?: number }>();
function rememberPlace(id: string, change: { frame?: number; above?: number; heading?: number }): void {
  const p = { ...places.get(id), ...change };
  places.delete(id);
  places.set(id, p);
  while (places.size > PLACES_MAX) places.delete(places.keys().next().value as string);
}
// As the reader closes: the natural height of what stood above the mail,
// and of the subject and earlier messages within it.
function rememberAbove(): void {
  const above = reading.el?.querySelector(".above") as HTMLElement | null;
  const heading = reading.el?.querySelector(".heading") as HTMLElement | null;
  if (!above || !heading || !state.reader) return;
  above.style.minHeight = heading.style.minHeight = "";
  rememberPlace(String(state.reader.id), { above: above.getBoundingClientRect().height, heading: heading.getBoundingClientRect().height });
}


const THREAD_FRESH_MS = 10 * 60_000;
const SEND_POLLS = [6, 8, 10, 15, 20];
const SEND_POLL_MAX = 14;


const newestTs = (messages: any[]) => messages.reduce((m, x) => Math.max(m, Number(x?.ts) || 0), 0);
const unsent = (messages: any[]) => messages.some((m) => m?.sendState === "sending" || m?.sendState === "failed");

// The conversation of an open mail: the kept copy while the hub answers,
// or the kept copy alone when it is young and plainly the same.
export async function loadThread(row: any, { poll = false, viaOpen = false } = {}): Promise<void> {
  const id = String(row.id);
  if (hubV() < 2) return;
  if (!poll) {
    const kept = await store.mailGet("t:" + id, 3000).catch(() => null);
    const messages: any[] = Array.isArray(kept?.messages) ? kept.messages : [];
    if (state.reader !== row) return;
    const others = messages.filter((m) => !m?.mine).length;
    const fresh =
      messages.length &&
      Date.now() - Number(kept.at || 0) < THREAD_FRESH_MS &&
      Number(row.threadCount) > 0 &&
      others === Number(row.threadCount) &&
      newestTs(messages) === Number(row.ts) &&
      !unsent(messages);
    if (messages.length > 1) applyThread(row, messages);
    if (fresh) {
      // The conversation needs no "open", but the mail info still does.
      if (viaOpen) void loadInfo(row, false);
      return openMark("thread:applied", row);
    }
  }
  let messages: any[];
  try {
    if (viaOpen) {
      const flight = openCommand(id);
      const r = await flight.job;
      openFlights.delete(id);
      if (r?.info && r.info.ok !== false) landInfo(row, r.info, flight.asked);
      if (r?.thread?.ok === false) return dropHeldMessages(row);
      messages = Array.isArray(r?.thread?.messages) ? r.thread.messages : [];
    } else {
      const r = await hub.runCommand({ type: "thread", emailId: id });
      messages = Array.isArray(r?.messages) ? r.messages : [];
    }
  } catch (e) {
    if (pairingDead(hub, e)) return deadPairing(e);
    return dropHeldMessages(row);
  }
  if (!messages.length) return dropHeldMessages(row);
  void store.mailPut("t:" + id, { at: Date.now(), messages });
  if (state.reader !== row) return;
  applyThread(row, messages);
  openMark("thread:applied", row);
}

// Before the conversation first comes, the row says how many messages from
// others it holds: one closed line each is held in its place (the ones
// drawn open come with their bodies and take what they need), so the
// tapped mail does not move down when they arrive.
function holdEarlierMessages(row: any): void {
  const box = reading.el?.querySelector(".thread:not(.later)");
  const n = Math.min(Number(row.threadCount) || 0, 50) - 1;
  if (!box || box.childElementCount || n < 1) return;
  const line = () => {
    const card = messageCard({ sender: "\u00a0", snippet: "\u00a0" }, false);
    card.classList.add("kept-place");
    card.setAttribute("aria-hidden", "true");
    return card;
  };
  replace(box as HTMLElement, ...Array.from({ length: n }, line));
}
// The held lines go when the conversation does not come.
function dropHeldMessages(row: any): void {
  if (state.reader === row) reading.el?.querySelectorAll(".thread > .message.kept-place").forEach((e) => e.remove());
}

// What a card shows of its message apart from its send state; a change here
// re-mounts the conversation.
function cardKey(m: any): string {
  const files = Array.isArray(m?.attachments) ? m.attachments.map((a: any) => String(a?.filename || "")) : [];
  return JSON.stringify([String(m?.id ?? ""), m?.sender ?? null, m?.ts ?? null, (m?.to || []).length, (m?.cc || []).length, files]);
}
// The state line of one of the user's own sends: a change here redraws
// that card alone.
function sendKey(m: any): string {
  if (m?.sendState === "sending") return ["sending", Number(m.sendAttempts) || 0, String(m.sendMessage || ""), Number(m.sendRetryAt) || 0].join("\u0001");
  if (m?.sendState === "failed") return "failed\u0001" + String(m.sendMessage || "");
  return "";
}

interface ShownCard {
  m: any;
  id: string;
  key: string;
  send: string;
  open: boolean;
}
// The conversation's cards (every message but the tapped one, which the
// reader itself shows) and which of them are drawn open: the newest, every
// unread one from others, every failed send.
// The cards split around the tapped mail: those written before it go above
// it, the later ones below; with no time on the tapped mail all go above.
function splitCards(row: any, cards: ShownCard[]): [ShownCard[], ShownCard[]] {
  const tapped = Number(row?.ts) > 0 ? Number(row.ts) : Infinity;
  const at = (m: any) => (Number(m?.ts) > 0 ? Number(m.ts) : Infinity);
  return [cards.filter((c) => !(at(c.m) > tapped)), cards.filter((c) => at(c.m) > tapped)];
}
function shownCards(row: any, messages: any[]): ShownCard[] {
  const newest = messages.reduce((best, m) => (Number(m?.ts) >= Number(best?.ts ?? -1) ? m : best), null as any);
  // Oldest first, as the mail was written: the user's own reply goes under
  // the message it answers whatever order the hub listed them in; one with
  // no time yet (still being sent) goes last.
  const at = (m: any) => (Number(m?.ts) > 0 ? Number(m.ts) : Infinity);
  return messages
    .filter((m) => String(m?.id) !== String(row.id))
    .map((m, i) => ({ m, i }))
    .sort((a, b) => at(a.m) - at(b.m) || a.i - b.i)
    .map(({ m }) => m)
    .map((m) => ({ m, id: String(m?.id ?? ""), key: cardKey(m), send: sendKey(m), open: m === newest || (!m?.mine && !m?.read) || m?.sendState === "failed" }));
}

type CardStep = { keep: HTMLElement } | { redraw: HTMLElement; card: ShownCard } | { insert: ShownCard };
// How the cards on screen become the new conversation's, touching no card
// that stays as it was: null when only a re-mount will do (a message gone,
// moved or changed, or an open state that changed without anything new).
// In a conversation that grew, a card on screen keeps the open state it
// has, so the mail the user was reading does not fold away under them.
function patchCards(onScreen: HTMLElement[], prev: ShownCard[], next: ShownCard[]): CardStep[] | null {
  const prevIds = new Set(prev.map((c) => c.id));
  if (prevIds.size !== prev.length || new Set(next.map((c) => c.id)).size !== next.length) return null;
  if (onScreen.length !== prev.length || onScreen.some((el, i) => el.dataset.id !== prev[i].id)) return null;
  const grown = next.length > prev.length;
  const steps: CardStep[] = [];
  let i = 0;
  for (const c of next) {
    const was = prev[i];
    if (!was || was.id !== c.id) {
      if (prevIds.has(c.id)) return null;
      steps.push({ insert: c });
      continue;
    }
    if (was.key !== c.key) return null;
    if (was.send !== c.send) steps.push({ redraw: onScreen[i], card: c });
    else if (was.open !== c.open && !grown) return null;
    else steps.push({ keep: onScreen[i] });
    i++;
  }
  return i === prev.length ? steps : null;
}

const bareMessageId = (id: unknown) => String(id ?? "").trim().replace(/^<|>$/g, "").toLowerCase();

function applyThread(row: any, messages: any[]): void {
  if (!reading.el || state.reader !== row) return;
  const before = reading.convo && reading.convo.emailId === String(row.id) ? reading.convo : null;
  const prev = before ? shownCards(row, before.messages) : null;
  const next = shownCards(row, messages);
  if (before) before.messages = messages;
  else reading.convo = { emailId: String(row.id), messages, polls: 0, pollTimer: 0 };
  // The hub's copy of a reply sent from the reader takes the place of the
  // reply's placeholder.
  const listed = new Set(messages.map((m) => bareMessageId(m?.messageId)).filter(Boolean));
  reading.el.querySelectorAll<HTMLElement>(".message.quick-sent").forEach((p) => {
    if (listed.has(bareMessageId(p.dataset.messageId))) p.remove();
  });
  const box = reading.el.querySelector(".thread:not(.later)") as HTMLElement | null;
  const laterBox = reading.el.querySelector(".thread.later") as HTMLElement | null;
  if (!box) return;
  const [earlier, later] = splitCards(row, next);
  const [prevEarlier, prevLater] = prev ? splitCards(row, prev) : [null, null];
  drawCards(box, prevEarlier, earlier);
  if (laterBox) drawCards(laterBox, prevLater, later);
  // The tapped message's own attachments, from the conversation when the row had none.
  const own = messages.find((m) => String(m?.id) === String(row.id));
  if (own?.mine) showOwnMessage(row, own);
  else if (own) completeHeader(row, own);
  if (own && Array.isArray(own.attachments) && own.attachments.length && !reading.el.querySelector(".own-attachments .attachment")) {
    reading.el.querySelector(".own-attachments")?.replaceWith(attachmentList({ ...row, ...own }, "own-attachments"));
  }
  if (hasCap("sendstate") && messages.some((m) => m?.sendState === "sending")) watchSends(row);
}

// Puts `next` into `box`, which shows `prev` (null: whatever it holds, held
// lines included), touching no card that stays as it was.
function drawCards(box: HTMLElement, prev: ShownCard[] | null, next: ShownCard[]): void {
  const steps = prev ? patchCards(Array.from(box.children) as HTMLElement[], prev, next) : null;
  if (!steps) replace(box, ...next.map((c) => messageCard(c.m, c.open)));
  else if (!steps.every((s) => "keep" in s)) {
    // Around the cards on screen: their bodies and frames stay as drawn.
    let at: Element | null = null;
    for (const s of steps) {
      let card: HTMLElement;
      if ("keep" in s) card = s.keep;
      else if ("redraw" in s) {
        card = messageCard(s.card.m, s.card.open);
        s.redraw.replaceWith(card);
      } else {
        card = messageCard(s.insert.m, s.insert.open);
        if (at) at.after(card);
        else box.prepend(card);
      }
      at = card;
    }
  }
}

// The reader's header of the tapped mail.
const readerTime = new Intl.DateTimeFormat([], { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
function headerLines(row: any): HTMLElement[] {
  const ts = Number(row?.ts) || 0;
  const out = [h("p", { class: "from" }, h("span", { class: "who", text: fromText(row) }), ts ? [" · ", h("span", { class: "when", text: readerTime.format(new Date(ts)) })] : null)];
  const address = String(row?.senderEmail || "").trim();
  if (!row?.mine && address && address.toLowerCase() !== decodeEntities(String(row?.sender || "")).toLowerCase()) out.push(h("p", { class: "address", text: address }));
  const people = recipientsText(row);
  if (people) out.push(h("p", { class: "recipients", title: people, text: people }));
  return out;
}

// A row that came without the mail's day, the sender's address or the
// recipients (a glance's pick names only sender and subject) has its header
// completed from the conversation's copy of the same message.
function completeHeader(row: any, own: any): void {
  const el = reading.el;
  if (!el) return;
  const add: Record<string, unknown> = {};
  if (!(Number(row?.ts) > 0) && Number(own?.ts) > 0) add.ts = own.ts;
  if (!String(row?.senderEmail || "").trim() && String(own?.senderEmail || "").trim()) add.senderEmail = own.senderEmail;
  for (const k of ["to", "cc"]) {
    if (!(Array.isArray(row?.[k]) && row[k].length) && Array.isArray(own?.[k]) && own[k].length) add[k] = own[k];
  }
  if (!Object.keys(add).length) return;
  const old = Array.from(el.querySelectorAll(".above > p.from, .above > p.address, .above > p.recipients"));
  if (!old.length) return;
  old[0].before(...headerLines({ ...row, ...add }));
  old.forEach((p) => p.remove());
}

// "To: …" and "Cc: …" by the people's names where the mail gives them; the
// user's own addresses are "you".
function recipientsText(m: any): string {
  const own = new Set((Array.isArray(currentGroup()?.accounts) ? currentGroup().accounts : []).map((a: any) => String(a?.email || "").toLowerCase()));
  const names = (list: unknown) =>
    (Array.isArray(list) ? list : []).map((entry) => {
      const text = String(entry ?? "");
      const m = /^\s*"?([^"<]*?)"?\s*<([^>]+)>\s*$/.exec(text);
      const address = (m ? m[2] : text).trim();
      if (own.has(address.toLowerCase())) return "you";
      return decodeEntities((m?.[1] || "").trim()) || address;
    }).filter(Boolean);
  const to = names(m?.to);
  const cc = names(m?.cc);
  return [to.length ? "To: " + to.join(", ") : "", cc.length ? "Cc: " + cc.join(", ") : ""].filter(Boolean).join(" · ");
}

// Who a message is from as the reader says it: the user's own is "You",
// never the person a conversation's row names.
function fromText(m: any): string {
  if (m?.mine) return "You";
  return decodeEntities(String(m?.sender || "")) || "Unknown";
}

// The conversation says the tapped message is the user's own (its row named
// the person the conversation is with): it says "You", takes no sender
// card, and shows where its send stands.
function showOwnMessage(row: any, own: any): void {
  const el = reading.el;
  if (!el) return;
  row.mine = true;
  const from = el.querySelector(".above .from");
  const who = from?.querySelector(".who") ?? from;
  if (who && who.textContent !== "You") who.textContent = "You";
  // The address the row had was the other person's.
  el.querySelectorAll(".above .sender-slot, .above .sender-card, .above > .address").forEach((e) => e.remove());
  const key = sendKey(own);
  const shown = el.querySelector<HTMLElement>(".above > .send-state");
  if ((shown?.dataset.key ?? "") === key) return;
  shown?.remove();
  const line = sendStateLine(own);
  if (!line) return;
  line.dataset.key = key;
  from?.after(line);
}

function messageCard(m: any, open: boolean): HTMLElement {
  const body = h("div", { class: "body" });
  const status = h("p", { class: "quiet status" });
  const card = h(
    "article",
    { class: open ? "message open" : "message", "data-id": String(m?.id ?? "") },
    h("div", { class: "head", action: "toggle-message:" + String(m?.id ?? "") }, h("span", { class: "sender", text: fromText(m) }), " ", h("span", { class: "time quiet", text: timeText(Number(m?.ts) || 0) })),
    sendStateLine(m),
    status,
    body,
    attachmentList(m, "attachments"),
  );
  setCardOpen(card, m, open);
  if (open) void fillCard(m, card);
  return card;
}

// A closed card is its sender, time and one line of its text; an open one
// shows the message as the reader's header does (the day, the sender's
// address, whom it went to) and its body instead of the line, so the text
// is not there twice.
function setCardOpen(card: HTMLElement, m: any, open: boolean): void {
  card.querySelector(":scope > .snippet")?.remove();
  card.querySelector(":scope > .card-header")?.remove();
  const anchor = card.querySelector(":scope > .status");
  if (!open) {
    anchor?.before(h("p", { class: "snippet quiet", text: decodeEntities(String(m?.snippet || "")) }));
    return;
  }
  const ts = Number(m?.ts) || 0;
  const lines: HTMLElement[] = [];
  if (ts) lines.push(h("p", { class: "when quiet", text: readerTime.format(new Date(ts)) }));
  const address = String(m?.senderEmail || "").trim();
  if (!m?.mine && address && address.toLowerCase() !== decodeEntities(String(m?.sender || "")).toLowerCase()) {
    lines.push(h("p", { class: "address quiet", text: address }));
  }
  const people = recipientsText(m);
  if (people) lines.push(h("p", { class: "recipients quiet", title: people, text: people }));
  if (lines.length) anchor?.before(h("div", { class: "card-header" }, ...lines));
}

function sendStateLine(m: any): HTMLElement | null {
  if (!hasCap("sendstate") || !m?.mine) return null;
  const mid = String(m.messageId || "");
  if (m.sendState === "sending") {
    // Put off after a try (its mail server asked to try later, say): the
    // hub's words for it and the next try, as the Outbox on a computer has
    // them.
    const said = decodeEntities(String(m.sendMessage || "")).trim();
    const when = nextTryText(Number(m.sendRetryAt) || 0);
    if (said) return h("p", { class: "send-state sending", text: said + (when ? " " + when : "") });
    const n = Number(m.sendAttempts) || 0;
    return h("p", { class: "send-state sending", text: "Sending…" + (n ? ` (retrying, attempt ${n + 1})` : "") });
  }
  if (m.sendState === "failed") {
    return h(
      "div",
      { class: "send-state failed" },
      h("p", { class: "error", text: decodeEntities(String(m.sendMessage || "")) || "Not sent." }),
      h("button", { class: "send-retry", action: "send-retry:" + mid, text: "Retry" }),
      h("button", { class: "send-discard danger", action: "send-discard:" + mid, text: "Delete" }),
    );
  }
  return null;
}

// An open card's body, through the same gate and deadlines as the tapped one.
function fillCard(m: any, card: HTMLElement): void {
  const body = card.querySelector(".body") as HTMLElement;
  const status = card.querySelector(".status") as HTMLElement;
  if (body.childNodes.length || body.dataset.body) return;
  ensureBody(bodyView(m, body, status));
}

function toggleMessage(id: string): void {
  const card = reading.el?.querySelector(`.message[data-id="${CSS.escape(id)}"]`) as HTMLElement | null;
  const m = reading.convo?.messages.find((x) => String(x?.id) === id);
  if (!card || !m) return;
  card.classList.toggle("open");
  const open = card.classList.contains("open");
  setCardOpen(card, m, open);
  if (open) void fillCard(m, card);
}

// While one of the user's own messages is still sending, the conversation
// is read again on a widening schedule, only while its reader is open.
function watchSends(row: any): void {
  if (!reading.convo || reading.convo.pollTimer) return;
  const c = reading.convo;
  const next = () => {
    if (reading.convo !== c || state.reader !== row || c.polls >= SEND_POLL_MAX) return;
    const wait = (SEND_POLLS[c.polls] ?? 30) * 1000 * ((globalThis as any).__lumbetPollScale ?? 1);
    c.pollTimer = window.setTimeout(async () => {
      c.pollTimer = 0;
      if (reading.convo !== c || state.reader !== row) return;
      c.polls++;
      if (document.visibilityState === "visible") await loadThread(row, { poll: true, viaOpen: hasCap("open") });
      const still = reading.convo?.messages.some((m) => m?.sendState === "sending");
      if (still && reading.convo && !reading.convo.pollTimer) {
        reading.convo.polls = c.polls;
        watchSendsFrom(row, reading.convo);
      }
    }, wait);
  };
  next();
}
function watchSendsFrom(row: any, c: Conversation): void {
  reading.convo = c;
  watchSends(row);
}
function stopConversation(): void {
  if (reading.convo?.pollTimer) clearTimeout(reading.convo.pollTimer);
  reading.convo = null;
}

async function sendRetry(messageId: string): Promise<void> {
  const row = state.reader;
  try {
    await hub.runCommand({ type: "send-retry", messageId });
  } catch (e) {
    return toast("Couldn’t retry: " + ((e as Error)?.message || "That did not work"), true);
  }
  toast("Queued — sending…");
  if (row && reading.convo) {
    if (reading.convo.pollTimer) clearTimeout(reading.convo.pollTimer);
    reading.convo.pollTimer = 0;
    reading.convo.polls = 0;
    // A new list, not the kept one changed in place, so the card's state
    // line is seen to change and is redrawn.
    const m = reading.convo.messages.find((x) => String(x?.messageId) === messageId);
    // The hub tries it afresh: its attempts count from none again.
    if (m) applyThread(row, reading.convo.messages.map((x) => (x === m ? { ...x, sendState: "sending", sendAttempts: 0, sendMessage: "" } : x)));
    watchSends(row);
  }
}

async function sendDiscard(messageId: string): Promise<void> {
  const yes = await confirmBox("Delete this unsent message?", "It was never sent. It is removed from your sync server and nothing is sent.", "Delete", true);
  if (!yes) return;
  const row = state.reader;
  try {
    await hub.runCommand({ type: "send-discard", messageId });
  } catch (e) {
    return toast("Couldn’t delete: " + ((e as Error)?.message || "That did not work"), true);
  }
  toast("Deleted");
  if (!row || !reading.convo) return;
  const gone = reading.convo.messages.find((x) => String(x?.messageId) === messageId);
  const rest = reading.convo.messages.filter((x) => x !== gone);
  if (gone) {
    bodies.delete(String(gone.id));
    void store.mailDel("b:" + String(gone.id));
    // A list row the unsent message headed goes now; the hub's next glance
    // heads the conversation with the message before it.
    if (allRows(state.snapshot).some((r) => String(r?.id) === String(gone.id))) {
      hideRow({ id: String(gone.id), threadId: gone.threadId });
      void userRefresh();
    }
  }
  void store.mailDel("t:" + String(row.id));
  if (!rest.length || String(gone?.id) === String(row.id)) return closeReader();
  applyThread(row, rest);
}

export function closeReader(): void {
  rememberAbove();
  stopConversation();
  reading.loading = null;
  bodyBoxes.clear();
  state.reader = null;
  reading.el?.remove();
  reading.el = null;
  reading.info = null;
  reading.urls.forEach((u) => URL.revokeObjectURL(u));
  reading.urls = [];
  if (!root().querySelector(".app")) paint();
  runPendingWake();
}

// ---- attachments ----

const attachTargets = new Map<string, { message: any; att: any }>();
function attachmentList(m: any, cls: string): HTMLElement {
  const list: any[] = Array.isArray(m?.attachments) ? m.attachments : [];
  return h(
    "ul",
    { class: cls },
    list.map((a) => {
      const key = hex(randomBytes(6));
      attachTargets.set(key, { message: m, att: a });
      return h("li", null, h("button", { class: "attachment", action: "attach:" + key, text: decodeEntities(String(a?.filename || "attachment")) }));
    }),
  );
}

// The reader's "⋯" menu: shown or hidden; a tap on any of its actions, or
// anywhere else, closes it (the boot file's tap listener asks).
function toggleMoreActions(open?: boolean): void {
  const menu = reading.el?.querySelector<HTMLElement>(".more-actions");
  const toggle = reading.el?.querySelector<HTMLElement>(".more-actions-toggle");
  if (!menu) return;
  const show = open ?? menu.hidden;
  menu.hidden = !show;
  toggle?.setAttribute("aria-expanded", show ? "true" : "false");
}
export function closeMoreActionsUnless(target: Element): void {
  if (!reading.el?.querySelector(".more-actions:not([hidden])")) return;
  if (target.closest(".more-actions-toggle")) return;
  toggleMoreActions(false);
}

// The open reader's sheet, for the app screen to hold while it is open.
export function readerSheet(): HTMLElement | null {
  return state.reader ? reading.el : null;
}

// The taps on the reader.
export function onAction(action: string): boolean {
  switch (action) {
    case "close-reader":
      closeReader();
      return true;
    case "reader-more":
      toggleMoreActions();
      return true;
    case "mark-unread":
    case "delete": {
      const r = state.reader;
      if (!r) return true;
      closeReader();
      if (action === "delete") trashRow(r);
      else void triageRow(r, "unread");
      return true;
    }
  }
  if (action.startsWith("open:")) openRow(action.slice(5));
  else if (action.startsWith("images-show:")) showImagesOnce(action.slice(12));
  else if (action.startsWith("images-always:")) void alwaysShowImages(action.slice(14));
  else if (action.startsWith("trackers-allow:")) void setTrackers(action.slice(15), true);
  else if (action.startsWith("trackers-block:")) void setTrackers(action.slice(15), false);
  else if (action.startsWith("toggle-message:")) toggleMessage(action.slice(15));
  else if (action.startsWith("body-retry:")) retryBody(action.slice(11));
  else if (action.startsWith("send-retry:")) void sendRetry(action.slice(11));
  else if (action.startsWith("send-discard:")) void sendDiscard(action.slice(13));
  else if (action.startsWith("attach:")) {
    const t = attachTargets.get(action.slice(7));
    if (t) nav.openAttachment(t.message, t.att);
  } else return false;
  return true;
}
