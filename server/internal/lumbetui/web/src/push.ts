// Web Push on this phone: turning notifications on and off (the side menu's
// switch, and quietly during unpairing) and reading the state the hub holds.
import { unb64 } from "./e2e.js";
import { hub, isInstalled, paint } from "./core.js";

export const push = { on: false, busy: false, error: "", permission: (typeof Notification !== "undefined" ? Notification.permission : "default") as string, checkedAt: 0 };

export function pushSupported(): boolean {
  return "serviceWorker" in navigator && typeof PushManager !== "undefined" && typeof Notification !== "undefined";
}
const b64urlToBytes = (s: string) => unb64(s.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((s.length + 3) % 4));
const sameKey = (a: ArrayBuffer | null | undefined, b: Uint8Array) => Boolean(a) && new Uint8Array(a!).length === b.length && new Uint8Array(a!).every((x, i) => x === b[i]);

async function notificationsOn(): Promise<void> {
  if (!pushSupported()) {
    const ios = /iPhone|iPad/.test(navigator.userAgent) && !isInstalled();
    push.error = ios ? "Add Lumbet to your Home Screen to get notifications." : "This browser cannot show notifications.";
    return;
  }
  // Asked inside the tap: a prompt that does not answer one is refused.
  const perm = await Notification.requestPermission();
  push.permission = perm;
  if (perm === "denied") {
    push.error = "Notifications are blocked. Allow them for Lumbet in your phone settings.";
    return;
  }
  if (perm !== "granted") {
    push.error = "Notifications stay off. Tap the switch again to allow them.";
    return;
  }
  let key: Uint8Array;
  try {
    const res = await hub.authFetch("/push/vapid-key");
    if (res.status === 501) {
      push.error = "Your sync server cannot send notifications. Update the sync server, then try again.";
      return;
    }
    if (!res.ok) throw new Error(String(res.status));
    key = b64urlToBytes(String((await res.json())?.publicKey || ""));
  } catch {
    push.error = "Lumbet cannot reach your sync server. Try again.";
    return;
  }
  try {
    const reg = await navigator.serviceWorker.ready;
    const old = await reg.pushManager.getSubscription();
    if (old && !sameKey(old.options?.applicationServerKey, key)) await old.unsubscribe().catch(() => false);
    const sub = (old && sameKey(old.options?.applicationServerKey, key) ? old : null) || (await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key as BufferSource }));
    const res = await hub.authFetch("/push/subscribe", { method: "POST", body: JSON.stringify(sub.toJSON()) });
    if (!res.ok) throw new Error(String(res.status));
    push.on = true;
    push.error = "Notifications are on.";
  } catch {
    push.error = "Lumbet cannot turn on notifications. Try again.";
  }
}

export async function notificationsOff(quiet = false): Promise<void> {
  try {
    const reg = await navigator.serviceWorker.ready;
    const sub = await reg.pushManager.getSubscription();
    if (sub) {
      await hub.authFetch("/push/unsubscribe", { method: "POST", body: JSON.stringify({ endpoint: sub.endpoint }) }).catch(() => null);
      await sub.unsubscribe();
    }
    push.on = false;
    if (!quiet) push.error = "Notifications are off.";
  } catch {
    if (!quiet) push.error = "Lumbet cannot turn off notifications. Try again.";
  }
}

export async function toggleNotifications(): Promise<void> {
  if (push.busy) return;
  push.busy = true;
  push.error = "";
  paint();
  try {
    if (push.on) await notificationsOff();
    else await notificationsOn();
  } finally {
    push.busy = false;
    paint();
  }
}

export async function readPushState(): Promise<void> {
  if (!pushSupported() || Date.now() - push.checkedAt < 60_000) return;
  push.checkedAt = Date.now();
  try {
    const reg = await navigator.serviceWorker.ready;
    const sub = await reg.pushManager.getSubscription();
    if (!sub || Notification.permission !== "granted") {
      push.on = false;
      return;
    }
    const res = await hub.authFetch("/push/status", { method: "POST", body: JSON.stringify({ endpoint: sub.endpoint }) });
    if (res.ok) push.on = Boolean((await res.json())?.subscribed);
  } catch {
    // Offline keeps the last state.
  }
}
