// The touch gestures on the app screen: pull to refresh, a row swiped to
// delete or to toggle read, and a swipe back from the left edge of a sheet.
import { nav, screen, sheetOpen, state } from "./core.js";
import { trashRow, triageRow } from "./local.js";
import { h } from "./render.js";
import { rowsOnScreen } from "./rows.js";
import { userRefresh } from "./sync.js";

const PULL_FIRE = 90;
const PULL_MAX = 190;
const SWIPE_MIN = 96;
const EDGE = 44;
const gesture = { x0: 0, y0: 0, dx: 0, dy: 0, kind: "" as "" | "pull" | "swipe" | "back" | "none", edge: false, row: null as HTMLElement | null, endedAt: 0, swiped: null as HTMLElement | null, pullEl: null as HTMLElement | null };

export function onTouchStart(ev: TouchEvent): void {
  const t = ev.touches[0];
  if (ev.touches.length !== 1 || !t) {
    gesture.kind = "none";
    return;
  }
  const target = ev.target as Element | null;
  Object.assign(gesture, {
    x0: t.clientX,
    y0: t.clientY,
    dx: 0,
    dy: 0,
    kind: "",
    edge: t.clientX <= EDGE,
    // Bundle rows open as a page and are never swiped.
    row: (target?.closest?.(".list .row:not(.bundle), .page .row:not(.bundle), .search .row:not(.bundle)") as HTMLElement | null) || null,
  });
}

export function onTouchMove(ev: TouchEvent): void {
  const t = ev.touches[0];
  if (!t || gesture.kind === "none") return;
  gesture.dx = t.clientX - gesture.x0;
  gesture.dy = t.clientY - gesture.y0;
  const { dx, dy } = gesture;
  if (!gesture.kind) {
    if (Math.abs(dx) < 10 && Math.abs(dy) < 10) return;
    const sideways = Math.abs(dx) > Math.abs(dy);
    if (gesture.edge && sideways && dx > 0) gesture.kind = "back";
    else if (sideways && gesture.row && !gesture.edge) gesture.kind = "swipe";
    else if (!sideways && dy > 0 && (window.scrollY || 0) <= 0 && state.view === "app" && state.tab === "mail" && !sheetOpen() && !screen.refreshing) gesture.kind = "pull";
    else gesture.kind = "none";
  }
  if (gesture.kind === "swipe" && gesture.row) {
    gesture.row.classList.add("swiping");
    gesture.row.classList.toggle("swipe-left", dx <= -SWIPE_MIN);
    gesture.row.classList.toggle("swipe-right", dx >= SWIPE_MIN);
    gesture.row.style.transform = `translateX(${dx}px)`;
  } else if (gesture.kind === "pull") {
    // The indicator follows the finger, held back past the firing point.
    const d = Math.min(PULL_MAX, dy <= PULL_FIRE ? dy : PULL_FIRE + (dy - PULL_FIRE) / 2);
    if (!gesture.pullEl) {
      gesture.pullEl = h("div", { class: "pull", role: "status" });
      document.body.appendChild(gesture.pullEl);
    }
    gesture.pullEl.textContent = dy >= PULL_FIRE ? "Release to refresh" : "Pull to refresh";
    gesture.pullEl.classList.toggle("ready", dy >= PULL_FIRE);
    gesture.pullEl.style.transform = `translateY(${d}px)`;
  }
}

export function onTouchEnd(): void {
  const { kind, dx, dy, row } = gesture;
  gesture.kind = "none";
  if (kind === "swipe") {
    gesture.endedAt = Date.now();
    gesture.swiped = row;
  }
  gesture.pullEl?.remove();
  gesture.pullEl = null;
  if (kind === "pull" && dy >= PULL_FIRE) void userRefresh();
  if (kind === "back" && dx >= SWIPE_MIN) {
    if (state.reader) nav.closeReader();
    else if (screen.page) nav.action("close-page");
    else if (screen.search) nav.action("close-search");
  }
  if (kind === "swipe" && row) {
    row.classList.remove("swiping", "swipe-left", "swipe-right");
    row.style.transform = "";
    const id = row.dataset.id || "";
    const r = rowsOnScreen().find((x) => String(x?.id) === id && !x?.bundle);
    if (!r || Math.abs(dx) < SWIPE_MIN) return;
    if (dx < 0) trashRow(r);
    else void triageRow(r, r.read ? "unread" : "read");
  }
}

// A swipe never also counts as a tap on its row.
export function justSwiped(target: EventTarget | null): boolean {
  return Boolean(gesture.swiped?.contains(target as Node)) && Date.now() - gesture.endedAt < 400;
}
