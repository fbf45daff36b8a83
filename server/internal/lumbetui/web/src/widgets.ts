// The shared widgets of the phone app's screens: toasts, the confirm box,
// times and sizes in words, the sync-health notices, the edge strip that a
// swipe back starts on. Drawing only: no state of their own beyond a toast.
import { h } from "./render.js";

let toastTimer = 0;
export function toast(text: string, error = false, ms = 5000, undo?: string): void {
  document.querySelector(".toast")?.remove();
  const el = h("div", { class: error ? "toast error" : "toast", role: "status" }, h("span", { text }), undo ? h("button", { class: "undo", action: undo, text: "Undo" }) : null);
  document.body.appendChild(el);
  clearTimeout(toastTimer);
  toastTimer = window.setTimeout(() => el.remove(), ms);
}

export function confirmBox(title: string, text: string, ok: string, danger = false): Promise<boolean> {
  return new Promise((resolve) => {
    const close = (v: boolean) => {
      box.remove();
      resolve(v);
    };
    const box = h(
      "div",
      { class: "dialog", role: "dialog" },
      h(
        "div",
        { class: "box" },
        h("h2", { text: title }),
        h("p", { text }),
        h(
          "div",
          { class: "buttons" },
          h("button", { text: "Cancel", onclick: () => close(false) }),
          h("button", { class: danger ? "danger" : "primary", text: ok, onclick: () => close(true) }),
        ),
      ),
    );
    document.body.appendChild(box);
  });
}

// One formatter each: making one per row costs a long list its first paint.
const clockFormat = new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" });
const dayFormat = new Intl.DateTimeFormat([], { month: "short", day: "numeric" });
export function timeText(ts: number): string {
  if (!ts) return "";
  const d = new Date(ts);
  const now = new Date();
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return sameDay ? clockFormat.format(d) : dayFormat.format(d);
}
// When a waiting send is tried again, as a computer's Outbox says it.
export function nextTryText(at: number): string {
  if (!(at > 0)) return "";
  const t = new Date(at);
  if (t.toDateString() === new Date().toDateString()) return `Next try at ${clockFormat.format(t)}.`;
  return `Next try ${dayFormat.format(t)} at ${clockFormat.format(t)}.`;
}
export function relativeTime(ts: number, now = Date.now()): string {
  const s = Math.max(0, Math.round((now - ts) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  const d = Math.floor(s / 86400);
  return d === 1 ? "yesterday" : `${d} days ago`;
}

export function countText(n: number): string {
  return n > 999 ? `${Math.floor(n / 1000)}k` : String(n);
}

const HEALTH_STATES = new Set(["provider_outage", "rate_limited", "network", "degraded", "auth_error"]);
export function providerOf(p: string): { name: string; side: string } {
  const s = String(p || "").toLowerCase();
  if (s === "icloud") return { name: "iCloud Mail", side: "Apple's side" };
  if (["gmail", "google"].includes(s)) return { name: "Gmail", side: "Google's side" };
  if (["outlook", "microsoft", "office365", "hotmail"].includes(s)) return { name: "Outlook", side: "Microsoft's side" };
  return { name: "Your mail provider", side: "the provider's side" };
}
export function healthText(stateName: string, provider: string, address: string): string {
  const p = providerOf(provider);
  switch (stateName) {
    case "auth_error":
      return `Sign in to ${address || "this account"} again in Kestiva on your computer. Mail for this account stopped until you do.`;
    case "provider_outage":
      return `${p.name} is having problems on ${p.side}. New mail may be late. Kestiva keeps retrying.`;
    case "rate_limited":
      return `${p.name} is limiting requests from Kestiva. New mail may be late. Kestiva slows down and retries.`;
    case "network":
      return `Your sync server cannot reach ${p.name}. New mail may be late. Kestiva keeps retrying.`;
    default:
      return `${p.name} sync has errors. New mail may be late. Kestiva keeps retrying.`;
  }
}
function sinceText(ms: number): string {
  const d = new Date(ms);
  return d.toDateString() === new Date().toDateString() ? d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }) : d.toLocaleString([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}
export function healthNotices(group: any): HTMLElement[] {
  const out: HTMLElement[] = [];
  for (const a of Array.isArray(group?.accounts) ? group.accounts : []) {
    const hs = a?.syncHealth;
    if (!hs || !HEALTH_STATES.has(String(hs.state))) continue;
    const st = String(hs.state);
    const since = Number(hs.since) ? (Number(hs.since) < 1e12 ? Number(hs.since) * 1000 : Number(hs.since)) : 0;
    out.push(
      h(
        "div",
        { class: "health", role: "status" },
        h("p", { text: healthText(st, String(hs.provider || ""), String(a.email || "")) }),
        h("p", { class: "quiet", text: [String(a.email || ""), st !== "auth_error" && since ? "since " + sinceText(since) : ""].filter(Boolean).join(" · ") }),
      ),
    );
  }
  return out;
}

export function sizeText(n: number): string {
  return n >= 1024 * 1024 ? `${(n / (1024 * 1024)).toFixed(1)} MB` : `${Math.max(1, Math.round(n / 1024))} KB`;
}
export function kindOf(filename: string): string {
  const ext = /\.([A-Za-z0-9]+)$/.exec(filename)?.[1] || "";
  return ext ? ext.slice(0, 4).toUpperCase() : "FILE";
}

export function downloadFile(f: File): void {
  const u = URL.createObjectURL(f);
  const a = h("a", { href: u, download: f.name }) as HTMLAnchorElement;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(u), 30_000);
}
export const UNDO_MS = 4000;

// How long a send or a delete waits for its Undo before it goes; tests
// shorten it to see it go, or widen it to tap Undo on a loaded machine.
export function undoWindow(): number {
  return (globalThis as any).__lumbetUndoMs ?? UNDO_MS;
}

// A toast whose Undo the hub carries out whenever it is asked. It offers it
// for five seconds; tests hold it longer (__lumbetToastMs), since on a
// loaded machine their tap on Undo can come later than that.
export function undoToast(text: string, undo: string): void {
  toast(text, false, (globalThis as any).__lumbetToastMs ?? 5000, undo);
}

// The left edge of a sheet that a swipe back closes: the browser leaves the
// drag to the app there, even over a mail frame or a wide bar.
export function edgeStrip(): HTMLElement {
  return h("div", { class: "edge-back", "aria-hidden": "true" });
}

// How this phone's browser puts a web app on the Home Screen: an iPhone or
// iPad through its Share sheet, Android (and any other browser) through the
// browser's own menu.
export function homeScreenSteps(): { card: string; step: string } {
  const ua = typeof navigator !== "undefined" ? navigator.userAgent : "";
  const ios = /iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && (navigator.maxTouchPoints || 0) > 1);
  if (ios) {
    return {
      card: "Open it like a real app and stay signed in. Tap Share, then \u201cAdd to Home Screen\u201d.",
      step: "Tap Share, then Add to Home Screen.",
    };
  }
  return {
    card: "Open it like a real app and stay signed in. Open the browser menu (\u22ee), then tap \u201cAdd to Home screen\u201d or \u201cInstall app\u201d.",
    step: "Open the browser menu (\u22ee), then tap Add to Home screen or Install app.",
  };
}
