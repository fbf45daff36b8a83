// The screens outside the app screen (loading, pair, waiting, error), the
// pairing by the desktop's QR code, getting the data key, and unpairing.
import { newKeyPair, openSealed } from "./crypto.js";
import { E2EError, hex, isIdentityFailure, unb64 } from "./e2e.js";
import { pairingDead } from "./hub.js";
import { HUB_ID_KEY, currentHubId, hub, isInstalled, root, setView, state } from "./core.js";
import { forgetOverrides, reloadOverrides } from "./local.js";
import { parsePairLink, refusalText } from "./pairlink.js";
import { notificationsOff } from "./push.js";
import { h, replace } from "./render.js";
import { cameraAvailable, scanQR } from "./scan.js";
import * as store from "./store.js";
import { deadPairing, refresh, showStored, startKeepingCurrent } from "./sync.js";
import { confirmBox, homeScreenSteps, toast } from "./widgets.js";

function pairScreen(): HTMLElement {
  if (state.installFirst) {
    return h(
      "div",
      { class: "screen pair" },
      h("h1", { text: "Kestiva Lumbet" }),
      h("p", { text: "Install first so you only pair once — the Home-Screen app keeps its own sign-in." }),
      h(
        "ol",
        null,
        h("li", { text: homeScreenSteps().step }),
        h("li", { text: "Open Lumbet from your Home Screen." }),
        h("li", { text: "Tap Scan QR code and scan the same QR code." }),
      ),
      h("button", { action: "pair-in-browser", text: "Use Lumbet in this browser instead" }),
    );
  }
  const guidance = isInstalled()
    ? "Tap Scan QR code, then point your phone at the QR code in Kestiva on your computer (Settings → Lumbet)."
    : "Add Lumbet to your Home Screen first. Then open it and tap Scan QR code — that keeps you signed in.";
  return h(
    "div",
    { class: "screen pair" },
    h("h1", { text: "Kestiva Lumbet" }),
    h("p", { class: "notice", text: state.notice || guidance }),
    cameraAvailable()
      ? h("button", { class: "primary", action: "scan", text: "Scan QR code" })
      : h("p", { text: "Point your phone camera at the QR code in Kestiva on your computer (Settings → Lumbet) and open the link." }),
    state.error ? h("p", { class: "error", text: state.error }) : null,
    h("p", { class: "quiet", text: "Lumbet keeps a copy of recent mail on this phone so it opens fast. Unpair to delete it. Your sync server must be on." }),
  );
}

// Every view but the app screen.
export function paintOutsideApp(): void {
  switch (state.view) {
    case "loading":
      return replace(root(), h("div", { class: "boot" }, h("div", { class: "spinner" }), h("p", { text: "Loading…" })));
    case "pair":
      return replace(root(), pairScreen());
    case "waiting":
      return replace(
        root(),
        h(
          "div",
          { class: "screen" },
          h("div", { class: "spinner" }),
          h("p", { text: state.message || "Waiting for your computer to approve this device…" }),
          h("p", { class: "quiet", text: "Keep this open. It approves automatically once your computer is online." }),
          h("button", { action: "start-over", text: "Start over" }),
        ),
      );
    default:
      return replace(
        root(),
        h(
          "div",
          { class: "screen" },
          h("h1", { text: "Hmm." }),
          h("p", { text: state.error || "Something went wrong." }),
          h("button", { class: "primary", action: "retry", text: "Try again" }),
          h("button", { class: "danger", action: "unpair", text: "Unpair this phone" }),
        ),
      );
  }
}

function failureText(e: unknown): string {
  if (e instanceof E2EError) {
    if (e.code === "no_e2e") return "Your sync server needs an update before Lumbet can connect. Update Kestiva on your computer.";
    if (e.code === "transport") return "Could not reach your sync server. Is your computer on? Try again.";
    if (isIdentityFailure(e)) return "Your sync server’s identity changed. Pair this phone again from your computer.";
    return "Pairing failed — please try again.";
  }
  if (e instanceof TypeError) return "Could not reach your sync server. Is your computer on? Try again.";
  return (e as Error)?.message || "Pairing failed.";
}

// A pairing or an unpairing on its way (the page does not reload under it).
export let pairing = false;
export async function pairWith(code: string, pin: Uint8Array, target: string): Promise<void> {
  if (pairing) return;
  pairing = true;
  setView("waiting", { message: "Pairing this phone…" });
  const previousHub = hub.hubId;
  try {
    let answer: any;
    let kp: { priv: Uint8Array; pub: Uint8Array };
    let wasPaired = false;
    try {
      // The hub's key configuration is on its way while the key pair is
      // made; nothing is stored before the claim succeeds.
      hub.setHub(target);
      hub.pairingPin = pin;
      hub.warm();
      wasPaired = await store.paired();
      const stored = await store.getKeypair();
      kp = !wasPaired && stored ? stored : newKeyPair();
      const id = await store.deviceId();
      answer = await hub.claim({ code, deviceId: id, publicKeyHex: hex(kp.pub) });
    } catch (e) {
      hub.pairingPin = null;
      hub.setHub(previousHub);
      const reason = failureText(e);
      if (wasPaired && (await store.getPin(previousHub)) && (await store.getSnapshot()) && !hub.refreshRejected) {
        await showStored();
        toast(reason, true);
        return;
      }
      return setView("pair", { error: reason });
    }
    const newPin = hub.pairingPin || pin;
    hub.pairingPin = null;
    await store.reset();
    forgetOverrides();
    localStorage.removeItem(HUB_ID_KEY);
    await store.setKeypair(kp.priv, kp.pub);
    await store.setPin(newPin, target);
    if (target) localStorage.setItem(HUB_ID_KEY, target);
    await store.setToken(answer.accessToken, typeof answer.refreshToken === "string" ? answer.refreshToken : "");
    if (typeof answer.dek === "string") {
      try {
        const dek = unb64(answer.dek);
        if (dek.length === 32) await store.setDEK(dek);
      } catch {
        // Not a key; wait for /keys/for.
      }
    }
    // The first snapshot is asked for beside the key: it is opened only
    // once the key is here, and dropped if the key is not granted yet.
    const early = new AbortController();
    const snapshot = hub.authFetch("/lumbet/snapshot", { timeoutMs: 120_000, signal: early.signal });
    snapshot.catch(() => {});
    await waitForKey({ snapshot, drop: () => early.abort() });
  } finally {
    pairing = false;
  }
}

// True once the phone holds the data key.
async function acquireDEK(): Promise<boolean> {
  if (await store.getDEK()) return true;
  const res = await hub.authFetch(`/keys/for?deviceId=${encodeURIComponent(await store.deviceId())}`);
  if (res.status === 404) return false;
  if (res.status === 401) throw Object.assign(new Error("Your session expired. Pair again."), { expired: true });
  if (!res.ok) throw new Error("Could not fetch the key.");
  const j = await res.json();
  if (typeof j?.dek === "string") {
    const dek = unb64(j.dek);
    if (dek.length !== 32) throw new Error("Bad key length from server.");
    await store.setDEK(dek);
    return true;
  }
  if (typeof j?.wrappedDek === "string") {
    const kp = await store.getKeypair();
    if (!kp) throw new Error("Could not fetch the key.");
    const dek = await openSealed(unb64(j.wrappedDek), kp);
    if (dek.length !== 32) throw new Error("Unwrapped key has the wrong length.");
    await store.setDEK(dek);
    return true;
  }
  return false;
}

let keyTimer = 0;
export async function waitForKey(early?: { snapshot: Promise<Response>; drop: () => void }): Promise<void> {
  clearTimeout(keyTimer);
  try {
    if (await acquireDEK()) {
      reloadOverrides();
      startKeepingCurrent();
      return refresh(true, early?.snapshot);
    }
    early?.drop();
  } catch (e) {
    early?.drop();
    if ((e as any)?.expired) return setView("pair", { notice: "Your session expired. Pair again." });
    if (pairingDead(hub, e)) return deadPairing(e);
  }
  if (state.view !== "waiting" || state.message) setView("waiting");
  keyTimer = window.setTimeout(() => void waitForKey(), 3000);
}

export let unpairing = false;
async function unpairAsk(): Promise<void> {
  if (unpairing) return;
  const yes = await confirmBox(
    "Unpair this phone?",
    "This phone stops getting your mail. Kestiva removes your mail, keys and settings from this phone. Your mail stays on your server and your other devices. To use Kestiva here again, pair this phone again with a QR code from the desktop app.",
    "Unpair",
    true,
  );
  if (!yes) return;
  unpairing = true;
  try {
    clearTimeout(keyTimer);
    replace(root(), h("div", { class: "screen" }, h("div", { class: "spinner" }), h("p", { text: "Unpairing this phone…" })));
    await Promise.race([notificationsOff(true), new Promise((r) => setTimeout(r, 4000))]);
    const told = await hub.leave(10_000);
    await store.reset();
    for (const k of Object.keys(localStorage)) if (k.startsWith("kestiva.lumbet.")) localStorage.removeItem(k);
    state.snapshot = null;
    setView("pair", {
      notice: told ? "" : "Lumbet removed your mail, keys and settings from this phone. It could not reach your sync server, so the server still lists this phone.",
    });
  } finally {
    unpairing = false;
  }
}

async function onScan(): Promise<void> {
  let link: ReturnType<typeof parsePairLink> | null = null;
  try {
    await scanQR({
      accept: (text) => {
        const r = parsePairLink(text, { host: location.host, protocol: location.protocol, hubId: currentHubId() });
        if (!r.ok) return refusalText(r.reason);
        link = r;
        return null;
      },
    });
  } catch (e) {
    return setView("pair", { error: (e as Error).message });
  }
  const got = link as ReturnType<typeof parsePairLink> | null;
  if (got && got.ok) await pairWith(got.link.code, got.link.pin, got.link.hubId || currentHubId());
}

// The taps on the pair and waiting screens, and Unpair wherever it shows.
export function onAction(action: string): boolean {
  switch (action) {
    case "scan":
      void onScan();
      return true;
    case "pair-in-browser": {
      const f = state.installFirst;
      state.installFirst = null;
      if (f) void pairWith(f.code, f.pin, f.hubId);
      return true;
    }
    case "unpair":
      void unpairAsk();
      return true;
    case "start-over":
      clearTimeout(keyTimer);
      void store.reset().then(() => {
        localStorage.removeItem(HUB_ID_KEY);
        setView("pair");
      });
      return true;
    default:
      return false;
  }
}
