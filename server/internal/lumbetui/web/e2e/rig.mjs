// A paired phone for the browser tests: a fake hub that pairs any code,
// grants the data key sealed to the device and serves the glance a test
// gives, the mini relay in front of it, and Chromium with a fresh profile
// that opened the pairing link (or, with `link` false, the bare app). Everything is closed by `close`.
import { fakeHub, openDEK, sealDEK, waitUntil } from "./harness.mjs";
import { launch, tempProfile } from "./browser.mjs";
import { miniRelay, sealToDevice } from "./minirelay.mjs";

// The fake hub alone (for a browser that is not Chromium). glance(): the
// snapshot now; route(call): the test's own routes (null falls through to
// 404); updatedAt(): the snapshot's stamp (a check with that "since" is
// answered 304).
export async function phoneHub({ dek = new Uint8Array(32).fill(7), glance, route = () => null, updatedAt = () => 5 } = {}) {
  const hub = await fakeHub({
    dek,
    route: async (c) => {
      if (c.path === "/pair/claim") {
        const b = JSON.parse(c.body);
        hub.claimed = b.code;
        hub.devicePub = b.publicKey;
        return { status: 200, body: { accessToken: "acc", refreshToken: "ref" } };
      }
      if (c.headers.Authorization?.[0] !== "Bearer acc") return { status: 401, body: { error: "unauthorized" } };
      const own = await route(c);
      if (own) return own;
      if (c.path === "/keys/for") return { status: 200, body: { wrappedDek: (await sealToDevice(dek, hub.devicePub)).toString("base64") } };
      if (c.path === "/lumbet/snapshot" && glance) {
        if (c.query === "since=" + updatedAt()) return { status: 304 };
        return { status: 200, body: { blob: sealDEK(dek, JSON.stringify(glance())).toString("base64"), updatedAt: updatedAt() } };
      }
      if (c.path === "/notify/ticket") return { status: 404 };
      return null;
    },
  });
  return hub;
}

export async function pairedPhone({ dek = new Uint8Array(32).fill(7), glance, route = () => null, updatedAt = () => 5, launchOptions = {}, beforeGoto, waitFor = ".app", link = true } = {}) {
  const hub = await phoneHub({ dek, glance, route, updatedAt });
  const closers = [];
  const relay = await miniRelay(hub);
  closers.push(() => relay.close());
  const profile = tempProfile();
  closers.push(async () => profile.remove());
  const session = await launch(profile.dir, typeof launchOptions === "function" ? await launchOptions(profile.dir, hub, relay) : launchOptions);
  closers.push(() => session.browser.close());
  const close = async () => {
    for (const c of closers.reverse()) await c();
  };
  try {
    if (beforeGoto) await beforeGoto({ ...session, hub, relay, profile });
    await session.page.goto(link ? `${relay.url}/lumbet/#code=CODE-${Math.random().toString(16).slice(2, 6)}&pk=${hub.pin}` : `${relay.url}/lumbet/`);
    if (waitFor) await session.page.waitForSelector(waitFor, { timeout: 60_000 });
  } catch (e) {
    await close();
    throw e;
  }
  return { ...session, hub, relay, profile, dek, close };
}

// From now on every toast the page shows is noted, in order, as it shows
// (globalThis.__toasts): a clock the test moves on may end a toast before
// a look finds it. `toasted(page, text)` waits for one that read `text`.
export const noteToasts = (page) =>
  page.evaluate(() => {
    globalThis.__toasts = [];
    new MutationObserver(() => {
      const t = document.querySelector(".toast span")?.textContent;
      if (t && globalThis.__toasts.at(-1) !== t) globalThis.__toasts.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
export const toasted = (page, text, ms = 60_000) =>
  page.waitForFunction((t) => globalThis.__toasts.includes(t), { timeout: ms }, text).then(() => true, () => false);

// Waits for the toast to read `text` and, when `error` is given, to be an
// error toast or not. Both are read in one look: a toast lives five seconds,
// and a second look on a loaded machine can come after it went.
export const toastIs = (page, text, { error } = {}) =>
  page.waitForFunction(
    (t, e) => {
      const el = document.querySelector(".toast");
      return el?.querySelector("span")?.textContent === t && (e === null || el.classList.contains("error") === e);
    },
    {},
    text,
    error ?? null,
  );

export const glanceOf = (items, extra = {}) => ({ v: 3, caps: [], generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items }], ...extra }] });

// A route for /lumbet/rpc: opens each command with the data key, records
// it and seals the answer(cmd) (null answers {"ok": true}).
export function commandRoute(dek, answer, log = []) {
  return async (c) => {
    if (c.path !== "/lumbet/rpc") return null;
    const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
    log.push(cmd);
    const a = (await answer(cmd)) ?? { ok: true };
    return { status: 200, body: { blob: sealDEK(dek, JSON.stringify(a)).toString("base64") } };
  };
}

// Taps the element of `selector` that reads `text`, waiting until one is
// there. Finding and tapping are one step in the page: page.$$eval finds in
// one round trip and clicks in another, and a sheet repainted in between
// (the More sheet, when its mailboxes arrive) takes the tap on a detached
// copy that no listener hears.
export function tapText(page, selector, text) {
  return tapWhere(page, selector, text);
}

// Taps the first element of `selector` the same way.
export function tapFirst(page, selector) {
  return tapWhere(page, selector, null);
}

function tapWhere(page, selector, text) {
  return page.waitForFunction(
    (sel, t) => {
      const el = [...document.querySelectorAll(sel)].find((e) => t === null || e.textContent === t);
      el?.click();
      return Boolean(el);
    },
    {},
    selector,
    text,
  );
}

// Waits until check() holds (polled), with a generous bound: a real hub's
// first pass over the mail server may take long on a loaded machine. `what`
// may be a function, to name what was last seen.
export function until(check, what = "the condition") {
  return waitUntil(what, check, { ms: 120_000 });
}

// Waits until check(document) holds for the document of the frame that
// selector names. The page polls, not the frame: a mail frame runs no script
// (its sandbox has no allow-scripts), so a wait polled inside it by animation
// frames looks once and never again, and passes only when its first look
// already holds.
export function frameHolds(page, selector, check, ...args) {
  return page.waitForFunction(
    `(() => { const d = document.querySelector(${JSON.stringify(selector)})?.contentDocument; return Boolean(d) && (${check})(d, ...${JSON.stringify(args)}); })()`,
  );
}

// Run in the page (page.evaluate(hiddenAndShownInPage)): the page is hidden
// and shown again, as a phone's browser does when the user comes back to it.
export function hiddenAndShownInPage() {
  const set = (v) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => v === "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
  };
  set("hidden");
  set("visible");
}

// Taps one of the reader's actions: those behind "⋯" once its menu is open.
export async function readerAction(page, name) {
  const inBar = await page.$(`.reader .bar button.${name}`);
  if (inBar) return page.locator(`.reader .bar button.${name}`).click();
  if (!(await page.$(".reader .more-actions:not([hidden])"))) await page.locator(".reader .more-actions-toggle").click();
  await page.locator(`.reader .more-actions button.${name}`).click();
}
