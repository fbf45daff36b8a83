// The phone app in WebKit (the engine of the phones' browsers) through
// webkit2gtk-driver: it boots with its pinned modules, pairs in the
// browser against the fake hub behind the mini relay, paints the list,
// and paints it again from its sealed store after a reload with the hub away.
import assert from "node:assert/strict";
import { after, before, test } from "./harness.mjs";
import { glanceOf, phoneHub } from "./rig.mjs";
import { miniRelay } from "./minirelay.mjs";
import { launchWebKit, webkitMissing } from "./webkit.mjs";

const skip = webkitMissing() || false;

const rows = [
  { id: "w1", sender: "Ann", subject: "Lunch on <b>Friday</b>", snippet: "Shall we?", ts: 1_700_000_000_000, read: false },
  { id: "w2", sender: "Bob", subject: "Invoice 42", snippet: "", ts: 1_699_999_000_000, read: true },
];
let hub;
let relay;
let wk;
before(async () => {
  if (skip) return;
  hub = await phoneHub({ glance: () => glanceOf(rows) });
  relay = await miniRelay(hub);
  wk = await launchWebKit();
});
after(async () => {
  try {
    await wk?.close();
  } finally {
    await relay?.close();
  }
});

const subjects = `return [...document.querySelectorAll(".row .subject")].map((e) => e.textContent)`;

test("WebKit: boot, pair in the browser, paint the list; a reload paints it from the sealed store", { skip }, async () => {
  await wk.goto(`${relay.url}/lumbet/#code=CODE-WK&pk=${hub.pin}`);
  // A browser tab, not the installed app: the install-first screen, then
  // the user's choice to pair here.
  await wk.until(`return document.querySelector(".pair")?.textContent.includes("Install first")`, "the install-first screen");
  assert.equal(hub.claimed, undefined, "nothing is claimed before the user chooses");
  await wk.click(`//button[normalize-space(.)="Use Lumbet in this browser instead"]`);
  await wk.until(`return document.querySelectorAll(".row").length === 2`, "the list");
  assert.equal(hub.claimed, "CODE-WK");
  assert.deepEqual(await wk.eval(subjects), ["Lunch on <b>Friday</b>", "Invoice 42"]);
  assert.equal(await wk.eval(`return document.querySelector("#app b, #app script") === null`), true);
  assert.equal(await wk.eval(`return location.hash`), "");
  assert.equal(typeof (await wk.eval(`return globalThis.__lumbetMarks?.["boot:paint"]`)), "number");

  // With the hub away the list can only come from the phone's own store:
  // the data key and the snapshot it keeps open again in WebKit.
  hub.down = true;
  await wk.eval(`globalThis.__before = true`);
  await wk.reload();
  await wk.until(`return !globalThis.__before && document.querySelectorAll(".row").length === 2`, "the list after a reload");
  assert.deepEqual(await wk.eval(subjects), ["Lunch on <b>Friday</b>", "Invoice 42"]);
  assert.equal(await wk.eval(`return document.querySelector(".pair") === null`), true);
});
