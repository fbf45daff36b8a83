// The words for putting Lumbet on the Home Screen follow the phone: an
// iPhone's Share sheet, an Android browser's menu. Shown on the install-first
// screen a pairing link opens in a browser tab, and on the card of the list
// in the tab.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { glanceOf, pairedPhone } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

const PHONES = [
  {
    name: "an Android phone",
    ua: "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36",
    step: "Open the browser menu (⋮), then tap Add to Home screen or Install app.",
    card: "Open it like a real app and stay signed in. Open the browser menu (⋮), then tap “Add to Home screen” or “Install app”.",
  },
  {
    name: "an iPhone",
    ua: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
    step: "Tap Share, then Add to Home Screen.",
    card: "Open it like a real app and stay signed in. Tap Share, then “Add to Home Screen”.",
  },
];

test("the Home Screen steps name the Share sheet on an iPhone and the browser menu on Android", { skip }, async () => {
  for (const p of PHONES) {
    const phone = await pairedPhone({
      glance: () => glanceOf([{ id: "r1", sender: "Ann", subject: "Hi", ts: 1, read: true }]),
      launchOptions: { installed: false },
      beforeGoto: ({ page }) => page.setUserAgent(p.ua),
      waitFor: ".pair",
    });
    cleanup.push(phone.close);
    const { page, errors } = phone;
    assert.equal(await page.$eval(".pair ol li", (e) => e.textContent), p.step, p.name);
    await page.locator("button::-p-text(Use Lumbet in this browser instead)").click();
    await page.waitForSelector(".card.install");
    assert.equal(await page.$eval(".card.install p", (e) => e.textContent), p.card, p.name);
    assert.deepEqual(errors, [], p.name);
  }
});
