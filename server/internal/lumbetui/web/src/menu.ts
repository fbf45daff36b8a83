// The side menu: the sync server's state, the requests still holding an
// address, Memory and working hours, notifications, remote images, and
// Unpair.
import { BUILD, currentGroup, hasCap, hub, nav, paint, screen, state } from "./core.js";
import { imagePrefs, privacyState, saveImagePrefs } from "./mail.js";
import { push, readPushState, toggleNotifications } from "./push.js";
import { Refusal } from "./hub.js";
import { decodeEntities, h } from "./render.js";
import { runPendingWake } from "./sync.js";
import { healthNotices, relativeTime, toast } from "./widgets.js";

const held = { list: [] as any[], marks: {} as Record<string, { text: string; freed: boolean; busy: boolean }>, known: false };

async function loadHeld(): Promise<void> {
  try {
    const res = await hub.authFetch("/join/held");
    if (res.status === 404) {
      held.known = false;
      return;
    }
    if (!res.ok) return;
    const j = await res.json();
    held.list = Array.isArray(j?.held) ? j.held : [];
    held.known = true;
  } catch {
    // The menu shows what it had.
  }
}

function heldSection(): HTMLElement | null {
  if (!held.known || !held.list.length) return null;
  return h(
    "section",
    { class: "held" },
    h("h3", { text: "Requests still holding your address" }),
    h("p", { class: "quiet", text: "A request that a new device started and did not finish keeps this address busy. Free it to start the join again." }),
    held.list.map((r) => {
      const id = String(r?.requestId || "");
      const m = held.marks[id];
      const since = Number(r?.heldSince || r?.since || r?.createdAt) || 0;
      return h(
        "div",
        { class: "held-request", "data-id": id },
        h("p", { text: decodeEntities(String(r?.name || r?.deviceName || "")) || "A new device" }),
        since ? h("p", { class: "quiet", text: "Holding since " + relativeTime(since < 1e12 ? since * 1000 : since) }) : null,
        m?.text ? h("p", { class: m.freed ? "result" : "error", text: m.text }) : null,
        m?.freed ? null : h("button", { class: "free", action: "join-free:" + id, disabled: Boolean(m?.busy), text: m?.busy ? "Freeing…" : "Free this address" }),
      );
    }),
  );
}

async function freeHeld(id: string): Promise<void> {
  if (held.marks[id]?.busy) return;
  held.marks[id] = { text: "", freed: false, busy: true };
  paint();
  let status = 0;
  let error = "";
  try {
    const res = await hub.authFetch("/join/free", { method: "POST", body: JSON.stringify({ requestId: id }) });
    status = res.status;
    if (!res.ok) error = String((await res.json().catch(() => null))?.error || "");
  } catch {
    status = 0;
  }
  const m = { text: "", freed: false, busy: false };
  if (status === 200 || status === 204) Object.assign(m, { text: "Address freed. You can start the join again on the new device.", freed: true });
  else if (status === 404 || error === "not_found") m.text = "This request no longer holds the address.";
  else if (status === 502 || error === "relay_unreachable") m.text = "The relay is unreachable. Try again.";
  else m.text = "Lumbet cannot reach your sync server. Try again.";
  held.marks[id] = m;
  paint();
}

export function sideMenu(): HTMLElement {
  const p = push;
  const note =
    p.permission === "denied"
      ? "To get notifications, allow them for Lumbet in your phone settings."
      : p.error || "Lumbet tells you about new mail from VIPs, new “Worth a look” picks and new watch hits. Other mail stays quiet.";
  return h(
    "aside",
    { class: "menu sheet", role: "dialog" },
    h("button", { class: "back", action: "close-menu", text: "Close" }),
    h("h2", { text: "Kestiva Lumbet" }),
    h(
      "dl",
      { class: "server" },
      h("dt", { text: "Status" }),
      h("dd", { class: "status", text: state.online ? "Connected" : "Offline" }),
      state.updatedAt ? [h("dt", { text: "Last update" }), h("dd", { class: "updated", text: relativeTime(state.updatedAt > 1e12 ? state.updatedAt : Date.now()) })] : null,
      hub.hubId ? [h("dt", { text: "Server ID" }), h("dd", { text: hub.hubId })] : null,
      h("dt", { text: "AI" }),
      h("dd", { class: "ai", text: currentGroup()?.aiEnabled ? "On" : "Off" }),
    ),
    healthNotices(currentGroup()),
    heldSection(),
    currentGroup()?.aiEnabled || Number(currentGroup()?.memoryWaiting) > 0
      ? h("button", { class: "memory-open", action: "memory" }, h("span", { text: "Memory" }), Number(currentGroup()?.memoryWaiting) > 0 ? h("span", { class: "n", text: String(currentGroup().memoryWaiting) }) : null)
      : null,
    hasCap("availability") ? h("button", { class: "hours-open", action: "hours", text: "Working hours" }) : null,
    h(
      "div",
      { class: "notifications" },
      p.permission === "denied"
        ? h("span", { class: "state", text: "Blocked" })
        : h("button", { class: "switch", action: "notifications", "aria-pressed": p.on ? "true" : "false", disabled: p.busy, text: p.on ? "Notifications on" : "Notifications off" }),
      h("p", { class: "quiet note", text: note }),
    ),
    hasCap("images")
      ? h("button", { class: "switch images-global", action: "images-global", "aria-pressed": imagePrefs().global ? "true" : "false", disabled: privacyState.globalBusy, text: "Show remote images" })
      : null,
    h("button", { class: "danger", action: "unpair", text: "Unpair this phone" }),
    h("button", { class: "quiet version", action: "perf-toggle", text: "Version b" + BUILD }),
  );
}

async function toggleGlobalImages(): Promise<void> {
  if (privacyState.globalBusy || !hasCap("images")) return;
  const before = imagePrefs();
  const on = !before.global;
  privacyState.globalBusy = true;
  saveImagePrefs({ ...before, global: on });
  if (state.menu) paint();
  try {
    await hub.runCommand({ type: "images_global", on });
  } catch (e) {
    saveImagePrefs({ ...imagePrefs(), global: before.global });
    toast(e instanceof Refusal ? e.message : "Kestiva cannot change that now.", true);
  } finally {
    privacyState.globalBusy = false;
    if (state.menu) paint();
  }
}

// The taps on the side menu.
export function onAction(action: string): boolean {
  switch (action) {
    case "menu":
      if (screen.sheet) nav.action("close-sheet");
      state.menu = true;
      paint();
      void readPushState().then(paint);
      void loadHeld().then(() => state.menu && paint());
      return true;
    case "close-menu":
      state.menu = false;
      paint();
      runPendingWake();
      return true;
    case "notifications":
      void toggleNotifications();
      return true;
    case "images-global":
      void toggleGlobalImages();
      return true;
  }
  if (action.startsWith("join-free:")) void freeHeld(action.slice(10));
  else return false;
  return true;
}
