// The reader's privacy: remote images only through the hub, the tracker
// line, links without an opener, and mailto: links that carry no hidden
// recipients; in Chromium.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, test, sealDEK } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { frameHolds, glanceOf, pairedPhone } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

test("remote images come through the hub only; trackers are counted; links have no opener; mailto drops the bcc", { skip }, async () => {
  // The sender's host: nothing may reach it.
  const remoteHits = [];
  const remote = createServer((req, res) => {
    remoteHits.push(req.url);
    res.writeHead(200, { "Content-Type": "image/png" });
    res.end(PNG);
  });
  await new Promise((r) => remote.listen(0, "127.0.0.1", r));
  cleanup.push(() => new Promise((r) => remote.close(r)));
  const at = `http://127.0.0.1:${remote.address().port}`;
  const html = `<p>Hi there</p><img src="${at}/photo.png" alt="photo"><img src="${at}/pixel.gif" width="1" height="1">
    <p><a href="https://example.org/page">a page</a> <a href="mailto:ann@x.example?cc=bob@x.example&bcc=hidden@x.example&subject=Hello%20there">write</a></p>
    <div style="background:url(${at}/bg.png)">styled</div>
    <blockquote type="cite">older text</blockquote>`;
  const dek = new Uint8Array(32).fill(3);
  const row = { id: "r1", sender: "Ann", subject: "Pictures", snippet: "Hi", ts: 1, read: true, cloud: true, account: "me@x.example", messageId: "<m1@x.example>" };
  const imageAsks = [];
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf([row]), caps: ["images", "trackers"] }),
    route: (c) => {
      if (c.path === "/mail/body") {
        assert.equal(c.headers["X-Kestiva-Account"]?.[0], "me@x.example");
        return {
          status: 200,
          body: {
            bodyHtml: html,
            bodyPlain: "Hi there",
            messageId: row.messageId,
            images: [{ key: "a".repeat(64), url: `${at}/photo.png` }],
            trackers: [{ url: `${at}/pixel.gif`, service: "Mailchimp" }],
            privacy: { trackers: 2, services: ["Mailchimp", "HubSpot"], images: 1 },
            remoteImages: { enabled: true },
          },
        };
      }
      if (c.path === "/mail/image") {
        imageAsks.push(c.query);
        return { status: 200, headers: { "Content-Type": ["image/png"] }, body: new Uint8Array(PNG) };
      }
      if (c.path === "/lumbet/rpc") return { status: 200, body: { blob: sealDEK(dek, '{"ok":true}').toString("base64") } };
      return null;
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.locator('.row[data-id="r1"] .subject').click();
  await frameHolds(page, "iframe.mail", (doc) => {
    const img = doc.querySelector("img[data-kimg]");
    return img && img.src.startsWith("blob:") && img.complete && img.naturalWidth > 0;
  });
  const frame = await (await page.$("iframe.mail")).contentFrame();
  assert.equal(await page.$eval(".reader .trackers", (e) => e.textContent), "Kestiva blocked 2 trackers from Mailchimp and HubSpot");
  assert.deepEqual(imageAsks, [`messageId=${encodeURIComponent(row.messageId)}&key=${"a".repeat(64)}`]);
  const links = await frame.$$eval("a[href]", (as) => as.map((a) => `${a.getAttribute("target")} ${a.getAttribute("rel")}`));
  assert.deepEqual(links, ["_blank noopener noreferrer", "_blank noopener noreferrer"]);
  assert.equal(await frame.$$eval("img", (els) => els.length), 1, "the tracking pixel is gone");
  assert.equal(await frame.$eval(".kq", (e) => getComputedStyle(e).display), "none", "the quote is folded");
  await frame.click('a[href^="mailto:"]');
  await page.waitForSelector(".compose");
  const fields = await page.$$eval(".compose input:not([type=file])", (els) => Object.fromEntries(els.map((e) => [e.name, e.value])));
  assert.deepEqual(fields, { to: "ann@x.example", cc: "bob@x.example", subject: "Hello there" });
  assert.equal((await page.$eval(".compose", (e) => e.outerHTML)).includes("hidden@x.example"), false);
  assert.deepEqual(remoteHits, []);
  assert.deepEqual(errors, []);
});
