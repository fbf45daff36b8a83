// The real kestiva-sync for the browser tests: its data in a temporary
// folder, same-machine sign-in, Telegram pointed at a closed port, no relay;
// the address read from the "endpoint" file it writes. The user's mail
// servers are a Dovecot and an SMTP server standing for servers on the
// internet (lumbetui_mail_servers). The phone app loads
// from the hub itself (below /lumbet/), so every data call goes through the
// hub's own sealed channel, pairing, keys, snapshot and command routes.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach } from "node:test";
import { chromiumPath, launch, tempProfile } from "./browser.mjs";
import { openDEK, within } from "./harness.mjs";
import { until } from "./rig.mjs";

export const HUB_BINARY = process.env.KESTIVA_SYNC_BINARY || "";
export const MAIL_SERVERS_BINARY = process.env.LUMBET_MAIL_SERVERS || "";
// Why the tests on the real hub cannot run here, or false: node:test's
// skip option.
export const realHubSkip = !chromiumPath()
  ? "no chromium on this machine (scripts/packages.txt lists it)"
  : !HUB_BINARY || !MAIL_SERVERS_BINARY
    ? "KESTIVA_SYNC_BINARY and LUMBET_MAIL_SERVERS name the built hub and the mail servers' tool"
    : false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The hub's log goes with its folder when the file's tests are done: once a
// test of the file has failed (a failing before hook fails them all), its
// end is printed first.
let failed = false;
afterEach((t) => {
  if (!t.passed) failed = true;
});
const LOG_TAIL = 16_000;

export async function realHub({ env = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), "lumbet-realhub-"));
  const dir = join(root, "hub");
  mkdirSync(dir);
  const log = join(root, "hub.log");
  let proc = null;
  let addr = "";
  const hub = {
    root,
    dir,
    get url() {
      return `http://${addr}`;
    },
    token: "",
    async start() {
      rmSync(join(dir, "endpoint"), { force: true });
      const fd = openSync(log, "a");
      proc = spawn(HUB_BINARY, [], {
        env: {
          PATH: process.env.PATH,
          HOME: root,
          KESTIVA_SYNC_DATA_DIR: dir,
          // Started again, it keeps its address: the phone pinned the origin.
          KESTIVA_SYNC_ADDR: addr || "127.0.0.1:0",
          KESTIVA_LOCAL_AUTH: "1",
          KESTIVA_TELEGRAM_API: "http://127.0.0.1:9",
          ...env,
        },
        stdio: ["ignore", fd, fd],
      });
      const exited = new Promise((r) => proc.once("exit", (code) => r(code)));
      proc.exited = exited;
      const deadline = Date.now() + 30_000;
      for (;;) {
        const at = existsSync(join(dir, "endpoint")) ? readFileSync(join(dir, "endpoint"), "utf8").trim() : "";
        if (at) {
          addr = at;
          break;
        }
        if (proc.exitCode !== null || Date.now() > deadline) throw new Error("the hub did not start:\n" + hub.log().slice(-LOG_TAIL));
        await sleep(20);
      }
      hub.token = readFileSync(join(dir, "local-auth-token"), "utf8").trim();
    },
    async stop() {
      if (!proc || proc.exitCode !== null) return;
      proc.kill("SIGTERM");
      const t = setTimeout(() => proc.kill("SIGKILL"), 20_000);
      await proc.exited;
      clearTimeout(t);
    },
    log: () => (existsSync(log) ? readFileSync(log, "utf8") : ""),
    // A same-machine call, as the desktop on this machine makes it.
    async local(method, path, body) {
      const res = await fetch(hub.url + path, {
        method,
        headers: { Authorization: "Bearer " + hub.token, ...(body ? { "Content-Type": "application/json" } : {}) },
        body: body ? JSON.stringify(body) : undefined,
        signal: AbortSignal.timeout(60_000),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : {};
    },
    async userId() {
      return (await hub.local("GET", "/local-user-id")).userId;
    },
    // The desktop hands the account's sign-in to the hub, which starts on
    // it: IMAP and SMTP at the stand-in servers.
    async enroll(account, password, servers) {
      await hub.local("POST", "/standin/credential", {
        accountEmail: account,
        provider: "imap",
        authType: "password",
        imapHost: servers.address,
        imapPort: servers.imapsPort,
        smtpHost: servers.address,
        smtpPort: servers.smtpPort,
        credential: password,
      });
      await hub.local("POST", `/standin/sync?account=${encodeURIComponent(account)}`);
    },
    // The user's hub mail database, read beside the running hub.
    mailDB: (user) => join(dir, "mail", user),
    // A pairing link as Settings › Phone makes it: a phone-scoped code and
    // the hub identity key that the desktop pinned.
    async phoneLink() {
      const { code } = await hub.local("POST", "/pair/code", { lumbet: true });
      const cfg = JSON.parse(await (await fetch(hub.url + "/e2e/v1/config", { signal: AbortSignal.timeout(60_000) })).text());
      return `${hub.url}/lumbet/#code=${encodeURIComponent(code)}&pk=${cfg.ik}`;
    },
    async close() {
      await hub.stop();
      if (failed) console.error(`the hub's log (${log}), its end:\n${hub.log().slice(-LOG_TAIL)}`);
      rmSync(root, { recursive: true, force: true });
    },
  };
  await hub.start();
  return hub;
}

// The user's Dovecot (holding `messages` in the INBOX: {raw, at}) and SMTP
// server; `received` fills with what the SMTP server accepts. smtpFault
// "reject": the SMTP server refuses every message after its data;
// "greet421": it greets every session busy; setSmtpFault changes it.
export async function mailServers({ user, password, messages, smtpFault = "" }) {
  const proc = spawn(MAIL_SERVERS_BINARY, [], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((r) => proc.once("exit", r));
  const faults = [];
  const servers = {
    received: [],
    // The SMTP server's fault for the sessions that follow ("": none).
    setSmtpFault(fault) {
      const set = new Promise((resolve) => faults.push({ fault, resolve }));
      proc.stdin.write(JSON.stringify({ smtpFault: fault }) + "\n");
      return within("the SMTP server to take its new fault", set, 30_000, () => stderr.slice(-4000) || "nothing on stderr");
    },
    async close() {
      proc.stdin.end();
      const t = setTimeout(() => proc.kill("SIGKILL"), 20_000);
      await exited;
      clearTimeout(t);
    },
  };
  const ready = new Promise((resolve, reject) => {
    let pending = "";
    proc.stdout.on("data", (d) => {
      pending += d;
      for (let nl; (nl = pending.indexOf("\n")) >= 0; ) {
        const line = JSON.parse(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
        if (line.mail) servers.received.push({ ...line.mail, data: Buffer.from(line.mail.data, "base64").toString("utf8") });
        else if (typeof line.smtpFault === "string") faults.find((f) => f.fault === line.smtpFault)?.resolve();
        else resolve(Object.assign(servers, line));
      }
    });
    exited.then((code) => reject(new Error(`the mail servers exited (${code}):\n${stderr.slice(-4000)}`)));
  });
  proc.stdin.write(JSON.stringify({ user, password, messages, smtpFault }) + "\n");
  // Dovecot and the SMTP server start in seconds; one that does not is
  // stopped, and the test is told what the tool said.
  return within("the mail servers to say where they listen", ready, 120_000, () => stderr.slice(-4000) || "nothing on stderr").catch(
    async (e) => {
      proc.kill("SIGKILL");
      await exited;
      throw e;
    },
  );
}

// The user's mail servers and the hub as the desktop on this machine leaves
// it: the data key escrowed and the account's sign-in handed over, waited
// on until ready(glance) holds for the hub's snapshot, opened with the key.
export async function enrolledHub({ account, password, dek, messages, ready, smtpFault = "", hubEnv = {} }) {
  const servers = await mailServers({ user: account, password, messages, smtpFault });
  let hub = null;
  try {
    // The hub counts the stand-in servers' address as on the internet and
    // trusts their certificates.
    hub = await realHub({ env: { KESTIVA_SYNC_TEST_IMAGE_HOSTS: "1", SSL_CERT_FILE: servers.caFile, ...hubEnv } });
    await hub.local("POST", "/keys/escrow", { dek: Buffer.from(dek).toString("base64") });
    await hub.enroll(account, password, servers);
    await until(async () => {
      const res = await fetch(hub.url + "/lumbet/snapshot", { headers: { Authorization: "Bearer " + hub.token } });
      return res.status === 200 && ready(JSON.parse(openDEK(dek, Buffer.from((await res.json()).blob, "base64")).toString()));
    }, "the hub's snapshot of the synced mail");
    return { servers, hub, user: await hub.userId() };
  } catch (e) {
    // The before hook's failure is counted only after this close.
    failed = true;
    await hub?.close();
    await servers.close();
    throw e;
  }
}

// A plain-text mail of the user's INBOX, as mailServers takes it; with
// inReplyTo, the answer to that Message-ID, as a mail program writes one.
export const plainMail = ({ from, to, cc, subject, messageId, inReplyTo, text, at }) => ({
  at: at.toISOString().replace(/\.\d+Z$/, "Z"),
  raw: [`From: ${from}`, `To: ${to}`, ...(cc ? [`Cc: ${cc}`] : []), `Subject: ${subject}`, `Date: ${at.toUTCString().replace("GMT", "+0000")}`, `Message-ID: ${messageId}`, ...(inReplyTo ? [`In-Reply-To: ${inReplyTo}`, `References: ${inReplyTo}`] : []), "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "", text, ""].join("\r\n"),
});

// The rows of a query on the user's hub mail database, read beside the
// running hub.
export function hubSQL(hub, user, sql) {
  const out = execFileSync("sqlite3", ["-readonly", "-json", join(hub.mailDB(user), "kestiva.db"), sql], { encoding: "utf8" }).trim();
  return out ? JSON.parse(out) : [];
}

// A statement run on the user's hub mail database beside the running hub,
// as another program on the machine could (waiting out the hub's own
// writes).
export function hubExec(hub, user, sql) {
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(hub.mailDB(user), "kestiva.db"), sql], { encoding: "utf8" });
}

// Opens, on the phone's page, the mail of `subject` from the tab the hub
// sorted it into (placed: subject → {id, tab}); its id.
export async function openPlaced(page, placed, subject) {
  const { id, tab } = placed.get(subject);
  if (await page.$(".reader")) {
    await page.locator(".reader .back").click();
    await page.waitForFunction(() => !document.querySelector(".reader"));
  }
  if (await page.$(`.tab[data-tab="${tab}"]`)) await page.locator(`.tab[data-tab="${tab}"]`).click();
  else {
    await page.locator(".tab.more").click();
    await page.locator(`.tabs-sheet .tab-line[data-tab="${tab}"]`).click();
  }
  // The sender line: the subject line may carry the ask's own buttons.
  await page.locator(`.row[data-id="${id}"] .sender`).click();
  await page.waitForSelector(".reader .quick-reply textarea");
  return id;
}

// The hub enrolled with `messages` (enrolledHub) once the hub's glance
// lists every one of `subjects`, and the phone paired to it in Chromium
// (its Undo window 300 ms; `page` runs before the pairing link opens;
// smtpFault and hubEnv as enrolledHub takes them). placed: subject →
// {id, tab} as the hub sorted each; close() ends it all.
export async function phoneOnRealHub({ account, password, dek, messages, subjects, page: beforeGoto, smtpFault = "", hubEnv = {} }) {
  const placed = new Map();
  const world = await enrolledHub({
    account,
    password,
    dek,
    messages,
    smtpFault,
    hubEnv,
    ready: (glance) => {
      for (const g of glance.groups) for (const t of g.tabs) for (const r of t.items) if (!placed.has(r.subject)) placed.set(r.subject, { id: r.id, tab: t.id });
      return subjects.every((s) => placed.has(s));
    },
  });
  const profile = tempProfile();
  const close = async () => {
    await phone?.browser.close();
    profile.remove();
    await world.hub.close();
    await world.servers.close();
  };
  let phone = null;
  try {
    phone = await launch(profile.dir);
    await phone.page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 300));
    if (beforeGoto) await beforeGoto(phone.page);
    await phone.page.goto(await world.hub.phoneLink());
    await phone.page.waitForSelector(".app");
  } catch (e) {
    failed = true;
    await close();
    throw e;
  }
  return { ...world, phone, placed, close };
}
