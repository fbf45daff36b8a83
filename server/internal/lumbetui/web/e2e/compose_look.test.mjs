// The composer in the app's own look: the To, Cc and Subject fields are the
// app's rounded fields (not the browser's bare boxes) and the attachment
// control is a button of the app, with the system's file input out of sight
// inside it, for a new mail and a reply alike.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { glanceOf, pairedPhone } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

const look = (page) =>
  page.evaluate(() => {
    const card = getComputedStyle(document.documentElement).getPropertyValue("--card").trim();
    const probe = document.createElement("div");
    probe.style.background = card;
    document.body.appendChild(probe);
    const cardColor = getComputedStyle(probe).backgroundColor;
    probe.remove();
    const fields = [...document.querySelectorAll(".compose .field input")].map((i) => {
      const s = getComputedStyle(i);
      return { name: i.name, rounded: parseFloat(s.borderTopLeftRadius) >= 8, card: s.backgroundColor === cardColor, padded: parseFloat(s.paddingLeft) >= 8 };
    });
    const attach = document.querySelector(".compose .attach");
    const file = attach?.querySelector('input[type="file"]');
    return {
      fields,
      attach: attach ? { text: attach.textContent, wide: attach.getBoundingClientRect().width > 40, fileHidden: file ? file.getBoundingClientRect().width <= 1 : false } : null,
    };
  });

test("New and Reply draw their fields and the attachment button in the app's look", { skip }, async () => {
  const phone = await pairedPhone({ glance: () => glanceOf([{ id: "r1", sender: "Ann", senderEmail: "ann@example.org", subject: "Hi", ts: 1, read: true }]), waitFor: ".row" });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  const want = (names) => ({ fields: names.map((name) => ({ name, rounded: true, card: true, padded: true })), attach: { text: "Attach files", wide: true, fileHidden: true } });

  await page.locator("footer .create").click();
  await page.waitForSelector(".compose");
  assert.deepEqual(await look(page), want(["to", "cc", "subject"]));
  await page.locator(".compose .back").click();

  await page.locator('.row[data-id="r1"] .subject').click();
  await page.locator(".reader button.reply").click();
  await page.waitForSelector(".compose");
  assert.deepEqual(await look(page), want(["to", "cc"]));
  assert.deepEqual(errors, []);
});
