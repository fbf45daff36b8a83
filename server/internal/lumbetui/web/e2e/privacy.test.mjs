// The reader's choices about a sender's remote content, in Chromium: which
// messages show their images and which wait behind "Show images", the
// sender's "Always show", the side menu's switch, allowing trackers (fired
// by the hub, once per launch), and the Drive link cards.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, glanceOf, pairedPhone, tapText, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

const row = (id, sender, extra = {}) => ({ id, sender, subject: "Mail " + id, snippet: "", ts: 1_700_000_000_000, read: true, cloud: true, account: "me@x.example", messageId: `<${id}@x.example>`, ...extra });
const address = (sender) => sender.toLowerCase() + "@x.example";

// bodies: email id -> extra fields of its /mail/body answer.
async function phoneWith(rows, bodies, { caps = ["images", "trackers"] } = {}) {
  const dek = new Uint8Array(32).fill(41);
  const log = [];
  const images = [];
  const fired = [];
  const byMid = new Map(rows.map((r) => [r.messageId, r]));
  const answer = (c) => {
    const r = rows.find((x) => x.id === c.emailId);
    if (c.type === "mail_info") return { ok: true, sender: { email: address(r?.sender || "") } };
    return null;
  };
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf(rows), caps }),
    route: async (c) => {
      if (c.path === "/mail/body") {
        const r = byMid.get(new URLSearchParams(c.query).get("messageId"));
        return { status: 200, body: { bodyHtml: `<p>Hello from ${r.sender}</p><img src="https://img.example/${r.id}.png">`, bodyPlain: "", images: [{ key: r.id.padEnd(64, "0"), url: `https://img.example/${r.id}.png` }], trackers: [], privacy: { trackers: 0 }, ...bodies[r.id] } };
      }
      if (c.path === "/mail/image") {
        images.push(byMid.get(new URLSearchParams(c.query).get("messageId")).id);
        return { status: 200, headers: { "Content-Type": ["image/png"] }, body: new Uint8Array(PNG) };
      }
      if (c.path === "/mail/trackers/fire") {
        fired.push(JSON.parse(c.body).messageId);
        return { status: 200, body: {} };
      }
      return commandRoute(dek, answer, log)(c);
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  return { ...phone, log, images, fired };
}

async function open(page, id) {
  await page.locator(`.row[data-id="${id}"] .subject`).click();
  await page.waitForSelector(".reader iframe.mail");
  // The sender's address comes with the mail's info.
  await page.waitForSelector(".reader .sender-card");
}
async function close(page) {
  await page.locator(".reader .back").click();
  await page.waitForFunction(() => !document.querySelector(".reader"));
}
const imageShown = (page) =>
  page.waitForFunction(() => {
    const img = document.querySelector(".reader iframe.mail")?.contentDocument?.querySelector("img[data-kimg]");
    return img && img.src.startsWith("blob:") && img.complete && img.naturalWidth > 0;
  });
const commands = (log, type) => log.filter((c) => c.type === type);

test("which messages show their images: the hub's switch, the sender's rule, Show images once, Always show and the side menu's switch", { skip }, async () => {
  // The hub's switch is off for all mail; Bob's mail always shows.
  const rows = [row("a1", "Ann"), row("b1", "Bob"), row("c1", "Cat"), row("c2", "Cat")];
  const off = { remoteImages: { enabled: false, senderAlwaysShow: false, show: false } };
  const { page, log, images, errors } = await phoneWith(rows, { a1: off, b1: { remoteImages: { enabled: false, senderAlwaysShow: true, show: true } }, c1: off, c2: off });
  const cases = [
    // [mail, what the user taps, images asked of the hub after the open, shown]
    ["a1", null, [], false], // the phone's switch follows the hub's
    ["b1", null, ["b1"], true], // the hub always shows this sender
    ["c1", "show-images", ["c1"], true],
    ["c2", "always-images", ["c2"], true],
    ["c1", null, [], true], // Cat now always shows on this phone, from the image kept this session
  ];
  for (const [id, tap, want, shown] of cases) {
    images.length = 0;
    await open(page, id);
    if (tap) {
      await page.waitForSelector(".reader .hidden-images");
      assert.deepEqual(images, [], `${id}: nothing asked before the tap`);
      await page.locator(`.reader .${tap}`).click();
      if (tap === "always-images") await page.waitForFunction(() => document.querySelector(".toast")?.textContent === "Images from Cat will always show");
    }
    if (shown) await imageShown(page);
    else await page.waitForSelector(".reader .hidden-images");
    assert.deepEqual(images, want, id);
    assert.equal(Boolean(await page.$(".reader .hidden-images")), !shown, id);
    await close(page);
  }
  assert.deepEqual(commands(log, "images_sender").map((c) => [c.emailId, c.on]), [["c2", true]]);
  assert.deepEqual(errors, []);

  // The side menu's switch tells the hub and holds while it is on its way.
  await page.locator("header .menu").click();
  await page.waitForSelector(".menu .images-global");
  assert.equal(await page.$eval(".menu .images-global", (e) => e.getAttribute("aria-pressed")), "false");
  await page.locator(".menu .images-global").click();
  await until(() => commands(log, "images_global").length === 1, "images_global");
  assert.equal(commands(log, "images_global")[0].on, true);
  await page.waitForFunction(() => document.querySelector(".menu .images-global")?.getAttribute("aria-pressed") === "true");
});

test("with no image switch on the hub a mail's images stay hidden and say why", { skip }, async () => {
  const { page, images, errors } = await phoneWith([row("n1", "Ann")], {}, { caps: [] });
  await page.locator('.row[data-id="n1"] .subject').click();
  await page.waitForSelector(".reader iframe.mail");
  await page.waitForSelector(".reader .images");
  assert.equal(await page.$eval(".reader .images", (e) => e.textContent), "Images hidden · Update your sync server to show images");
  assert.deepEqual(images, []);
  assert.deepEqual(errors, []);
});

test("trackers: Allow asks first, the hub fires them once per launch while tracking is allowed, Block again stops it", { skip }, async () => {
  const blocked = { privacy: { trackers: 2, services: ["Mailchimp"] }, trackersAllowed: false };
  const { page, log, fired, errors } = await phoneWith([row("t1", "Ann"), row("t2", "Bob")], { t1: blocked, t2: { privacy: { trackers: 1 }, trackersAllowed: true } });
  await open(page, "t1");
  assert.equal(await page.$eval(".reader .trackers", (e) => e.textContent), "Kestiva blocked 2 trackers from Mailchimp");
  await page.locator(".reader .allow-trackers").click();
  await page.waitForSelector(".dialog");
  assert.equal(await page.$eval(".dialog h2", (e) => e.textContent), "Ann will know when you open their mail.");
  await tapText(page, ".dialog button", "Cancel");
  assert.deepEqual(commands(log, "trackers_sender"), [], "Cancel sends nothing");
  await page.locator(".reader .allow-trackers").click();
  await tapText(page, ".dialog button", "Allow");
  await page.waitForSelector(".reader .block-trackers");
  assert.equal(await page.$eval(".reader .tracker-actions span", (e) => e.textContent), "Tracking allowed for Ann");
  await until(() => fired.length === 1, "the fired trackers");
  assert.deepEqual(fired, ["<t1@x.example>"]);
  await close(page);
  await open(page, "t1");
  await page.waitForSelector(".reader .block-trackers");
  await page.locator(".reader .block-trackers").click();
  await page.waitForSelector(".reader .allow-trackers");
  assert.deepEqual(commands(log, "trackers_sender").map((c) => [c.emailId, c.on]), [["t1", true], ["t1", false]]);
  await close(page);
  await open(page, "t2"); // the hub's rule allows Bob's
  await until(() => fired.length === 2, "Bob's trackers");
  assert.deepEqual(fired, ["<t1@x.example>", "<t2@x.example>"], "once per message per launch");
  assert.deepEqual(errors, []);
});

test("Drive link cards: only https links on the document services become cards, their titles as text", { skip }, async () => {
  const links = [
    // [url, kind, title, shown]
    ["https://docs.google.com/document/d/abc/edit", "document", "Plan <img src=x onerror=alert(1)>", true],
    ["https://drive.google.com/file/d/xyz/view", "file", "", true],
    ["http://docs.google.com/document/d/plain", "document", "plain http", false],
    ["https://drive.google.com.evil.example/file/d/1", "file", "look-alike host", false],
    ["https://user:pw@docs.google.com/document/d/2", "document", "with a login", false],
    ["javascript:alert(1)", "file", "script", false],
  ];
  const { page, errors } = await phoneWith([row("d1", "Ann")], { d1: { driveLinks: links.map(([url, kind, title]) => ({ url, kind, title, fileId: "f" })) } });
  await open(page, "d1");
  await page.waitForSelector(".reader .drive-card");
  const cards = await page.$$eval(".reader .drive-card", (as) => as.map((a) => [a.getAttribute("href"), a.querySelector(".kind").textContent, a.querySelector(".title").textContent, a.getAttribute("rel"), a.querySelectorAll("img").length]));
  assert.deepEqual(
    cards,
    links.filter((l) => l[3]).map(([url, kind, title]) => [url, kind === "document" ? "Doc" : "File", title || "Google Drive file", "noopener noreferrer", 0]),
  );
  assert.deepEqual(errors, []);
});
