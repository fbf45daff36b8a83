// The bodies the reader opens, in Chromium: four at a time, within the
// open's deadline or "Try again", asked again when the page comes back from
// the background; the message's own cid: images and remote images kept for
// the session; a reopened mail starting where it sat, a wide one scrolling
// sideways.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, glanceOf, pairedPhone, until } from "./rig.mjs";
import { virtualClock } from "./clock.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const acct = "me@x.example";
const row = (id, extra = {}) => ({ id, sender: "Ann", subject: "Mail " + id, snippet: "snippet " + id, ts: 1_700_000_000_000, read: true, cloud: true, account: acct, messageId: `<${id}@x>`, ...extra });
const idOf = (c) => new URLSearchParams(c.query).get("messageId").replace(/^<|@.*$/g, "");
const plain = (text) => ({ status: 200, body: { bodyPlain: text, bodyHtml: "", images: [], trackers: [], privacy: { trackers: 0 } } });

// A phone whose fetch-ahead is off (data saver), so every body ask is the
// reader's own. body(call): the answer to one /mail/body ask; answer(cmd):
// the commands' answers; route(call): other routes. `scale` shortens the
// reader's deadlines; with `clock` the page runs on a clock the test moves
// (returned as `clock`).
async function phoneWith(rows, { body, caps = [], answer = () => null, route = () => null, scale = 1, clock = false }) {
  const dek = new Uint8Array(32).fill(61);
  const asks = [];
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf(rows), caps }),
    route: async (c) => {
      if (c.path === "/mail/body") {
        asks.push(idOf(c));
        return body(c);
      }
      return (await route(c)) ?? commandRoute(dek, answer)(c);
    },
    beforeGoto: async ({ page }) => {
      if (clock) clock = await virtualClock(page);
      await page.evaluateOnNewDocument((s) => {
        globalThis.__lumbetReaderScale = s;
        Object.defineProperty(navigator, "connection", { configurable: true, value: { saveData: true } });
      }, scale);
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  return { ...phone, asks, clock };
}

// The page going to the background and back, as the browser tells it, right
// after a tap on `id` when one is given; what the reader did at once is read
// in the same turn.
async function backFromBackground(page, id = "") {
  return page.evaluate((tapped) => {
    if (tapped) document.querySelector(`.row[data-id="${tapped}"] .subject`).click();
    const set = (v) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => v === "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    };
    set("hidden");
    set("visible");
    const box = document.querySelector(".reader > .body");
    return `${box.dataset.body} ${box.dataset.attempt}`;
  }, id);
}
// Puts a body in the phone's mail cache as an earlier visit left it.
const putInMailCache = (page, key, body) =>
  page.evaluate(
    ({ key, body }) =>
      new Promise((resolve, reject) => {
        const r = indexedDB.open("kestiva-lumbet");
        r.onerror = () => reject(r.error);
        r.onsuccess = () => {
          const tx = r.result.transaction("mail", "readwrite");
          tx.objectStore("mail").put({ v: body, at: Date.now() }, key);
          tx.oncomplete = () => (r.result.close(), resolve());
          tx.onerror = () => reject(tx.error);
        };
      }),
    { key, body },
  );
const tap = (page, id) => page.evaluate((i) => document.querySelector(`.row[data-id="${i}"] .subject`).click(), id);
const bodyText = (page) => page.$eval(".reader > .body", (e) => e.querySelector(".plain")?.textContent ?? "");

test("a conversation's open messages load four at a time, each in its own card", { skip }, async () => {
  const tapped = row("c0", { threadCount: 7 });
  const others = Array.from({ length: 6 }, (_, i) => row("c" + (i + 1), { read: false, ts: tapped.ts - (i + 1) * 1000 }));
  // Every ask is held; one is let go only while four wait, so a fifth sent
  // beside them would be seen.
  const held = [];
  let most = 0;
  const { page, asks, errors } = await phoneWith([tapped], {
    caps: ["open"],
    answer: (c) => (c.type === "open" ? { ok: true, thread: { ok: true, messages: [tapped, ...others] }, info: { ok: true } } : null),
    body: (c) =>
      new Promise((r) => {
        held.push(() => r(plain("Body of " + idOf(c))));
        most = Math.max(most, held.length);
      }),
  });
  await tap(page, "c0");
  for (let answered = 0; answered < 7; answered++) {
    await until(() => held.length >= Math.min(4, 7 - answered), "four asks waiting");
    held.shift()();
  }
  await page.waitForFunction(() => document.querySelectorAll(".reader .thread .message .plain").length === 6);
  assert.equal(await bodyText(page), "Body of c0");
  const cards = await page.$$eval(".reader .thread .message", (els) => els.map((e) => `${e.dataset.id} ${e.querySelector(".plain")?.textContent}`));
  assert.deepEqual(cards.sort(), others.map((o) => `${o.id} Body of ${o.id}`).sort());
  assert.equal(most, 4, "four at once, never more");
  assert.equal(asks.length, 7);
  assert.deepEqual(errors, []);
});

test("a body that fails or never answers shows its error with Try again in time; Try again asks afresh and draws", { skip }, async () => {
  // Each row's first ask; the ask after Try again answers.
  const first = {
    hangs: () => new Promise(() => {}),
    gone: () => ({ status: 404, body: "body not available" }),
    broken: () => ({ status: 500, body: "server error" }),
  };
  const rows = Object.keys(first).map((id) => row(id));
  // Not on the hub's store: the desktop reads it, and names what the row lacked.
  rows.push({ id: "desk", sender: "", subject: "", snippet: "", ts: 1, read: true });
  const reads = [];
  const { page, asks, errors } = await phoneWith(rows, {
    // The open's whole deadline is about a second at 0.02 (two for the desktop).
    scale: 0.02,
    body: (c) => {
      const id = idOf(c);
      return asks.filter((a) => a === id).length === 1 ? first[id]() : plain("Fresh " + id);
    },
    answer: (c) => {
      if (c.type !== "read") return null;
      reads.push(c.emailId);
      return reads.length === 1 ? new Promise(() => {}) : { ok: true, body: "Fresh desk ", from: "Dee", subject: "From the desktop", date: 1_700_000_000_000 };
    },
  });
  // Only the asks that never answer need the short deadline: an answer that
  // does come back must not race it on a loaded machine.
  const cases = [
    ["hangs", "Could not load the message.", 0.02],
    ["gone", "This message is not on the server yet.", 1],
    ["broken", "Could not load the message.", 1],
    ["desk", "Could not load the message.", 0.02],
  ];
  for (const [id, text, scale] of cases) {
    await page.evaluate((s) => (globalThis.__lumbetReaderScale = s), scale);
    await tap(page, id);
    await page.waitForSelector(".reader .status .body-retry");
    assert.equal(await page.$eval(".reader > .status", (e) => e.firstChild.textContent), text, id);
    assert.equal(await page.$eval(".reader > .body", (e) => e.dataset.body), "error", id);
    // The answer after Try again is not held to the short deadline.
    await page.evaluate(() => (globalThis.__lumbetReaderScale = 1));
    await page.locator(".reader .body-retry").click();
    await page.waitForFunction((i) => document.querySelector(".reader > .body .plain")?.textContent === "Fresh " + i, {}, id);
    assert.equal(await page.$eval(".reader > .status", (e) => e.textContent), "", id);
    if (id === "desk") {
      assert.equal(await page.$eval(".reader .subject", (e) => e.textContent), "From the desktop");
      assert.match(await page.$eval(".reader .from", (e) => e.textContent), /^Dee · \S/);
    }
    assert.equal(id === "desk" ? reads.length : asks.filter((a) => a === id).length, 2, id);
    await page.locator(".reader .back").click();
    await page.waitForFunction(() => !document.querySelector(".reader"));
  }
  assert.deepEqual(reads, ["desk", "desk"]);
  assert.ok(!asks.includes("desk"), "no hub body route for a mail the hub does not hold");
  assert.deepEqual(errors, []);
});

test("back from the background, a body waiting over 3 s is asked again once, a younger one is not, and an older late answer still draws", { skip }, async () => {
  const holds = {};
  const hold = (key) => new Promise((r) => (holds[key] = r));
  // The page's clock moves the asks past 3 s at once: on real time, a
  // loaded machine could also take a held ask past the open's deadline.
  const { page, asks, errors, clock } = await phoneWith([row("r1"), row("r2")], {
    clock: true,
    body: (c) => {
      const id = idOf(c);
      const n = asks.filter((a) => a === id).length;
      if (id === "r1") return n === 1 ? hold("r1") : plain("Asked again");
      return hold("r2." + n);
    },
  });

  // Young: a return right after the tap asks nothing again.
  assert.equal(await backFromBackground(page, "r1"), "pending 1");
  await until(() => asks.length === 1, "the first ask");
  await clock.freeze();
  await clock.advance(3001);
  assert.equal(await backFromBackground(page), "pending 2");
  await clock.resume();
  await page.waitForFunction(() => document.querySelector(".reader > .body .plain")?.textContent === "Asked again");
  assert.deepEqual(asks, ["r1", "r1"]);
  // Drawn: another return asks nothing.
  assert.equal(await backFromBackground(page), "ready 2");
  holds.r1(plain("Too late"));

  // Both asks held; the first one's answer draws, as nothing was drawn yet.
  await page.locator(".reader .back").click();
  await tap(page, "r2");
  await until(() => holds["r2.1"], "the first ask of r2");
  await clock.freeze();
  await clock.advance(3001);
  assert.equal(await backFromBackground(page), "pending 2");
  await clock.resume();
  await until(() => holds["r2.2"], "the second ask of r2");
  holds["r2.1"](plain("First answer"));
  await page.waitForFunction(() => document.querySelector(".reader > .body .plain")?.textContent === "First answer");
  holds["r2.2"](plain("Second answer"));
  assert.deepEqual(errors, []);
});

test("cid: images come from the message's parts and remote images from the hub, both kept for the session: a reopen asks only for what was not kept", { skip }, async () => {
  const BIG = Buffer.concat([PNG, Buffer.alloc(2.5 * 1024 * 1024)]);
  const remote = {
    small: () => ({ status: 200, headers: { "Content-Type": ["image/png"] }, body: new Uint8Array(PNG) }),
    gone: () => ({ status: 404, body: "no" }),
    expired: () => ({ status: 410, body: "no" }),
    big: () => ({ status: 200, headers: { "Content-Type": ["image/png"] }, body: new Uint8Array(BIG) }),
    broken: () => ({ status: 500, body: "no" }),
  };
  const names = Object.keys(remote);
  const html =
    `<p>Hello</p><img alt="logo" src="cid:logo%40x.example"><img alt="absent" src="cid:absent@x.example"><img alt="part-gone" src="CID:<gone@x.example>">` +
    names.map((n) => `<img alt="${n}" src="https://img.example/${n}.png">`).join("");
  const m = row("i1");
  const dek = new Uint8Array(32).fill(62);
  const asked = [];
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf([m]), caps: ["images"] }),
    route: (c) => {
      const q = new URLSearchParams(c.query);
      if (c.path === "/mail/body") {
        return {
          status: 200,
          body: {
            bodyHtml: html,
            bodyPlain: "",
            images: names.map((n) => ({ key: n.padEnd(64, "0"), url: `https://img.example/${n}.png` })),
            inline: [
              { cid: "logo@x.example", part: "2", mimeType: "image/png", size: PNG.length },
              { cid: "gone@x.example", part: "3", mimeType: "image/png" },
            ],
            remoteImages: { enabled: true },
          },
        };
      }
      if (c.path === "/mail/image") {
        const n = q.get("key").replace(/0+$/, "");
        asked.push(n);
        return remote[n]();
      }
      if (c.path === "/mail/attachment") {
        asked.push("part " + q.get("part"));
        assert.equal(c.headers["X-Kestiva-Account"]?.[0], acct);
        return q.get("part") === "2" ? { status: 200, body: { content: PNG.toString("base64"), mimeType: "image/png" } } : { status: 404, body: "no" };
      }
      return commandRoute(dek, () => null)(c);
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors, violations } = phone;
  const open = async () => {
    await tap(page, "i1");
    // Settled: the shown images drawn, the others gone. The page polls: the
    // mail frame runs no script of its own to poll with.
    const images = await page.waitForFunction(() => {
      const imgs = [...(document.querySelector(".reader iframe.mail")?.contentDocument?.images || [])];
      return imgs.length && imgs.every((i) => i.src.startsWith("blob:") && i.complete && i.naturalWidth > 0) && imgs.map((e) => `${e.alt} ${e.src.slice(0, 5)}`);
    });
    return images.jsonValue();
  };
  const shown = ["logo blob:", "small blob:", "big blob:"];
  assert.deepEqual(await open(), shown);
  assert.deepEqual(asked.slice().sort(), ["big", "broken", "expired", "gone", "part 2", "part 3", "small"]);
  const before = await page.$eval(".reader iframe.mail", (f) => f.contentDocument.querySelector('img[alt="small"]').src);
  await page.locator(".reader .back").click();
  await page.waitForFunction(() => !document.querySelector(".reader"));
  // This conversation's addresses went with it.
  const load = (u) => new Promise((r) => Object.assign(new Image(), { onload: () => r("loaded"), onerror: () => r("revoked"), src: u }));
  assert.equal(await page.evaluate(load, before), "revoked");

  asked.length = 0;
  assert.deepEqual(await open(), shown);
  // Over 2 MiB is not kept, and a 500 is only "not now"; misses are remembered.
  assert.deepEqual(asked.slice().sort(), ["big", "broken"]);
  assert.deepEqual(violations, []);
  assert.deepEqual(errors, []);
});

test("a body kept before its inline parts were named asks the hub once for them, and its cid: image shows", { skip }, async () => {
  const m = row("o1");
  const html = `<p>Old</p><img alt="logo" src="cid:logo@x">`;
  const parts = [];
  const { page, asks, errors } = await phoneWith([m], {
    body: () => ({ status: 200, body: { bodyHtml: html, bodyPlain: "", inline: [{ cid: "logo@x", part: "2", mimeType: "image/png" }] } }),
    route: (c) => {
      if (c.path !== "/mail/attachment") return null;
      parts.push(new URLSearchParams(c.query).get("part"));
      return { status: 200, body: { content: PNG.toString("base64"), mimeType: "image/png" } };
    },
  });
  // The mail cache's record as an earlier build wrote it: no "inl".
  await putInMailCache(page, "b:o1", { body: "", html, ip: null, dl: [] });
  await tap(page, "o1");
  await page.waitForFunction(() => {
    const img = document.querySelector(".reader iframe.mail")?.contentDocument?.querySelector('img[alt="logo"]');
    return img && img.src.startsWith("blob:") && img.complete && img.naturalWidth > 0;
  });
  assert.deepEqual(asks, ["o1"]);
  assert.deepEqual(parts, ["2"]);
  assert.deepEqual(errors, []);
});

test("a reopened mail starts at the frame height and below the lines it had, so nothing moves as the conversation comes", { skip }, async () => {
  const m = row("h1", { threadCount: 3 });
  const thread = [row("h0", { ts: m.ts - 2000, sender: "Bob" }), row("h2", { ts: m.ts - 1000, sender: "Cy" }), m];
  const html = `<div style="height:1400px">A tall mail</div><table width="900"><tr><td>a wide table</td></tr></table><p>end</p>`;
  const { page, errors } = await phoneWith([m], {
    answer: (c) => (c.type === "thread" ? { ok: true, messages: thread } : c.type === "mail_info" ? { ok: true, sender: { email: "ann@x.example" } } : null),
    body: () => ({ status: 200, body: { bodyHtml: html, bodyPlain: "", images: [], trackers: [], privacy: { trackers: 0 } } }),
  });
  await tap(page, "h1");
  await page.waitForSelector(".reader .thread .message");
  await page.waitForSelector(".reader .sender-card");
  await page.waitForFunction(() => document.querySelector(".reader iframe.mail")?.style.visibility === "visible");
  const settled = await page.evaluate(() => ({
    frame: document.querySelector(".reader iframe.mail").style.height,
    top: document.querySelector(".reader > .body").getBoundingClientRect().top,
    from: document.querySelector(".reader .from").getBoundingClientRect().top,
  }));
  assert.ok(parseInt(settled.frame) >= 1400, settled.frame);
  // Nothing was kept for the first open, yet the sender's card and the
  // earlier messages came into places held for them: nothing moved.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r)))));
  assert.deepEqual(await page.evaluate(() => globalThis.__lumbetOpens.at(-1).flicker), { mounts: 1, loads: 1, heights: 1, shifts: 0 });
  // As wide as the reader's body; the wide table scrolls sideways inside it.
  const widths = await page.$eval(".reader iframe.mail", (f) => [f.offsetWidth === f.parentElement.clientWidth, f.contentDocument.scrollingElement.scrollWidth > f.clientWidth]);
  assert.deepEqual(widths, [true, true]);
  await page.locator(".reader .back").click();
  await page.waitForFunction(() => !document.querySelector(".reader"));

  // The first frame of the reopen, before the conversation or the frame's load.
  const first = await page.evaluate(() => {
    document.querySelector('.row[data-id="h1"] .subject').click();
    const frame = document.querySelector(".reader iframe.mail");
    const top = (sel) => document.querySelector(sel).getBoundingClientRect().top;
    return { frame: frame.style.height, hidden: frame.style.visibility, cards: document.querySelectorAll(".reader .thread .message").length, top: top(".reader > .body"), from: top(".reader .from") };
  });
  assert.deepEqual(first, { frame: settled.frame, hidden: "hidden", cards: 0, top: settled.top, from: settled.from });
  await page.waitForSelector(".reader .thread .message");
  await page.waitForSelector(".reader .sender-card");
  await page.waitForFunction(() => document.querySelector(".reader iframe.mail")?.style.visibility === "visible");
  assert.equal(await page.$eval(".reader > .body", (e) => e.getBoundingClientRect().top), settled.top);
  assert.equal(await page.$eval(".reader .from", (e) => e.getBoundingClientRect().top), settled.from, "the sender's line stays under the earlier messages' place");
  assert.equal(await page.$eval(".reader iframe.mail", (f) => f.style.height), settled.frame);
  // One mount, one frame load, one height, no shift (the browser reports a
  // move after the frame that made it).
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r)))));
  assert.deepEqual(await page.evaluate(() => globalThis.__lumbetOpens.at(-1).flicker), { mounts: 1, loads: 1, heights: 1, shifts: 0 });
  assert.deepEqual(errors, []);
});

// A first open draws the tapped row at once; whatever arrives after that
// (the body from the cache or the hub, "Fetching the message…", the
// conversation, the mail info) takes a place kept for it, so the mail stays
// where it was first drawn. Every answer is held until the reader has been
// painted, and each is let go after a painted frame.
test("a first open keeps the mail where it was first drawn as the body, the conversation and the mail info arrive", { skip }, async () => {
  const html = `<p>${"A paragraph of the mail. ".repeat(30)}</p>`;
  const long = (text) => (text + " ").repeat(3).trim();
  const earlier = (id, n) => Array.from({ length: n }, (_, i) => row(`${id}e${i}`, { sender: "Bob " + i, snippet: long("An earlier message, long enough to wrap on the phone's screen."), ts: 1_600_000_000_000 + i }));
  const cases = [
    // caps, id, conversation size (the row's "threadCount"), body kept in the mail cache, body held until "Fetching the message…" shows
    { caps: [], id: "cached", count: 1, cached: true },
    { caps: [], id: "thread", count: 3 },
    { caps: [], id: "slow", count: 2, slow: true },
    { caps: ["open"], id: "viaopen", count: 4 },
    { caps: ["open"], id: "openslow", count: 3, slow: true },
  ];
  const painted = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r)))));
  for (const caps of [[], ["open"]]) {
    const mine = cases.filter((c) => c.caps.join() === caps.join());
    const gates = [];
    const held = (answer) => new Promise((r) => gates.push(() => r(answer)));
    const rows = mine.map((c) => row(c.id, { threadCount: c.count, snippet: long("The snippet of the tapped row, as long as the list shows it in two lines.") }));
    const messagesOf = (id) => {
      const c = mine.find((x) => x.id === id);
      return [...earlier(id, c.count - 1), rows.find((r) => r.id === id)];
    };
    const info = { ok: true, sender: { email: "ann@x.example" } };
    const { page, asks, errors } = await phoneWith(rows, {
      caps,
      answer: (cmd) => {
        if (cmd.type === "open") return held({ ok: true, thread: { ok: true, messages: messagesOf(cmd.emailId) }, info });
        if (cmd.type === "thread") return held({ ok: true, messages: messagesOf(cmd.emailId) });
        if (cmd.type === "mail_info") return held(info);
        return null;
      },
      // A cache slower than its 45 ms on a loaded machine lets the hub be
      // asked beside it: that answer is not held.
      body: (call) => {
        const answer = { status: 200, body: { bodyHtml: html, bodyPlain: "", images: [], trackers: [], privacy: { trackers: 0 } } };
        return mine.find((c) => c.id === idOf(call))?.cached ? answer : held(answer);
      },
    });
    for (const c of mine) {
      if (c.cached) {
        await page.evaluate(
          (id, body) =>
            new Promise((resolve, reject) => {
              const r = indexedDB.open("kestiva-lumbet");
              r.onerror = () => reject(r.error);
              r.onsuccess = () => {
                const tx = r.result.transaction("mail", "readwrite");
                tx.objectStore("mail").put({ v: body, at: Date.now() }, "b:" + id);
                tx.oncomplete = () => (r.result.close(), resolve());
                tx.onerror = () => reject(tx.error);
              };
            }),
          c.id,
          { body: "", html, ip: null, dl: [] },
        );
      }
      asks.length = 0;
      // Where the mail and the lines above it stand in the first frame.
      const where = () => {
        const top = (sel) => document.querySelector(sel).getBoundingClientRect().top;
        return { body: top(".reader > .body"), from: top(".reader .from") };
      };
      const first = await page.evaluate(
        (id, measure) => {
          document.querySelector(`.row[data-id="${id}"] .subject`).click();
          return { ...new Function(`return (${measure})()`)(), snippet: document.querySelector(".reader > .body .snippet").getBoundingClientRect().top };
        },
        c.id,
        where.toString(),
      );
      await painted(page);
      if (c.slow) {
        await page.waitForFunction(() => document.querySelector(".reader > .body")?.dataset.body === "loading");
        await painted(page);
        assert.equal(await page.$eval(".reader > .status", (e) => e.textContent), "Fetching the message…", c.id);
        assert.equal(await page.$eval(".reader > .body .snippet", (e) => e.getBoundingClientRect().top), first.snippet, `${c.id}: the snippet stays put beside "Fetching the message…"`);
      }
      // The body (unless cached), then the conversation and the mail info
      // (one "open" or "thread" and "mail_info").
      const wanted = (c.cached ? 0 : 1) + (caps.includes("open") ? 1 : 2);
      for (let n = 0; n < wanted; n++) {
        await until(() => gates.length > 0, `${c.id}: answer ${n + 1} of ${wanted} asked for`);
        gates.shift()();
        await painted(page);
      }
      await page.waitForFunction(() => document.querySelector(".reader iframe.mail")?.style.visibility === "visible");
      await page.waitForSelector(".reader .sender-card");
      await page.waitForFunction((n) => document.querySelectorAll(".reader .thread .message").length === n, {}, c.count - 1);
      await painted(page);
      const settled = await page.evaluate((measure) => new Function(`return (${measure})()`)(), where.toString());
      assert.deepEqual(settled, { body: first.body, from: first.from }, `${c.id}: the mail and its sender line did not move`);
      assert.deepEqual(await page.evaluate(() => globalThis.__lumbetOpens.at(-1).flicker), { mounts: 1, loads: 1, heights: 1, shifts: 0 }, c.id);
      if (!c.cached) assert.deepEqual(asks, [c.id], c.id);
      assert.equal(gates.length, 0, c.id);
      await page.locator(".reader .back").click();
      await page.waitForFunction(() => !document.querySelector(".reader"));
    }
    assert.deepEqual(errors, []);
  }
});

test("the places held for earlier messages go when the conversation does not come", { skip }, async () => {
  const cases = [
    // caps, row id, the hub's answer to the conversation half
    [[], "refused", { ok: false, error: "No such conversation" }],
    [[], "empty", { ok: true, messages: [] }],
    [["open"], "halffails", { ok: true, thread: { ok: false, error: "No such conversation" }, info: { ok: true } }],
    [["open"], "nothread", { ok: true, info: { ok: true } }],
  ];
  for (const caps of [[], ["open"]]) {
    const mine = cases.filter(([c]) => c.join() === caps.join());
    const { page, errors } = await phoneWith(
      mine.map(([, id]) => row(id, { threadCount: 3 })),
      {
        caps,
        answer: (cmd) => (cmd.type === "thread" || cmd.type === "open" ? mine.find(([, id]) => id === cmd.emailId)[2] : null),
        body: () => plain("The mail"),
      },
    );
    for (const [, id] of mine) {
      const held = await page.evaluate((i) => {
        document.querySelector(`.row[data-id="${i}"] .subject`).click();
        return document.querySelectorAll(".reader .thread > .message").length;
      }, id);
      assert.equal(held, 2, `${id}: two closed lines held at first`);
      await page.waitForFunction(() => document.querySelector(".reader > .body .plain") && !document.querySelector(".reader .thread > *"));
      await page.locator(".reader .back").click();
      await page.waitForFunction(() => !document.querySelector(".reader"));
    }
    assert.deepEqual(errors, []);
  }
});

test("a body the hub gives in parts: its first part (not the whole one kept before), the rest on demand with the images only a later part holds, a part that failed asked again, the first part kept with its size", { skip }, async () => {
  const chart = "https://img.example/chart.png";
  const parts = ["<p>The first part.</p>", "<p>The second part.</p>", `<p>The third part.</p><img alt="chart" src="${chart}">`];
  const whole = 3 * 1024 * 1024;
  let reopened = false;
  let failures = 1;
  const images = [];
  const { page, asks, hub, errors } = await phoneWith([row("big")], {
    caps: ["images"],
    route: (c) => {
      if (c.path !== "/mail/image") return null;
      images.push(new URLSearchParams(c.query).get("key"));
      return { status: 200, headers: { "Content-Type": ["image/png"] }, body: PNG };
    },
    body: (c) => {
      const q = new URLSearchParams(c.query);
      if (!q.has("part")) {
        // Once the phone reloaded, only its mail cache answers.
        if (reopened) return new Promise(() => {});
        // The images the hub found in the whole of it.
        return { status: 200, body: { bodyPlain: "", bodyHtml: parts[0], htmlBytes: whole, images: [{ key: "c".repeat(64), url: chart }], trackers: [], privacy: { trackers: 0 }, remoteImages: { enabled: true } } };
      }
      const n = Number(q.get("part"));
      if (n === 1 && failures-- > 0) return { status: 500, body: "server error" };
      return { status: 200, body: { html: parts[n], parts: parts.length, messageId: q.get("messageId") } };
    },
  });
  const frameTexts = () => page.$$eval(".reader > .body iframe.mail", (fs) => fs.map((f) => (f.contentDocument?.body?.textContent ?? "").slice(0, 60)));
  // A wait that names what it waited for, and what the frames held, at its deadline.
  const named = (what, wait) =>
    wait.catch(async (e) => assert.fail(`waiting for ${what}: ${e.message}; the reader's frames hold ${JSON.stringify(await frameTexts().catch(() => null))}`));
  const firstPartShown = () => document.querySelector(".reader > .body iframe.mail")?.contentDocument?.body?.textContent === "The first part.";
  const bodyAsks = () => hub.calls.filter((c) => c.path === "/mail/body").map((c) => new URLSearchParams(c.query).get(new URLSearchParams(c.query).has("part") ? "part" : "parts"));
  // The mail cache holds the body whole, as the hub gave it before it gave
  // large ones in parts: it is not drawn, the hub is asked.
  await putInMailCache(page, "b:big", { body: "", html: "<p>The whole of it, kept.</p>" + "<p>A row.</p>".repeat(20_000), ip: { images: [], trackers: [] }, dl: [] });

  await tap(page, "big");
  await named("the first part in the reader", page.waitForFunction(firstPartShown));
  assert.equal(await page.$eval(".reader button.show-whole", (b) => b.textContent), "Show the whole message (3.0 MB)");
  await page.locator(".reader button.show-whole").click();
  await named("the failed part's error", page.waitForSelector(".reader .whole-error"));
  assert.equal(await page.$eval(".reader .whole-error", (e) => e.firstChild.textContent), "Could not load the rest of the message. ");
  await page.locator(".reader .whole-retry").click();
  await named("the two later parts laid out", page.waitForFunction(() => [...document.querySelectorAll(".reader .mail-part iframe.mail")].filter((f) => f.contentDocument?.readyState === "complete").length === 2));
  assert.deepEqual(await frameTexts(), ["The first part.", "The second part.", "The third part."]);
  await named("the third part's image", page.waitForFunction(() => document.querySelectorAll(".reader .mail-part iframe.mail")[1]?.contentDocument.querySelector('img[alt="chart"]')?.src.startsWith("blob:")));
  assert.deepEqual(images, ["c".repeat(64)]);
  assert.equal(await page.$(".reader .whole-foot button"), null, "nothing more to show");
  // The open asked for parts; part 1 twice (it failed once), part 2 once.
  assert.deepEqual(bodyAsks(), ["1", "1", "1", "2"]);
  assert.deepEqual(asks, ["big", "big", "big", "big"]);

  // A forward's preview says it shows part of the message.
  await page.locator(".reader button.forward").click();
  await named("the forward's preview", page.waitForSelector(".compose .forward-preview"));
  assert.equal(await page.$eval(".forward-preview .partial", (e) => e.textContent), "Part of the message");
  await page.locator(".compose .back").click();

  // Reopened after a reload, from the mail cache: the first part, and its size.
  reopened = true;
  await page.reload();
  await named("the list after the reload", page.waitForSelector('.row[data-id="big"]'));
  await tap(page, "big");
  await named("the first part from the mail cache", page.waitForFunction(firstPartShown));
  assert.equal(await page.$eval(".reader button.show-whole", (b) => b.textContent), "Show the whole message (3.0 MB)");
  assert.deepEqual(errors, []);
});

test("a text the hub gives in parts: its first part (not the whole one kept before), the rest on demand as text that reads on from it, the first part kept with its size", { skip }, async () => {
  const parts = ["Row 1\r\nRow 2\r\n", "Row 3\r\nRow 4, which runs o", "n past the part's end\r\nEnd of the log.\r\n"];
  let reopened = false;
  const { page, hub, errors } = await phoneWith([row("log")], {
    body: (c) => {
      const q = new URLSearchParams(c.query);
      if (!q.has("part")) {
        if (reopened) return new Promise(() => {});
        // Blank lines before the text go; its end stays, the next part reads on from it.
        return { status: 200, body: { bodyPlain: "\r\n" + parts[0], bodyHtml: "", textBytes: 2 * 1024 * 1024, images: [], trackers: [], privacy: { trackers: 0 } } };
      }
      const n = Number(q.get("part"));
      return { status: 200, body: { text: parts[n], parts: parts.length, messageId: q.get("messageId") } };
    },
  });
  const texts = () => page.$$eval(".reader > .body .plain", (els) => els.map((e) => e.textContent));
  const firstPartShown = () => document.querySelector(".reader > .body > .plain")?.textContent === "Row 1\r\nRow 2\r\n";
  // The mail cache holds the text whole, as the hub gave it before it gave
  // large ones in parts: it is not drawn, the hub is asked.
  await putInMailCache(page, "b:log", { body: "Row 1 of the old copy\n".repeat(20_000), html: "", ip: { images: [], trackers: [] }, dl: [] });

  await tap(page, "log");
  await page.waitForFunction(firstPartShown);
  assert.equal(await page.$eval(".reader button.show-whole", (b) => b.textContent), "Show the whole message (2.0 MB)");
  await page.locator(".reader button.show-whole").click();
  await page.waitForFunction(() => document.querySelectorAll(".reader .mail-part .plain").length === 2);
  assert.equal((await texts()).join(""), parts.join(""), "the parts read on, each once, in order");
  assert.deepEqual(
    await page.$$eval(".reader > .body .plain", (els) => els.map((e) => getComputedStyle(e).whiteSpace)),
    ["pre-wrap", "pre-wrap", "pre-wrap"],
    "its lines stay lines",
  );
  assert.equal(await page.$(".reader iframe.mail"), null, "text needs no frame");
  assert.equal(await page.$(".reader .whole-foot button"), null, "nothing more to show");
  assert.deepEqual(
    hub.calls.filter((c) => c.path === "/mail/body").map((c) => new URLSearchParams(c.query).get("part") ?? "open"),
    ["open", "1", "2"],
  );

  // Reopened after a reload, from the mail cache: the first part, and its size.
  reopened = true;
  await page.reload();
  await page.waitForSelector('.row[data-id="log"]');
  await tap(page, "log");
  await page.waitForFunction(firstPartShown);
  assert.equal(await page.$eval(".reader button.show-whole", (b) => b.textContent), "Show the whole message (2.0 MB)");
  assert.deepEqual(errors, []);
});
