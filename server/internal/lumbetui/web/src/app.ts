// The boot file: it mounts the screens on the core (the painter, the hooks
// and the ways one screen opens another), dispatches the taps to the screen
// that owns them, loads the later screens on first use, and starts the app.
import * as ahead from "./ahead.js";
import { BUILD, HUB_ID_KEY, hooks, hub, idle, isInstalled, mark, nav, paintUnlessSheet, setView, state } from "./core.js";
import { parsePin } from "./e2e.js";
import { Refusal } from "./hub.js";
import * as gestures from "./gestures.js";
import * as joins from "./joins.js";
import * as list from "./list.js";
import { type OutboxOp, flushOutbox, graces, markOutboxPending, reloadOverrides, undoTrash } from "./local.js";
import { keepBody } from "./mail.js";
import * as menu from "./menu.js";
import * as pair from "./pair.js";
import { fragmentParams, hubIdOfURL } from "./pairlink.js";
import * as reader from "./reader.js";
import { type Child, actionOf, h } from "./render.js";
import { rowsOnScreen } from "./rows.js";
import * as search from "./search.js";
import * as store from "./store.js";
import { adopt, refresh, startKeepingCurrent, startLive, stopLive } from "./sync.js";
import { confirmBox, toast } from "./widgets.js";

interface Address {
  code: string;
  pk: string;
  pinDamaged: boolean;
  open: Record<string, string> | null;
  join: string;
  hubId: string;
}

// Read before anything is sent, then stripped from the address bar so no
// code, key or mail pointer stays in the history or a bookmark.
function readAddress(): Address {
  const u = new URL(location.href);
  const frag = fragmentParams(u);
  const pk = (frag.get("pk") || "").trim();
  const open = frag.get("open")
    ? { id: frag.get("open") || "", acct: frag.get("acct") || "", mid: frag.get("mid") || "", from: frag.get("from") || "", subj: frag.get("subj") || "" }
    : null;
  const addr: Address = {
    code: (frag.get("code") || "").trim(),
    pk,
    pinDamaged: pk !== "" && !parsePin(pk),
    open,
    join: frag.get("join") || "",
    hubId: hubIdOfURL(u) || frag.get("hub") || "",
  };
  if (u.hash || u.searchParams.has("code")) {
    u.hash = "";
    u.searchParams.delete("code");
    history.replaceState(history.state, "", u.pathname + u.search);
  }
  return addr;
}

// The later screens are modules of their own, fetched when first needed
// (and at the first idle moment after the app screen shows), so start-up
// fetches and evaluates only what the first paint draws. They go through
// the same import map, build number and service-worker cache as the rest.
const loaders = {
  actions: () => import("./actions.js"),
  assistant: () => import("./assistant.js"),
  calendar: () => import("./calendar.js"),
  compose: () => import("./compose.js"),
  edition: () => import("./edition.js"),
  viewer: () => import("./viewer.js"),
  perf: () => import("./perf.js"),
};
type Loaders = typeof loaders;
type LazyName = keyof Loaders;
type Mod<K extends LazyName> = Awaited<ReturnType<Loaders[K]>>;
const mods: { [K in LazyName]?: Mod<K> } = {};
const loading = new Map<LazyName, Promise<unknown>>();
const lazyFailed = new Set<LazyName>();

function lazy<K extends LazyName>(name: K): Promise<Mod<K>> {
  const have = mods[name];
  if (have) return Promise.resolve(have);
  let p = loading.get(name) as Promise<Mod<K>> | undefined;
  if (!p) {
    p = (loaders[name]() as Promise<Mod<K>>).then(
      (m) => {
        (mods as Record<string, unknown>)[name] = m;
        lazyFailed.delete(name);
        return m;
      },
      (e) => {
        loading.delete(name);
        lazyFailed.add(name);
        throw e;
      },
    );
    loading.set(name, p);
  }
  return p;
}

// Runs job with the module: at once when it is loaded, else once it is.
function withMod<K extends LazyName>(name: K, job: (m: Mod<K>) => void): void {
  const m = mods[name];
  if (m) return job(m);
  lazy(name).then(job, () => toast("Lumbet could not load this screen. Check your connection and try again.", true));
}

// A part of the screen a module draws: a spinner until it has loaded.
function lazyPart<K extends LazyName>(name: K, draw: (m: Mod<K>) => Child): Child {
  const m = mods[name];
  if (m) return draw(m);
  if (lazyFailed.has(name) && !loading.has(name)) {
    return h("p", { class: "error", text: "Lumbet could not load this screen." }, h("button", { action: "lazy-retry:" + name, text: "Try again" }));
  }
  lazy(name).then(
    () => paintUnlessSheet(),
    () => paintUnlessSheet(),
  );
  return h("div", { class: "spinner" });
}

// Which module a tap belongs to (the screens it draws and their buttons).
const OWNED: [RegExp, LazyName][] = [
  [/^(cal-|close-event$|event-|event:|close-editor$|save-event$|rsvp:|task-|hours)/, "calendar"],
  [/^(edition-|receipts-)/, "edition"],
  [/^(ask$|ask-mail$|close-ask$|ask-send$|memory|close-memory$|approve:|dismiss:)/, "assistant"],
  [/^(close-compose$|compose-new$|reply$|reply-all$|forward$|send$|undo-send:|free-times$|suggest:|quick-)/, "compose"],
  [/^(note$|note-close$|note-delete$|set-aside-mail$|unsubscribe$|summarize$|invite:|fyi:|fyi-|remember|todo-|remind$|close-snooze$|snooze:|undo-snooze:|sender:|undo-sender:)/, "actions"],
  [/^(close-viewer$|viewer-)/, "viewer"],
  [/^perf-/, "perf"],
];

// Once the app screen is up and the phone is idle, the later screens are
// fetched, so the first tap on one does not wait for the network.
let prefetched = false;
function prefetchScreens(): void {
  if (prefetched) return;
  prefetched = true;
  idle(() => {
    for (const name of Object.keys(loaders) as LazyName[]) void lazy(name).catch(() => {});
  }, 3000);
}


// ---- the screens mounted on the core ----

// The screens always present, in the order a tap is offered to them.
const screens = [pair, list, search, menu, joins, reader];

function onAction(action: string): void {
  const owner = OWNED.find(([re]) => re.test(action))?.[1];
  if (owner) return withMod(owner, (m) => void m.onAction(action));
  if (action.startsWith("lazy-retry:")) {
    lazyFailed.delete(action.slice(11) as LazyName);
    return hooks.paint();
  }
  if (action === "retry") return void refresh(true);
  if (action.startsWith("undo-trash:")) return undoTrash(action.slice(11));
  for (const s of screens) if (s.onAction(action)) return;
}

function mount(): void {
  hooks.paint = () => (state.view === "app" ? list.paintAppScreen() : pair.paintOutsideApp());
  hooks.enterApp.push(
    () => void startLive(),
    () => void joins.checkJoins(),
    prefetchScreens,
    ahead.scheduleWarmup,
    reader.openPendingMail,
  );
  hooks.leaveApp.push(stopLive);
  hooks.beforeAdopt.push(list.keepScrolledRows);
  hooks.afterAdopt.push(
    list.rereadAfterSnapshot,
    (snapshot) => mods.calendar?.settleCalendarSwitches(snapshot),
    list.announceNewMail,
    () => mods.edition?.editionAfterSnapshot(),
    () => mods.edition?.receiptsAfterSnapshot(),
    ahead.aheadAfterSnapshot,
  );
  hooks.refreshing.push(list.showRefreshing);
  hooks.hidden.push(() => mods.compose?.flushSendsNow());
  hooks.wake.push(() => void joins.checkJoins(), reader.rereadOpenInvitation);
  hooks.stale.push(() => void search.searchAgain(), () => void list.pageAgain());
  hooks.busy.push(() => Boolean(mods.assistant?.askOnItsWay()));
  Object.assign(nav, {
    action: onAction,
    openRow: reader.openRow,
    openAnyRow: reader.openAnyRow,
    closeReader: reader.closeReader,
    loadThread: reader.loadThread,
    openCompose: (d: any) => withMod("compose", (m) => m.openCompose(d)),
    pickGroup: list.pickGroup,
    mountQuickReply: (row: any) => withMod("compose", (m) => m.mountQuickReply(row)),
    showInfoLines: (row: any, info: any) => withMod("actions", (m) => m.showInfoLines(row, info)),
    openAttachment: (message: any, att: any) => withMod("viewer", (m) => void m.openAttachment(message, att)),
    calendarView: () => lazyPart("calendar", (m) => m.calendarView()),
    editionView: (group: any) => lazyPart("edition", (m) => m.editionView(group)),
    receiptsView: (group: any) => lazyPart("edition", (m) => m.receiptsView(group)),
    loadOlderEdition: () => void mods.edition?.loadOlderEdition(),
    sourceOf: (id: string) => mods.edition?.sourceOf(id) || {},
    sheets: () => ({
      search: search.searchSheet(),
      reader: reader.readerSheet(),
      // The composer's element lives while it is open, so typing survives repaints.
      compose: state.compose ? mods.compose?.composeEl || null : null,
      menu: state.menu ? menu.sideMenu() : null,
    }),
  });
}

// preview.html: the real screens over its mock data, for design review,
// with no pairing and no server: commands answer from the mock, every other
// hub call is "not found", nothing stored is read and no worker is
// registered. The screen comes from the page's "screen" query.
interface Preview {
  snapshot: any;
  bodies?: Record<string, { body?: string; html?: string }>;
  answers?: Record<string, any>;
}
function bootPreview(p: Preview, show: string): void {
  hub.runCommand = async (cmd: Record<string, unknown>) => {
    const a = p.answers?.[String(cmd.type)];
    if (a === undefined) throw new Refusal("The preview has no answer for this.");
    return JSON.parse(JSON.stringify(a));
  };
  hub.authFetch = async () => new Response(null, { status: 404 });
  for (const [id, b] of Object.entries(p.bodies || {})) keepBody(id, { body: String(b.body || ""), html: String(b.html || ""), ip: null });
  if (show === "pair") return setView("pair");
  if (show === "waiting") return setView("waiting");
  if (show === "error") return setView("error");
  adopt(p.snapshot, Date.now());
  setView("app", { online: show !== "offline" });
  const first = rowsOnScreen().find((r) => !r?.bundle);
  const actions: Record<string, () => void> = {
    reader: () => first && reader.openRow(String(first.id)),
    compose: () => onAction("compose-new"),
    calendar: () => onAction("calendar-tab"),
    menu: () => onAction("menu"),
    search: () => onAction("search"),
    more: () => onAction("more-sheet"),
    ask: () => onAction("ask"),
  };
  actions[show]?.();
}

async function boot(): Promise<void> {
  mark("boot:shell");
  mount();
  const addr = readAddress();
  document.addEventListener("change", (ev) => {
    const t = ev.target as HTMLInputElement | null;
    const day = t?.classList?.contains("day-label") ? t.dataset.day : "";
    if (day) withMod("calendar", (m) => void m.saveDayLabel(day, t!.value));
  });
  document.addEventListener(
    "touchstart",
    (ev) => {
      list.noteTouch();
      gestures.onTouchStart(ev);
      ahead.aheadOnRest(ev.target);
    },
    { passive: true },
  );
  document.addEventListener(
    "touchmove",
    (ev) => {
      list.noteTouch();
      gestures.onTouchMove(ev);
    },
    { passive: true },
  );
  document.addEventListener("touchend", gestures.onTouchEnd, { passive: true });
  document.addEventListener("touchcancel", gestures.onTouchEnd, { passive: true });
  document.addEventListener("click", (ev) => {
    // A tap on a sheet's edge strip belongs to what lies under it.
    const strip = (ev.target as Element | null)?.classList?.contains("edge-back") ? (ev.target as HTMLElement) : null;
    if (strip) {
      const { clientX: x, clientY: y } = ev as MouseEvent;
      strip.style.pointerEvents = "none";
      const under = document.elementFromPoint(x, y) as HTMLElement | null;
      strip.style.pointerEvents = "";
      ev.preventDefault();
      return void under?.click();
    }
    const grid = (ev.target as Element | null)?.classList?.contains("grid") ? (ev.target as HTMLElement) : null;
    if (grid?.dataset.day && actionOf(ev.target) === null) {
      const day = grid.dataset.day;
      const y = (ev as MouseEvent).offsetY;
      return withMod("calendar", (m) => m.slotTap(day, y));
    }
    if (ev.target instanceof Element) reader.closeMoreActionsUnless(ev.target);
    const hit = actionOf(ev.target);
    if (!hit) return;
    ev.preventDefault();
    if (gestures.justSwiped(ev.target)) return;
    onAction(hit.action);
  });
  const preview = (globalThis as any).__lumbetPreview;
  if (preview) return bootPreview(preview, new URLSearchParams(location.search).get("screen") || "list");
  if ("serviceWorker" in navigator) {
    navigator.serviceWorker.register(`./sw.js?v=${BUILD}`).catch(() => {});
    navigator.serviceWorker.addEventListener("message", (ev) => {
      if (ev.data?.type === "open-mail") reader.openMailFromNotice(ev.data.mail);
      if (ev.data?.type === "open-join") {
        joins.lookForJoin(String(ev.data.requestId || ""));
        void joins.checkJoins(true);
      }
    });
    // A new build's worker took over and dropped this build's cache: the
    // page reloads into the new build at the next quiet moment (never over
    // an open composer or a send in its Undo window), before a lazy module
    // fails its pin or gets "not this build".
    const hadController = Boolean(navigator.serviceWorker.controller);
    navigator.serviceWorker.addEventListener("controllerchange", () => {
      if (!hadController) return;
      const tryReload = () => {
        if (state.compose || mods.compose?.sendJobs.size || graces.size || pair.unpairing || pair.pairing) return void setTimeout(() => idle(tryReload, 2000), 1000);
        location.reload();
      };
      idle(tryReload, 2000);
    });
  }
  if (addr.open) reader.openMailFromNotice(addr.open);
  if (addr.join) joins.lookForJoin(addr.join);
  if (localStorage.getItem("kestiva.lumbet.perf") === "1") withMod("perf", (m) => m.showSpeed());
  navigator.storage?.persist?.().catch(() => {});
  if (addr.code && (!addr.pk || addr.pinDamaged)) {
    return setView("pair", {
      notice: addr.pinDamaged ? "This QR code is damaged. Scan it again." : "This code is from an older Kestiva. Update Kestiva on your computer, then scan its new QR code.",
    });
  }
  await store.preload(["accessToken", "refreshToken", "e2ePin", "e2eConfig", "dek", "outbox", "snapshot", "selectedGroup"]).catch(() => {});
  const isPaired = await store.paired().catch(() => false);
  const storedHub = localStorage.getItem(HUB_ID_KEY) || (await store.pinnedHubId().catch(() => ""));
  hub.setHub(addr.hubId || storedHub);
  if (isPaired && addr.hubId && storedHub && addr.hubId !== storedHub) {
    if (addr.code) {
      const other = await confirmBox(
        "Pair with another sync server?",
        "This link is for a different sync server than the one this phone uses. Pair only if you got the link from Kestiva on your own computer. Lumbet then forgets the current pairing.",
        "Pair",
      );
      if (!other) {
        addr.code = "";
        hub.setHub(storedHub);
      }
    } else {
      const again = await confirmBox(
        "This link is for another sync server",
        "This phone is paired with a different sync server. To use the one in this link, pair again from Kestiva on your computer. Lumbet then forgets the current pairing.",
        "Pair again",
      );
      if (again) {
        await store.reset();
        localStorage.removeItem(HUB_ID_KEY);
        return setView("pair");
      }
      hub.setHub(storedHub);
    }
  }
  if (addr.code) {
    const pin = parsePin(addr.pk) as Uint8Array;
    if (!isInstalled()) return setView("pair", { installFirst: { code: addr.code, pin, hubId: addr.hubId } });
    return pair.pairWith(addr.code, pin, addr.hubId || hub.hubId);
  }
  if (!isPaired) return setView("pair");
  if (!(await store.getPin(hub.hubId))) {
    return setView("pair", {
      notice: "Lumbet now encrypts everything between this phone and your sync server. Scan the QR code in Kestiva on your computer (Settings → Lumbet) once to turn it on.",
    });
  }
  if (!(await store.getDEK())) return pair.waitForKey();
  reloadOverrides();
  markOutboxPending((await store.getOutbox().catch(() => [])) as OutboxOp[]);
  const kept = await store.getSnapshot().catch(() => null);
  const picked = await store.getSelectedGroup().catch(() => null);
  if (typeof picked === "number") state.group = picked;
  if (kept?.snapshot) {
    mark("boot:snapshot");
    adopt(kept.snapshot, Number(kept.updatedAt) || 0);
    setView("app", { online: true });
  }
  idle(() => void store.mailPrune(400, 21 * 86400_000, 86400_000), 5000);
  idle(() => void store.migrateAtRest(), 8000);
  startKeepingCurrent();
  await flushOutbox().catch(() => {});
  await refresh();
}

void boot();
