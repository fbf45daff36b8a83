// The snapshot on screen and keeping it current: fetching and opening it,
// adopting it under the phone's own changes, the user's refresh, the quiet
// check every 30 s, the live wake from the relay's change stream, and the
// return to the foreground. Also what a failed fetch means for the screen.
import { openJSON } from "./crypto.js";
import { E2EError, isIdentityFailure } from "./e2e.js";
import { pairingDead } from "./hub.js";
import { hooks, hub, paint, screen, screenIdle, setView, state } from "./core.js";
import { afterGivenUp, applyOverrides, flushOutbox, reconcileOverrides, trashNow } from "./local.js";
import * as store from "./store.js";
import { toast } from "./widgets.js";

// The pairing is gone for good: the pair screen, with why.
export function deadPairing(e: unknown): void {
  let notice = "This hub was reset — pair again.";
  if (hub.legacy || (e instanceof E2EError && e.code === "no_pin")) {
    notice = "Lumbet now encrypts everything between this phone and your sync server. Scan the QR code in Kestiva on your computer (Settings → Lumbet) once to turn it on.";
  } else if (isIdentityFailure(e)) {
    notice = "Your sync server’s identity changed. Pair this phone again from your computer.";
  }
  setView("pair", { notice });
}

// `asked`: a full fetch already on its way (the first one after a pairing).
export type Fetched = { unchanged?: boolean; snapshot?: any; updatedAt?: number } | null;
export async function fetchSnapshot(since: number, asked?: Promise<Response>): Promise<Fetched> {
  const dek = await store.getDEK();
  if (!dek) throw new Error("No key on this device yet.");
  const res = await ((!since && asked) || hub.authFetch("/lumbet/snapshot" + (since ? `?since=${since}` : ""), { timeoutMs: since ? 60_000 : 120_000 }));
  if (res.status < 500) live.lastCheck = Date.now();
  if (res.status === 304) return { unchanged: true };
  if (res.status === 204) return null;
  if (!res.ok) throw Object.assign(new Error("Could not fetch the snapshot."), { status: res.status });
  const j = await res.json();
  let snapshot: any;
  try {
    snapshot = await openJSON(dek, String(j.blob || ""));
  } catch {
    throw Object.assign(new Error("This hub was reset — pair again."), { rekey: true });
  }
  const updatedAt = Number(j.updatedAt) || Number(snapshot?.generatedAt) || Date.now();
  await store.setSnapshot({ snapshot, updatedAt });
  return { snapshot, updatedAt };
}

// Makes a snapshot the one on screen, under the phone's own changes; the
// screens then do what a new snapshot asks of them.
export function adopt(snapshot: any, updatedAt: number): void {
  reconcileOverrides(snapshot);
  applyOverrides(snapshot);
  for (const step of hooks.beforeAdopt) step(snapshot);
  state.snapshot = snapshot;
  state.updatedAt = updatedAt;
  const groups: any[] = Array.isArray(snapshot?.groups) ? snapshot.groups : [];
  if (!groups.some((g) => g?.id === state.group)) state.group = groups[0]?.id ?? 0;
  applyOverrides(snapshot);
  for (const step of hooks.afterAdopt) step(snapshot);
}

export async function showStored(): Promise<boolean> {
  const kept = await store.getSnapshot().catch(() => null);
  if (!kept?.snapshot) return false;
  adopt(kept.snapshot, Number(kept.updatedAt) || 0);
  setView("app", { online: false });
  return true;
}

const FIRST_UPDATE = "Waiting for your computer to send its first update…";

let refreshing: Promise<void> | null = null;
// `pre`: the answer already in hand (a rebuild the user asked for).
export function refresh(force = false, asked?: Promise<Response>, pre?: Fetched): Promise<void> {
  if (!refreshing) {
    refreshing = doRefresh(force, asked, pre).finally(() => {
      refreshing = null;
    });
  }
  return refreshing;
}

async function doRefresh(force: boolean, asked?: Promise<Response>, pre?: Fetched): Promise<void> {
  const onScreen = state.view === "app" && state.snapshot;
  try {
    const got = pre !== undefined ? pre : await fetchSnapshot(onScreen && !force ? state.updatedAt : 0, asked);
    if (got?.unchanged || (got && got.updatedAt === state.updatedAt && onScreen)) {
      if (!state.online) setView("app", { online: true });
      return;
    }
    if (got?.snapshot) {
      adopt(got.snapshot, got.updatedAt || 0);
      return setView("app", { online: true });
    }
    if (onScreen) return;
    if (!(await showStored())) setView("waiting", { message: FIRST_UPDATE });
  } catch (e) {
    if (pairingDead(hub, e)) return deadPairing(e);
    if (e instanceof E2EError && e.code === "no_e2e") {
      return setView("error", { error: "Your sync server needs an update before Lumbet can connect. Update Kestiva on your computer." });
    }
    if (e instanceof E2EError && e.code === "config_expired") {
      const text = "Lumbet cannot check your sync server because this phone’s clock is wrong. Set the date and time to automatic, then try again.";
      if (onScreen) {
        state.online = false;
        paint();
        return toast(text, true, 6000);
      }
      return setView("error", { error: text });
    }
    if (onScreen) {
      if (state.online) {
        state.online = false;
        paint();
      }
      return;
    }
    if (!(await showStored())) setView("error", { error: (e as Error)?.message || "Could not reach your computer." });
  }
}

export async function userRefresh(): Promise<void> {
  if (screen.refreshing) return;
  screen.refreshing = true;
  for (const step of hooks.refreshing) step(true);
  try {
    await flushOutbox(true).catch(() => {});
    // A check already on its way may have left before the change the user
    // is pulling for: this one asks afresh.
    await refreshing?.catch(() => {});
    await Promise.allSettled(quietChecks);
    const pre = await askRebuild();
    // A check that started while the hub rebuilt would be shared and drop
    // the answer in hand: let it end, then adopt this one.
    while (refreshing) await refreshing.catch(() => {});
    await refresh(false, undefined, pre);
  } finally {
    screen.refreshing = false;
    for (const step of hooks.refreshing) step(false);
  }
}
// The hub rebuilds the snapshot and answers with it (or "unchanged"). An
// older hub answers neither, and a failed ask leaves the usual fetch to
// find out what is wrong: both give undefined.
async function askRebuild(): Promise<Fetched | undefined> {
  const since = state.view === "app" && state.snapshot ? Number(state.updatedAt) || 0 : 0;
  let r: any;
  try {
    r = await hub.runCommand({ type: "refresh", withSnapshot: true, since });
  } catch {
    return undefined;
  }
  if (r?.unchanged) return { unchanged: true };
  const snapshot = r?.snapshot;
  if (!snapshot || typeof snapshot !== "object" || Array.isArray(snapshot)) return undefined;
  const updatedAt = Number(r.updatedAt) || Number(snapshot.generatedAt) || Date.now();
  await store.setSnapshot({ snapshot, updatedAt }).catch(() => {});
  return { snapshot, updatedAt };
}

// How often the page asks the hub itself: with a live stream that is heard,
// rarely (the stream says when there is news); without one (none yet, or
// one that went quiet), often enough that the list follows the hub within
// seconds; and for a hub that has no stream at all, at the quiet tick.
const CHECK_LIVE_MS = 3 * 60_000;
const CHECK_UNHEARD_MS = 10_000;
const CHECK_NO_STREAM_MS = 30_000;
// The relay says something on an open stream every 10 s (a comment when
// there is no news): a stream that has said nothing for twice that long is
// dead underneath, however open it looks, and is dropped. A stream that
// has not even answered by then counts the same.
const STREAM_QUIET_MS = 20_000;

const live = {
  stream: null as AbortController | null,
  heardAt: 0,
  quietTimer: 0,
  starting: false,
  unsupported: false,
  backoff: 2000,
  retryAt: 0,
  pendingWake: false,
  listsWake: false,
  // When the hub last answered a snapshot check, and when one last left.
  lastCheck: 0,
  lastAsk: 0,
};

// When the hub last answered the page (0: not in this launch).
export const hubAnsweredAt = () => live.lastCheck;

// The quiet checks on their way (each a fetch that left while the screen
// was idle).
const quietChecks = new Set<Promise<void>>();
function quietCheck(): Promise<void> {
  live.lastAsk = Date.now();
  const check = doQuietCheck().finally(() => quietChecks.delete(check));
  quietChecks.add(check);
  return check;
}

async function doQuietCheck(): Promise<void> {
  if (!screenIdle() || navigator.onLine === false) return;
  await flushOutbox().catch(() => {});
  try {
    const got = await fetchSnapshot(state.updatedAt);
    if (got?.snapshot && got.updatedAt !== state.updatedAt && screenIdle()) {
      adopt(got.snapshot, got.updatedAt || 0);
      state.online = true;
      paint();
    } else if (!state.online) {
      state.online = true;
      paint();
    }
  } catch (e) {
    // A background check never changes the screen (a dead pairing is for
    // the foreground to show), but a list the hub no longer answers for
    // says so.
    if (pairingDead(hub, e) || !state.online || state.view !== "app") return;
    state.online = false;
    paint();
  }
}

// The hub's glance read in full and adopted whatever its stamp: once the
// phone gave actions up, their mail shows as the hub holds it, though the
// hub's glance did not change.
let rereadWanted = false;
async function rereadGlance(): Promise<void> {
  if (state.view !== "app") return;
  if (!screenIdle()) {
    rereadWanted = true;
    return;
  }
  rereadWanted = false;
  try {
    const got = await fetchSnapshot(0);
    if (!got?.snapshot) return;
    if (!screenIdle()) {
      rereadWanted = true;
      return;
    }
    // Rows scrolled in below a head that looks the same are read again too:
    // a row given back may be among them.
    for (const [k, head] of screen.heads) screen.heads.set(k, { ...head, sig: "" });
    adopt(got.snapshot, got.updatedAt || 0);
    state.online = true;
    paint();
  } catch {
    // The next check brings it.
  }
}
afterGivenUp.reread = () => void rereadGlance();

let wakeTimer = 0;
function onWake(): void {
  for (const step of hooks.wake) step();
  clearTimeout(wakeTimer);
  wakeTimer = window.setTimeout(() => {
    if (screenIdle()) return void quietCheck();
    live.pendingWake = true;
    live.listsWake = true;
    void checkOpenLists();
  }, 250);
}
// A wake that came while a sheet was open runs once the screen is idle; one
// that came while the reader lay over a page or the search reaches them
// once they are on top again.
export function runPendingWake(): void {
  if (rereadWanted && screenIdle()) void rereadGlance();
  if (live.pendingWake && screenIdle()) {
    live.pendingWake = false;
    live.listsWake = false;
    void quietCheck();
  } else if (live.listsWake) void checkOpenLists();
}

// A page or the search open on top: the list behind takes a newer snapshot
// only once they close, but their own rows are read again now when the hub
// has one, so a row whose mail left does not stay on them.
let listsSince = 0;
let listsChecking = false;
async function checkOpenLists(): Promise<void> {
  if (listsChecking || !listsOnTop() || navigator.onLine === false) return;
  listsChecking = true;
  live.listsWake = false;
  try {
    const since = Math.max(state.updatedAt, listsSince);
    const got = await fetchSnapshot(since);
    if (!got?.snapshot || !got.updatedAt || got.updatedAt === since) return;
    listsSince = got.updatedAt;
    for (const step of hooks.stale) step();
  } catch {
    // A background check never changes the screen.
  } finally {
    listsChecking = false;
  }
}
function listsOnTop(): boolean {
  return (
    state.view === "app" &&
    Boolean(screen.page || screen.search) &&
    !state.reader &&
    !state.compose &&
    !state.menu &&
    !screen.sheet &&
    document.visibilityState === "visible"
  );
}

// A stream that is open and has said something lately.
const streamHeard = () => Boolean(live.stream) && live.heardAt > 0 && Date.now() - live.heardAt < STREAM_QUIET_MS;

// The change stream is read as it comes, not through EventSource, which
// hides the relay's comments: every byte is a sign that the way to the
// relay still carries the stream.
export async function startLive(): Promise<void> {
  if (live.stream || live.starting || live.unsupported || state.view !== "app" || document.visibilityState !== "visible" || navigator.onLine === false) return;
  if (Date.now() < live.retryAt) return;
  live.starting = true;
  try {
    const res = await hub.authFetch("/notify/ticket", { method: "POST", body: "{}" });
    if (res.status === 404) {
      live.unsupported = true;
      return;
    }
    if (!res.ok) throw new Error("ticket " + res.status);
    const { ticket } = await res.json();
    if (live.stream || state.view !== "app" || document.visibilityState !== "visible") return;
    const q = new URLSearchParams({ t: String(ticket || "") });
    if (hub.hubId) q.set("hub", hub.hubId);
    const ctrl = new AbortController();
    live.stream = ctrl;
    live.heardAt = 0;
    waitQuiet(ctrl);
    void readStream(ctrl, `${location.origin}/relay/notify?${q}`);
  } catch {
    failedTry();
  } finally {
    live.starting = false;
  }
}

function failedTry(): void {
  live.retryAt = Date.now() + live.backoff;
  live.backoff = Math.min(live.backoff * 2, 60_000);
}

// From its start, and again each time it says something, a stream is
// given the quiet time before it counts as dead.
function waitQuiet(ctrl: AbortController): void {
  clearTimeout(live.quietTimer);
  live.quietTimer = window.setTimeout(() => wentQuiet(ctrl), STREAM_QUIET_MS);
}

// Nothing came for longer than the relay is ever silent: the stream is
// dropped, and the hub is asked now what the stream did not say.
function wentQuiet(ctrl: AbortController): void {
  if (live.stream !== ctrl) return;
  endStream(ctrl);
  failedTry();
  onWake();
}

function endStream(ctrl: AbortController): void {
  ctrl.abort();
  if (live.stream !== ctrl) return;
  live.stream = null;
  clearTimeout(live.quietTimer);
}

const STREAM_LINE_MAX = 64 * 1024;
async function readStream(ctrl: AbortController, url: string): Promise<void> {
  let opened = false;
  try {
    const res = await fetch(url, { signal: ctrl.signal, cache: "no-store", headers: { Accept: "text/event-stream" } });
    if (!res.ok || !res.body) throw new Error("stream " + res.status);
    const reader = res.body.getReader();
    const text = new TextDecoder();
    let buf = "";
    let event = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done || live.stream !== ctrl) break;
      live.heardAt = Date.now();
      waitQuiet(ctrl);
      if (!opened) {
        opened = true;
        live.backoff = 2000;
        // What changed while there was no stream.
        if (Date.now() - live.lastCheck > 5000) onWake();
      }
      buf += text.decode(value, { stream: true });
      for (let nl = buf.search(/\r\n|\r|\n/); nl >= 0; nl = buf.search(/\r\n|\r|\n/)) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + (buf.startsWith("\r\n", nl) ? 2 : 1));
        if (line === "") {
          if (event === "changed") onWake();
          event = "";
        } else if (line.startsWith("event:")) event = line.slice(6).trim();
      }
      if (buf.length > STREAM_LINE_MAX) break;
    }
  } catch {
    // Ended below, as a stream that closed.
  }
  if (live.stream !== ctrl) return;
  endStream(ctrl);
  // A stream the relay closed (its ticket ran out, the hub started again)
  // is asked for afresh; one that never opened waits out the back-off.
  if (opened) live.retryAt = Date.now() + live.backoff;
  else failedTry();
}

export function stopLive(): void {
  if (live.stream) endStream(live.stream);
}

// Back in the foreground the list is brought up to date, but not under a
// mail being typed or a question to Kestiva on its way (a dead pairing
// found now would change the screen under them), nor beside the user's own
// refresh, which fetches anyway. The quiet check catches up once the
// screen is idle again.
function mayRefreshOnReturn(): boolean {
  return (state.view === "app" || state.view === "error") && !state.compose && !hooks.busy.some((busy) => busy()) && !screen.refreshing;
}

let keeping = false;
let firstAsk = 0;
export function startKeepingCurrent(): void {
  if (keeping) return;
  keeping = true;
  setInterval(() => {
    // Paired before the hub had a snapshot: it is asked again until it has
    // one (no list shows, so nothing else asks).
    if (state.view === "waiting" && state.message === FIRST_UPDATE) {
      if (Date.now() - firstAsk >= CHECK_NO_STREAM_MS) {
        firstAsk = Date.now();
        void refresh();
      }
      return;
    }
    void startLive();
    runPendingWake();
    if (state.view !== "app" || document.visibilityState !== "visible" || quietChecks.size) return;
    const every = streamHeard() ? CHECK_LIVE_MS : live.unsupported ? CHECK_NO_STREAM_MS : CHECK_UNHEARD_MS;
    if (Date.now() - Math.max(live.lastCheck, live.lastAsk) < every) return;
    // Under a sheet the check waits, as a wake does, for the screen to be idle.
    if (screenIdle()) void quietCheck();
    else {
      live.lastAsk = Date.now();
      live.pendingWake = true;
    }
  }, 5000);
  const back = () => {
    if (document.visibilityState !== "visible") return;
    for (const step of hooks.wake) step();
    live.backoff = 2000;
    live.retryAt = 0;
    // The outbox first, so the glance fetched next already has its effect;
    // what waits out a server's request for a later try goes now too.
    void flushOutbox(true)
      .catch(() => {})
      .then(() => {
        if (mayRefreshOnReturn()) void refresh();
      });
    void startLive();
  };
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") return back();
    stopLive();
    for (const step of hooks.hidden) step();
    void trashNow();
  });
  window.addEventListener("pagehide", () => {
    for (const step of hooks.hidden) step();
    void trashNow();
  });
  window.addEventListener("online", back);
}
