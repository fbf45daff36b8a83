// Keyboard focus across the window: Tab and Shift+Tab visit every control
// in order and wrap at the ends, the sidebar is one stop with the arrow
// keys inside it, and F6 / Shift+F6 move between the title bar, the
// sidebar, the middle pane, the reader and the notices (see
// logic/focusorder.ts).
import { nextRegion, nextTabStop, type Stop } from "../logic/focusorder";

const focusable =
  'a[href], button, input:not([type="hidden"]), select, textarea, iframe, summary, [tabindex], [contenteditable="true"]';

function shown(el: HTMLElement): boolean {
  if (!el.getClientRects().length) return false;
  const style = getComputedStyle(el);
  return style.visibility !== "hidden" && style.display !== "none";
}

function takesFocus(el: HTMLElement): boolean {
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.tabIndex < 0) return false;
  if (el.closest("[inert], fieldset[disabled]")) return false;
  return shown(el);
}

// The controls Tab can reach, in document order.
function controls(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(focusable)].filter(takesFocus);
}

function stopOf(el: HTMLElement): Stop {
  const inSidebar = el.closest(".sidebar") !== null;
  return {
    group: inSidebar ? "sidebar" : "",
    current: inSidebar && (el.getAttribute("aria-current") === "page" || el.classList.contains("current")),
  };
}

// The window's regions, in the order F6 visits them; the notices' strip is
// one while it holds any.
function regions(): HTMLElement[] {
  const out: HTMLElement[] = [];
  const bar = document.querySelector<HTMLElement>("header.titlebar");
  if (bar) out.push(bar);
  const panes = document.querySelector<HTMLElement>("main.panes");
  const body = panes ? [...panes.children] : [...document.querySelectorAll("main.settings, main.onboarding")];
  for (const el of body) {
    if (!(el instanceof HTMLElement) || !shown(el)) continue;
    if (el.matches(".notices") && !el.querySelector(".notice")) continue;
    out.push(el);
  }
  return out;
}

// Where focus goes in a region: the sidebar's current entry, the list
// itself, else the region's first control, else the region.
function focusRegion(r: HTMLElement): void {
  const inside = [...r.querySelectorAll<HTMLElement>(focusable)].filter(takesFocus);
  const target =
    (r.matches(".sidebar") ? inside.find((el) => stopOf(el).current) : null) ??
    r.querySelector<HTMLElement>(".scroller") ??
    inside[0] ??
    null;
  if (target) {
    target.focus();
    return;
  }
  if (!r.hasAttribute("tabindex")) r.tabIndex = -1;
  r.focus();
}

function inField(el: Element | null): boolean {
  const h = el as HTMLElement | null;
  return !!h && (h.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(h.tagName));
}

// Handles Tab, F6 and the sidebar's arrow keys; answers whether it did.
export function onFocusKey(ev: KeyboardEvent): boolean {
  if (ev.defaultPrevented || ev.ctrlKey || ev.altKey || ev.metaKey) return false;
  const active = document.activeElement as HTMLElement | null;
  if (ev.key === "Tab") {
    const list = controls();
    const at = active ? list.indexOf(active) : -1;
    const next = nextTabStop(list.map(stopOf), at, ev.shiftKey ? -1 : 1);
    if (next < 0) return false;
    ev.preventDefault();
    list[next].focus();
    return true;
  }
  if (ev.key === "F6") {
    const rs = regions();
    const at = active ? rs.findIndex((r) => r.contains(active)) : -1;
    const next = nextRegion(rs.length, at, ev.shiftKey ? -1 : 1);
    if (next < 0) return false;
    ev.preventDefault();
    focusRegion(rs[next]);
    return true;
  }
  const sidebar = active?.closest<HTMLElement>(".sidebar");
  if ((ev.key === "ArrowDown" || ev.key === "ArrowUp") && active && sidebar && !inField(active)) {
    const inside = [...sidebar.querySelectorAll<HTMLElement>(focusable)].filter(takesFocus);
    const i = inside.indexOf(active);
    const j = i + (ev.key === "ArrowDown" ? 1 : -1);
    if (i < 0 || j < 0 || j >= inside.length) return false;
    ev.preventDefault();
    inside[j].focus();
    return true;
  }
  return false;
}

// After j or k moved the selection, the keys that follow (Enter, e, #…)
// act on the list: focus moves there unless it is in the list or the
// reader already.
export function focusListForKeys(): void {
  const active = document.activeElement;
  if (active && (active.closest(".list") || active.closest(".reader"))) return;
  document.querySelector<HTMLElement>(".list .scroller")?.focus({ preventScroll: true });
}
