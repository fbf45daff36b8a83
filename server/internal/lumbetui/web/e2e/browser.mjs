// Debian's Chromium driven through puppeteer-core: headless, a phone-sized
// window (390×844 at 3×), a profile folder the caller may reuse across
// launches, and the flags this closed network needs.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pkg, within } from "./harness.mjs";

export function chromiumPath() {
  if (process.env.KESTIVA_CHROMIUM) return process.env.KESTIVA_CHROMIUM;
  for (const p of ["/usr/bin/chromium", "/usr/bin/chromium-browser"]) if (existsSync(p)) return p;
  try {
    return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

export function tempProfile() {
  const dir = mkdtempSync(join(tmpdir(), "lumbet-profile-"));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export async function launch(profileDir, { installed = true, extraArgs = [] } = {}) {
  const puppeteer = (await pkg("puppeteer-core")).default;
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-features=Translate,MediaRouter",
  ];
  args.push(...extraArgs);
  // Chromium will not start as root without it; users' runs keep the sandbox.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, userDataDir: profileDir, args });
  // A browser that does not close in time is killed: the test's end waits
  // for nothing unbounded.
  const closeBrowser = browser.close.bind(browser);
  browser.close = () =>
    within("Chromium to close", closeBrowser(), 30_000).catch((e) => {
      browser.process()?.kill("SIGKILL");
      if (!e?.deadline) throw e;
    });
  const page = await browser.newPage();
  // Conditions, not timings: generous bounds so a loaded machine only waits longer.
  page.setDefaultTimeout(60_000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  namedWaits(page, errors);
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 3, isMobile: true, hasTouch: true });
  // A slow phone or a loaded machine on demand (LUMBET_E2E_THROTTLE=8): the
  // tests must hold however slowly the page runs.
  const throttle = Number(process.env.LUMBET_E2E_THROTTLE || 0);
  if (throttle > 1) await (await page.createCDPSession()).send("Emulation.setCPUThrottlingRate", { rate: throttle });
  if (installed) await page.evaluateOnNewDocument(() => (globalThis.__lumbetInstalled = true));
  // A toast's Undo that the hub carries out stays offered until the next
  // toast: a test taps it after reading the screen, which on a loaded
  // machine can take longer than the five seconds a user has.
  await page.evaluateOnNewDocument(() => (globalThis.__lumbetToastMs ??= 600_000));
  const violations = [];
  await page.exposeFunction("__lumbetViolation", (v) => violations.push(v));
  await page.evaluateOnNewDocument(() =>
    document.addEventListener("securitypolicyviolation", (e) => globalThis.__lumbetViolation?.(`${e.violatedDirective} ${e.blockedURI}`)),
  );
  return { browser, page, violations, errors };
}

// The page's waits say, when they time out, what they waited for (the
// selector, the function's text), what the page showed then, the page's
// own errors and its requests that failed or were still unanswered (a page
// that never got past its first screen says why); the error stays
// puppeteer's own, so a test may still tell a timeout apart.
function namedWaits(page, errors) {
  const open = new Map();
  const failed = [];
  const said = (r) => `${r.method()} ${r.url().replace(/#.*$/, "").slice(0, 160)}`;
  page.on("request", (r) => open.set(r, Date.now()));
  page.on("requestfinished", (r) => open.delete(r));
  page.on("requestfailed", (r) => {
    open.delete(r);
    failed.push(`${said(r)}: ${r.failure()?.errorText ?? "failed"}`);
    if (failed.length > 10) failed.shift();
  });
  const requests = () => {
    const now = Date.now();
    const waiting = [...open].filter(([, at]) => now - at > 5_000).map(([r, at]) => `${said(r)} (${Math.round((now - at) / 1000)} s)`);
    return `  page errors: ${JSON.stringify(errors.slice(-5))}\n  requests failed: ${JSON.stringify(failed)}\n  requests unanswered for 5 s or more: ${JSON.stringify(waiting.slice(0, 10))}`;
  };
  const shows = () =>
    within(
      "the page's text",
      page.evaluate(() => `${location.href}: ${(document.body?.innerText ?? "").replace(/\s+/g, " ").slice(0, 800)}`),
      5_000,
    ).catch((e) => `(the page could not be read: ${e.message})`);
  for (const name of ["waitForFunction", "waitForSelector"]) {
    const wait = page[name].bind(page);
    page[name] = async (target, ...rest) => {
      try {
        return await wait(target, ...rest);
      } catch (e) {
        if (e?.name !== "TimeoutError") throw e;
        const what = String(target).replace(/\s+/g, " ").slice(0, 400);
        e.message = `${e.message}\n  waiting for: ${what}\n  the page showed: ${await shows()}\n${requests()}`;
        throw e;
      }
    };
  }
}

// Every record of the app's indexed database, as stored (sealed or not).
export async function rawRecords(page, storeName = "kv") {
  return page.evaluate(
    (name) =>
      new Promise((resolve, reject) => {
        const r = indexedDB.open("kestiva-lumbet");
        r.onerror = () => reject(r.error);
        r.onsuccess = () => {
          const db = r.result;
          const out = {};
          const tx = db.transaction(name, "readonly");
          const cur = tx.objectStore(name).openCursor();
          cur.onsuccess = () => {
            const c = cur.result;
            if (!c) {
              db.close();
              return resolve(out);
            }
            const v = c.value;
            out[c.key] = v && typeof v === "object" && v.__ksw === 1 ? { sealed: true } : v && v.type === "secret" ? "key" : typeof v === "object" ? JSON.parse(JSON.stringify(v, (k, x) => (x instanceof CryptoKey ? "key" : x))) : v;
            c.continue();
          };
        };
      }),
    storeName,
  );
}
