// WebKit through Debian's webkit2gtk-driver: WebKitWebDriver drives the
// WebKitGTK MiniBrowser on a private Xvfb display, with a home folder of
// its own (MiniBrowser keeps its storage there, so a reload keeps the
// phone's database). Spoken to in plain W3C WebDriver over HTTP.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitUntil, within } from "./harness.mjs";

const DRIVER = "/usr/bin/WebKitWebDriver";
const BROWSERS = ["/usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"];

export function webkitMissing() {
  if (!existsSync(DRIVER)) return "no WebKitWebDriver (scripts/packages.txt lists webkit2gtk-driver)";
  if (!BROWSERS.some(existsSync)) return "no WebKitGTK MiniBrowser";
  if (!existsSync("/usr/bin/Xvfb")) return "no Xvfb";
  if (!existsSync("/usr/bin/flock")) return "no flock";
  return "";
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The window tests' lock on X servers starting and stopping (a server going
// away removes its display's socket file, which one that just picked the
// same number then loses), taken through util-linux's flock and held while
// fn runs.
async function withXLock(fn) {
  const holder = spawn("flock", ["/tmp/kestiva-xvfb.lock", "sh", "-c", "echo held; read _"], { stdio: ["pipe", "pipe", "ignore"] });
  try {
    // Others hold it only while an X server starts or stops.
    await within(
      "the X server lock (/tmp/kestiva-xvfb.lock)",
      new Promise((resolve, reject) => {
        holder.stdout.once("data", resolve);
        holder.once("exit", () => reject(new Error("flock did not take the X server lock")));
      }),
      60_000,
    );
  } catch (e) {
    holder.kill("SIGKILL");
    throw e;
  }
  try {
    return await fn();
  } finally {
    holder.stdin.end();
    await new Promise((r) => (holder.exitCode !== null ? r() : holder.once("exit", r)));
  }
}

const stopped = (c) => c.exitCode !== null || c.signalCode !== null;
async function stop(c) {
  if (stopped(c)) return;
  const gone = new Promise((r) => c.once("exit", r));
  c.kill("SIGTERM");
  const kill = setTimeout(() => c.kill("SIGKILL"), 10_000);
  await gone;
  clearTimeout(kill);
}

const groupAlive = (pid) => {
  try {
    process.kill(-pid, 0);
    return true;
  } catch {
    return false;
  }
};
// The driver starts MiniBrowser, which starts WebKit's web, network and
// GPU processes: stopping the driver alone leaves them running, writing
// into the home folder as it is removed. The driver leads a process group
// of its own, and the whole group goes (SIGKILL after 10 s).
async function stopGroup(c) {
  const pid = c.pid;
  if (!pid) return;
  try {
    process.kill(-pid, "SIGTERM");
  } catch {
    return;
  }
  const deadline = Date.now() + 10_000;
  while (groupAlive(pid)) {
    if (Date.now() > deadline) {
      try {
        process.kill(-pid, "SIGKILL");
      } catch {}
      break;
    }
    await sleep(50);
  }
  if (!stopped(c)) await new Promise((r) => c.once("exit", r));
}

// Waits until check() holds (polled), with a generous bound; a check that
// fails (the driver not listening yet, no such element yet) counts as not
// yet, and its error is what was seen last.
function until(check, what) {
  let error = "";
  return waitUntil(
    what,
    () =>
      check().catch((e) => {
        error = String(e?.message ?? e);
        return null;
      }),
    { ms: 60_000, every: 100, seen: () => error || "no answer" },
  );
}

export async function launchWebKit() {
  const home = mkdtempSync(join(tmpdir(), "lumbet-webkit-"));
  const children = [];
  let xvfb = null;
  const close = async () => {
    for (const c of children.reverse()) await stopGroup(c);
    if (xvfb) await withXLock(() => stop(xvfb));
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  };
  try {
    const display = await withXLock(() =>
      within(
        "Xvfb to name its display",
        new Promise((resolve, reject) => {
          xvfb = spawn("Xvfb", ["-displayfd", "3", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
          let got = "";
          xvfb.stdio[3].on("data", (d) => {
            got += d;
            if (got.includes("\n")) resolve(got.trim());
          });
          xvfb.once("exit", () => reject(new Error("Xvfb did not start")));
        }),
        30_000,
      ),
    );
    const port = await freePort();
    const env = { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache"), XDG_CONFIG_HOME: join(home, "config"), DISPLAY: ":" + display, GDK_BACKEND: "x11" };
    const driver = spawn(DRIVER, [`--port=${port}`], { env, stdio: "ignore", detached: true });
    children.push(driver);
    const base = `http://127.0.0.1:${port}`;
    await until(async () => (await fetch(base + "/status")).ok, "WebKitWebDriver");
    // Each call bounded: a page load is the longest the driver takes.
    const call = async (method, path, body) => {
      const res = await fetch(base + path, {
        method,
        headers: body ? { "Content-Type": "application/json" } : {},
        body: body ? JSON.stringify(body) : undefined,
        signal: AbortSignal.timeout(120_000),
      });
      const j = await res.json();
      if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}`);
      return j.value;
    };
    const binary = BROWSERS.find(existsSync);
    const session = await call("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } } });
    const s = `/session/${session.sessionId}`;
    const wk = {
      capabilities: session.capabilities,
      goto: (url) => call("POST", s + "/url", { url }),
      reload: () => call("POST", s + "/refresh", {}),
      eval: (script, ...args) => call("POST", s + "/execute/sync", { script, args }),
      // The element the app drew, found by WebDriver and clicked in the page
      // (this driver answers "unsupported operation" to simulated input).
      async click(xpath) {
        const el = await until(() => call("POST", s + "/element", { using: "xpath", value: xpath }), xpath);
        await call("POST", s + "/execute/sync", { script: "arguments[0].click()", args: [el] });
      },
      until: (script, what, ...args) => until(() => wk.eval(script, ...args), what),
      async close() {
        await call("DELETE", s).catch(() => {});
        await close();
      },
    };
    return wk;
  } catch (e) {
    await close();
    throw e;
  }
}
