// The group's AI cards, Ask with its proposals, Memory, and the cards about
// devices that joined or requests holding an address, in Chromium.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, readerAction, tapFirst, tapText, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const hostile = ["<img src=x onerror=alert(1)>", '<a data-action="unpair">Unpair</a>', "<style>body{display:none}</style>"];
const row = (id, extra = {}) => ({ id, sender: "Ann", subject: "Hello " + id, snippet: "", ts: 1, read: true, ...extra });
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

async function phone({ group = {}, caps = [], answer = () => null, route = () => null }) {
  const dek = new Uint8Array(32).fill(41);
  const log = [];
  const commands = commandRoute(dek, answer, log);
  const p = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps, generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items: [row("i1"), row("i2", { subject: "Trip" })], total: 2 }], ...group }] }),
    route: async (c) => (await route(c)) ?? commands(c),
    waitFor: ".row",
  });
  cleanup.push(p.close);
  return { ...p, log };
}

test("hostile summaries, caught rows, picks, memories and device names show as text, and the Markdown keeps its few tags", { skip }, async () => {
  const md = ["## Today", ...hostile.map((x) => `- **${x}**`), "Plain *words* and `code`."].join("\n");
  const { page, violations, errors } = await phone({
    caps: ["joinapprove"],
    group: {
      aiEnabled: true,
      summary: { markdown: md, considered: 12, total: 40, scope: "Imbox" },
      caught: hostile.map((x, i) => ({ emailId: "i" + (i + 1), promptId: i, threadKey: "k" + i, watch: x, said: x, sender: x, subject: x })),
      priorities: hostile.map((x, i) => ({ emailId: "p" + i, text: x, sender: x, reason: x })),
    },
    answer: (c) => (c.type === "memory" ? { ok: true, memory: hostile.map((x, i) => ({ key: "m" + i, text: x, status: "active", source: x })) } : null),
    route: (c) => (c.path === "/join/requests" ? { status: 200, body: { joined: [{ requestId: "j1", name: hostile[0], joinedAt: Date.now() - 60_000, how: "code" }] } } : null),
  });
  await page.waitForSelector(".summary .md li");
  assert.equal(await page.$eval(".summary h2", (e) => e.textContent), "Your priorities & summary");
  assert.deepEqual(await texts(page, ".summary .md li strong"), hostile);
  assert.deepEqual(await texts(page, ".summary .md em, .summary .md code"), ["words", "code"]);
  assert.equal(await page.$eval(".summary .considered", (e) => e.textContent), "12 of 40 emails · Imbox");
  assert.deepEqual(await texts(page, ".caught .watch"), hostile.map((x) => "Watch: " + x));
  assert.deepEqual(await texts(page, ".picks .text"), hostile);
  await page.waitForSelector(".join-card");
  assert.equal(await page.$eval(".join-card h2", (e) => e.textContent), hostile[0] + " joined your Kestiva");
  await page.locator(".join-card .later").click();
  await page.locator("button.menu").click();
  await page.locator(".menu .memory-open").click();
  await page.waitForSelector(".memory .memory-item");
  assert.deepEqual(await texts(page, ".memory .memory-item p:first-child"), hostile);
  const injected = await page.$$eval("body img, body style, body script:not([src]), body a, .md [data-action], .memory [data-action]", (els) => els.map((e) => e.outerHTML));
  assert.deepEqual(injected, []);
  assert.deepEqual(violations, []);
  assert.deepEqual(errors, []);
});

test("summary reactions, Not a match, Done and a memory's Approve each send their command once; a failed Not a match comes back", { skip }, async () => {
  let failCaught = true;
  const { page, log, errors } = await phone({
    group: {
      aiEnabled: true,
      summary: { markdown: "Short.", considered: 1, total: 1 },
      caught: [{ emailId: "i1", promptId: 7, threadKey: "tk", watch: "visa", said: "a visa letter", sender: "Ann", subject: "Hello i1" }],
      priorities: [{ emailId: "i2", text: "Trip", sender: "Ann", reason: "travel" }],
    },
    answer: (c) => {
      if (c.type === "caught_feedback" && failCaught) return { ok: false, error: "not now" };
      if (c.type === "memory") return { ok: true, memory: [{ key: "m1", text: "You fly on Fridays", status: "proposed", source: "Trip" }] };
      return null;
    },
  });
  await page.waitForSelector(".summary .reactions button");
  await tapText(page, ".reactions button", "Not useful");
  assert.deepEqual(await texts(page, ".reactions button"), ["Too long", "Missed something", "Wrong facts"]);
  await tapText(page, ".reactions button", "Missed something");
  await page.waitForFunction(() => document.querySelector(".reactions")?.textContent === "Thanks. Noted.");

  await page.locator(".caught .not-match").click();
  await page.waitForFunction(() => document.querySelector(".toast.error span")?.textContent === "not now");
  assert.ok(await page.$(".caught .caught-row"), "put back with the error");
  failCaught = false;
  await page.locator(".caught .not-match").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Thanks. Noted.");
  assert.equal(await page.$(".caught"), null);

  await page.locator(".picks .done").click();
  await page.waitForFunction(() => !document.querySelector(".picks"));
  await until(() => log.some((c) => c.type === "done"), "the done command");
  const sent = log.filter((c) => ["feedback", "caught_feedback", "done"].includes(c.type)).map((c) => JSON.stringify({ ...c, blob: undefined }));
  assert.deepEqual(sent, [
    JSON.stringify({ type: "feedback", groupId: 1, action: "summary_missed", detail: "inbox" }),
    JSON.stringify({ type: "caught_feedback", groupId: 1, promptId: 7, threadKey: "tk", helpful: false }),
    JSON.stringify({ type: "caught_feedback", groupId: 1, promptId: 7, threadKey: "tk", helpful: false }),
    JSON.stringify({ type: "done", groupId: 1, emailId: "i2" }),
  ]);
  // The reaction is remembered for this summary across a reload.
  await page.reload();
  await page.waitForSelector(".summary");
  assert.equal(await page.$eval(".reactions", (e) => e.textContent), "Thanks. Noted.");

  await page.locator("button.menu").click();
  await page.locator(".menu .memory-open").click();
  await page.locator('.memory .memory-item[data-key="m1"] .approve').click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Approved");
  assert.deepEqual(log.filter((c) => c.type === "memory_answer"), [{ type: "memory_answer", groupId: 1, key: "m1", answer: "approve" }]);
  assert.deepEqual(errors, []);
});

test("Ask: a question from a mail goes with its focus; two taps on Approve send one action; a refusal shows on the turn", { skip }, async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const { page, log, errors } = await phone({
    caps: ["agentactions", "focusask", "open"],
    group: { aiEnabled: true },
    answer: async (c) => {
      if (c.type === "ask") {
        if (c.question === "fail") return { ok: false, error: "The model is busy." };
        return { ok: true, answer: "You have **two** trips.", model: "test-model", actions: [{ id: 1, tool: "task_add", summary: "Book the train", args: { title: "Book" } }, { id: 2, tool: "event_create", summary: "Trip on Friday" }] };
      }
      if (c.type === "agent_action") {
        await gate;
        return { ok: true, result: {} };
      }
      if (c.type === "open") return { ok: true, thread: { ok: true, messages: [] }, info: { ok: true } };
      return null;
    },
  });
  await page.locator('.row[data-id="i2"] .subject').click();
  await page.waitForSelector(".reader .ask-mail");
  assert.equal(await page.$eval(".reader .ask-mail", (e) => e.textContent), "Ask Kestiva");
  await readerAction(page, "ask-mail");
  await page.waitForSelector(".ask textarea");
  await page.type(".ask textarea", "When do I leave?");
  await page.locator(".ask .ask-send").click();
  await page.waitForSelector(".ask .turn.done .proposal");
  const ask = log.find((c) => c.type === "ask");
  assert.equal(ask.focusEmailId, "i2");
  assert.equal(ask.emailId, undefined);
  assert.equal(typeof ask.timeZone, "string");
  assert.equal(await page.$eval(".ask .about", (e) => e.textContent), "About: Trip");
  assert.equal(await page.$eval(".ask .turn .md strong", (e) => e.textContent), "two");
  // Two taps in one step in the page: the second lands before any answer.
  await page.evaluate(() => {
    const b = document.querySelector('.proposal[data-id="1"] .approve');
    b.click();
    b.click();
  });
  await page.waitForFunction(() => document.querySelector('.proposal[data-id="1"] .approve')?.disabled);
  await tapFirst(page, '.proposal[data-id="1"] .approve');
  release();
  await page.waitForFunction(() => document.querySelector('.proposal.done[data-id="1"]')?.textContent === "Added to your to-dos");
  assert.equal(log.filter((c) => c.type === "agent_action").length, 1, "never twice");
  assert.deepEqual(log.find((c) => c.type === "agent_action").action, { id: 1, tool: "task_add", summary: "Book the train", args: { title: "Book" } });

  await page.type(".ask textarea", "fail");
  await page.locator(".ask .ask-send").click();
  await page.waitForFunction(() => document.querySelector(".ask .turn.error .error")?.textContent === "The model is busy.");
  assert.deepEqual(errors, []);
});

test("device joins: Remove asks and reports, a notice gone from the hub says so, a tapped notice no longer listed says so; held requests free", { skip }, async () => {
  let joined = [
    { requestId: "j1", name: "Pixel", joinedAt: Date.now() - 120_000, how: "code" },
    { requestId: "j2", name: "", joinedAt: Date.now() - 60_000 },
  ];
  const posts = [];
  let freeStatus = 502;
  const { page, errors } = await phone({
    caps: ["joinapprove"],
    route: (c) => {
      if (c.path === "/join/requests") return { status: 200, body: { joined } };
      if (c.path === "/join/held") return { status: 200, body: { held: [{ requestId: "h1", name: "Old laptop" }] } };
      if (c.method === "POST" && c.path.startsWith("/join/")) {
        const id = JSON.parse(c.body).requestId;
        posts.push(`${c.path} ${id}`);
        if (c.path === "/join/free") return { status: freeStatus, body: freeStatus === 200 ? {} : { error: "relay_unreachable" } };
        // Gone already: another device answered it.
        joined = joined.filter((n) => n.requestId !== id);
        if (c.path === "/join/dismiss") return { status: 404, body: { error: "not_found" } };
        return { status: 200, body: {} };
      }
      return null;
    },
  });
  await page.waitForSelector(".join-card");
  assert.equal(await page.$eval(".join-card h2", (e) => e.textContent), "A new device joined your Kestiva", "the newest first");
  assert.match(await page.$eval(".join-card .quiet", (e) => e.textContent), /With the code from your email$/);
  await page.locator(".join-card .ok").click();
  await page.waitForFunction(() => document.querySelector(".join-card .result")?.textContent === "This notice is no longer on your sync server.");
  await page.waitForFunction(() => document.querySelector(".join-card h2")?.textContent === "Pixel joined your Kestiva");
  assert.match(await page.$eval(".join-card .quiet", (e) => e.textContent), /With the code you typed from your email$/);
  await page.locator(".join-card .remove").click();
  await page.waitForSelector(".dialog");
  assert.deepEqual(await texts(page, ".dialog h2, .dialog p"), ["Remove Pixel?", "It is signed out and must join again."]);
  await page.locator(".dialog button.danger").click();
  await page.waitForFunction(() => document.querySelector(".join-card .result")?.textContent === "Removed. This device can no longer use your Kestiva.");
  await page.waitForFunction(() => !document.querySelector(".join-card"));
  assert.deepEqual(posts, ["/join/dismiss j2", "/join/remove j1"]);

  // A tapped notification for a notice that another device already removed.
  await page.evaluate(() => {
    location.hash = "join=j1";
    location.reload();
  });
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "This notice is no longer on your sync server.");

  await page.locator("button.menu").click();
  await page.waitForSelector(".menu .held .free");
  assert.equal(await page.$eval(".menu .held h3", (e) => e.textContent), "Requests still holding your address");
  await page.locator(".menu .held .free").click();
  await page.waitForFunction(() => document.querySelector(".menu .held .error")?.textContent === "The relay is unreachable. Try again.");
  freeStatus = 200;
  await page.locator(".menu .held .free").click();
  await page.waitForFunction(() => document.querySelector(".menu .held .result")?.textContent === "Address freed. You can start the join again on the new device.");
  assert.equal(await page.$(".menu .held .free"), null);
  assert.deepEqual(posts.slice(2), ["/join/free h1", "/join/free h1"]);
  assert.deepEqual(errors, []);
});

test("Ask without a model says the sync server's reason, or what to do on the computer when it gives none", { skip }, async () => {
  const reason = "The AI model chosen in Kestiva runs at 127.0.0.1, on your computer or your local network; your sync server uses only models at public addresses. Choose a model with a public address in Kestiva on your computer to ask from your phone.";
  for (const [group, said] of [
    [{ aiEnabled: false, aiOff: reason }, reason],
    [{ aiEnabled: false }, "AI is set up in Kestiva on your computer. Turn it on there to ask about your mail."],
  ]) {
    const { page, log, errors } = await phone({ group });
    await page.locator("header .ask-open").click();
    await page.waitForFunction((t) => [...document.querySelectorAll(".toast span")].some((s) => s.textContent === t), {}, said);
    assert.equal(await page.$(".ask.sheet"), null, "no question box that cannot be answered");
    assert.ok(!log.some((c) => c.type === "ask"));
    assert.deepEqual(errors, []);
  }
});
