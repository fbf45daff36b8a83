// The reader's conversation, the user's unsent sends and the attachment
// viewer (text, a PDF drawn page by page, a missing part, another kind),
// in Chromium.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, tapText, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const glance = (items, caps) => ({ v: 3, caps, generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items, total: items.length }] }] });
const acct = "me@x.example";

// A PDF of n empty pages, written out with its cross-reference table.
function emptyPDF(n) {
  const objs = ["<< /Type /Catalog /Pages 2 0 R >>", `<< /Type /Pages /Kids [${Array.from({ length: n }, (_, i) => `${3 + i} 0 R`).join(" ")}] /Count ${n} >>`];
  for (let i = 0; i < n; i++) objs.push("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 40] >>");
  let out = "%PDF-1.4\n";
  const at = [];
  objs.forEach((o, i) => {
    at.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n` + at.map((o) => String(o).padStart(10, "0") + " 00000 n \n").join("");
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

test("the conversation opens its newest, unread and failed messages; a sending one is polled until it went; Retry and Delete", { skip }, async () => {
  const dek = new Uint8Array(32).fill(31);
  const tapped = { id: "c1", sender: "Ann", subject: "Plans", snippet: "see you", ts: 2000, read: true, threadId: "t1", threadCount: 2, cloud: true, account: acct, messageId: "<c1@x>" };
  const msg = (id, ts, extra) => ({ id, sender: "Bob", ts, read: true, account: acct, messageId: `<${id}@x>`, cloud: true, snippet: "snip " + id, ...extra });
  let sending = true;
  const PUT_OFF = "Waiting — your mail server asked to try later (451 4.7.1 Greylisted).";
  const nextTry = Date.now() + 10 * 60_000;
  // The hub lists the user's own reply before the message it answers: the
  // reader shows them as they were written.
  const thread = () => [
    msg("m2", 3000, { mine: true, sender: "Me", sendState: "failed", sendMessage: "Mailbox full" }),
    msg("m0", 1000, { senderEmail: "bob@x.example", to: [acct] }),
    { ...tapped },
    msg("m3", 4000, sending ? { mine: true, sender: "Me", sendState: "sending", sendAttempts: 1 } : { mine: true, sender: "Me" }),
    // Put off by its mail server: the hub's words say so, and when it tries next.
    msg("m4", 5000, sending ? { mine: true, sender: "Me", sendState: "sending", sendAttempts: 2, sendMessage: PUT_OFF, sendRetryAt: nextTry } : { mine: true, sender: "Me" }),
  ];
  const log = [];
  const route = commandRoute(dek, (c) => (c.type === "open" ? { ok: true, thread: { ok: true, subject: "Plans", messages: thread() }, info: { ok: true, sender: { email: "ann@x.example" } } } : null), log);
  const bodies = [];
  const phone = await pairedPhone({
    dek,
    glance: () => glance([tapped], ["open", "sendstate"]),
    route: (c) => {
      if (c.path === "/mail/body") {
        const id = new URLSearchParams(c.query).get("messageId");
        bodies.push(id);
        return { status: 200, body: { bodyPlain: "body of " + id, bodyHtml: "" } };
      }
      return route(c);
    },
    beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => (globalThis.__lumbetPollScale = 0.02)),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.locator('.row[data-id="c1"] .subject').click();
  await page.waitForSelector('.reader .thread .message[data-id="m3"]');
  const cards = await page.$$eval(".reader .thread .message", (els) => els.map((e) => `${e.dataset.id}:${e.classList.contains("open")}`));
  assert.deepEqual(cards, ["m0:false", "m2:true", "m3:false", "m4:true"], "the read one from others stays closed, and so does a sending one that is not the newest");
  // The earlier message above the tapped one, the user's replies to it
  // below it, oldest first.
  const around = await page.evaluate(() => {
    const top = (sel) => document.querySelector(sel)?.getBoundingClientRect().top ?? NaN;
    return {
      above: [...document.querySelectorAll(".reader .heading .thread .message")].map((e) => e.dataset.id),
      below: [...document.querySelectorAll(".reader .thread.later .message")].map((e) => e.dataset.id),
      order: top('.message[data-id="m0"]') < top(".reader .above .from") && top(".reader .above .from") < top('.message[data-id="m2"]'),
    };
  });
  assert.deepEqual(around, { above: ["m0"], below: ["m2", "m3", "m4"], order: true });
  await page.waitForFunction(() => document.querySelector('.message[data-id="m2"] .plain')?.textContent === "body of <m2@x>");
  assert.ok(!bodies.includes("<m0@x>"), "a closed message's body is not fetched");
  assert.equal(await page.$eval('.message[data-id="m2"] .send-state .error', (e) => e.textContent), "Mailbox full");

  // The send in flight: its line, then the poll that finds it sent.
  const line = await page.$eval('.message[data-id="m3"] .send-state', (e) => e.textContent).catch(() => null);
  if (line !== null) assert.equal(line, "Sending… (retrying, attempt 2)");
  const putOff = await page.$eval('.message[data-id="m4"] .send-state', (e) => e.textContent);
  assert.ok(putOff.startsWith(PUT_OFF + " Next try "), putOff);
  assert.match(putOff, /Next try (at|\w{3} \d+ at) \d{1,2}:\d\d\b.*\.$/, putOff);
  sending = false;
  await page.waitForFunction(() => ["m3", "m4"].every((id) => document.querySelector(`.message[data-id="${id}"]`) && !document.querySelector(`.message[data-id="${id}"] .send-state`)));
  assert.ok(log.filter((c) => c.type === "open").length >= 2, "the conversation was read again");

  await page.locator('.message[data-id="m2"] .send-retry').click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Queued — sending…");
  assert.deepEqual(log.filter((c) => c.type === "send-retry").map((c) => c.messageId), ["<m2@x>"]);
  assert.equal(await page.$eval('.message[data-id="m2"] .send-state', (e) => e.textContent), "Sending…", "the retried send's card says so at once");
  // This hub still holds it failed: the next poll brings Delete back.
  await page.waitForSelector('.message[data-id="m2"] .send-discard');
  await page.locator('.message[data-id="m2"] .send-discard').click();
  await page.waitForSelector(".dialog");
  assert.equal(await page.$eval(".dialog h2", (e) => e.textContent), "Delete this unsent message?");
  await page.locator(".dialog button.danger").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Deleted");
  assert.deepEqual(log.filter((c) => c.type === "send-discard").map((c) => c.messageId), ["<m2@x>"]);
  await page.waitForFunction(() => !document.querySelector('.message[data-id="m2"]'));

  // A closed card is its sender and time, apart, over the snippet; a tap on
  // its head opens its body, a second tap hides it again.
  const card = (id) =>
    page.$eval(`.reader .message[data-id="${id}"]`, (e) => ({
      open: e.classList.contains("open"),
      head: e.querySelector(".head").innerText,
      body: getComputedStyle(e.querySelector(".body")).display !== "none" && e.querySelector(".body").getBoundingClientRect().height > 0,
    }));
  const closed = await card("m0");
  assert.match(closed.head, /^Bob \S/, "sender and time apart");
  assert.deepEqual({ ...closed, head: "" }, { open: false, head: "", body: false });
  await page.locator('.message[data-id="m0"] .head').click();
  await page.waitForFunction(() => document.querySelector('.message[data-id="m0"] .plain')?.textContent === "body of <m0@x>");
  assert.deepEqual({ ...(await card("m0")), head: "" }, { open: true, head: "", body: true });
  // Open, it is headed as the reader heads a mail, and its text is there
  // once: the body, not the snippet above it as well.
  const opened = await page.$eval('.message[data-id="m0"]', (e) => ({
    snippet: !!e.querySelector(":scope > .snippet"),
    day: /\d/.test(e.querySelector(".card-header .when")?.textContent ?? ""),
    address: e.querySelector(".card-header .address")?.textContent ?? "",
    recipients: e.querySelector(".card-header .recipients")?.textContent ?? "",
  }));
  assert.deepEqual(opened, { snippet: false, day: true, address: "bob@x.example", recipients: "To: me@x.example" });
  await page.locator('.message[data-id="m0"] .head').click();
  assert.deepEqual({ ...(await card("m0")), head: "" }, { open: false, head: "", body: false }, "closed again, its body hidden");
  assert.equal(await page.$eval('.message[data-id="m0"] > .snippet', (e) => e.textContent), "snip m0", "closed, its line is back");
  assert.deepEqual(errors, []);
});

test("attachments: text shows as text, a 61-page PDF shows 60 pages and the note, a missing part and another kind say so", { skip }, async () => {
  const dek = new Uint8Array(32).fill(32);
  const files = {
    2: { mimeType: "text/plain", content: Buffer.from("<b>not bold</b> plain").toString("base64") },
    3: { mimeType: "application/pdf", content: emptyPDF(61).toString("base64") },
    5: { mimeType: "application/x-thing", content: Buffer.alloc(3 * 1024 * 1024).toString("base64") },
  };
  const asks = [];
  const row = {
    id: "a1", sender: "Ann", subject: "Files", snippet: "", ts: 1, read: true, cloud: true, account: acct, messageId: "<a1@x>",
    attachments: [
      { filename: "notes.txt", mimeType: "text/plain", part: "2", size: 20 },
      { filename: "deck.pdf", mimeType: "application/pdf", part: "3", size: 900 },
      { filename: "gone.zip", mimeType: "application/zip", part: "4", size: 10 },
      { filename: "data.thing", mimeType: "application/x-thing", part: "5", size: 3145728 },
    ],
  };
  const phone = await pairedPhone({
    dek,
    glance: () => glance([row], []),
    route: (c) => {
      if (c.path === "/mail/body") return { status: 200, body: { bodyPlain: "see attached" } };
      if (c.path === "/mail/attachment") {
        const q = new URLSearchParams(c.query);
        asks.push(`${q.get("messageId")} ${q.get("part")} ${c.headers["X-Kestiva-Account"]?.[0]}`);
        const f = files[q.get("part")];
        return f ? { status: 200, body: f } : { status: 404, body: "no" };
      }
      return commandRoute(dek, () => null)(c);
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors, violations } = phone;
  await page.locator('.row[data-id="a1"] .subject').click();
  await page.waitForSelector(".reader .own-attachments .attachment");
  const open = async (name) => {
    await tapText(page, ".reader .own-attachments .attachment", name);
    await page.waitForSelector(".viewer");
  };
  const close = () => page.locator(".viewer .back").click();

  await open("notes.txt");
  await page.waitForSelector(".viewer pre.attachment-text");
  assert.equal(await page.$eval(".viewer pre", (e) => e.textContent), "<b>not bold</b> plain");
  assert.equal(await page.$(".viewer pre b"), null);
  await close();

  await open("deck.pdf");
  await page.waitForSelector(".viewer .pdf-note", { timeout: 120_000 });
  assert.equal(await page.$$eval(".viewer canvas.pdf-page", (c) => c.length), 60);
  assert.equal(await page.$eval(".viewer .pdf-note", (e) => e.textContent), "Showing the first 60 of 61 pages. Tap Share to open the whole file.");
  assert.ok(await page.$eval(".viewer canvas.pdf-page", (c) => c.width <= 390 * 2 + 1), "pixel ratio at most 2");
  await close();

  for (const [name, want] of [["gone.zip", "This attachment is not available on the server."], ["data.thing", "THINdata.thing3.0 MBOpen"]]) {
    await open(name);
    await page.waitForFunction(() => document.querySelector(".viewer .error, .viewer .file-card"));
    assert.equal(await page.$eval(".viewer .error, .viewer .file-card", (e) => e.textContent), want, name);
    await close();
  }
  assert.deepEqual(asks, ["<a1@x> 2 me@x.example", "<a1@x> 3 me@x.example", "<a1@x> 4 me@x.example", "<a1@x> 5 me@x.example"]);
  await until(async () => !(await page.$(".viewer")), "the viewer to close");
  assert.deepEqual(violations, []);
  assert.deepEqual(errors, []);
});
