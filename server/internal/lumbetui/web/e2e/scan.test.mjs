// Pairing as a new user does it: the desktop's QR code in front of the
// phone's camera (Chromium's fake camera playing a picture of the code;
// desktop Chromium has no barcode detector, so jsQR reads it).
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, test, pkg } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { glanceOf, pairedPhone } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

// One grey frame (YUV 4:2:0) with the code drawn black on white.
async function qrVideo(path, text) {
  const qrcode = (await pkg("qrcode-generator")).default;
  const qr = qrcode(0, "M");
  qr.addData(text);
  qr.make();
  const W = 640, H = 480, n = qr.getModuleCount(), cell = Math.floor(400 / (n + 8)), size = cell * (n + 8);
  const x0 = (W - size) / 2, y0 = (H - size) / 2;
  const y = Buffer.alloc(W * H, 40);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      const r = Math.floor(py / cell) - 4, c = Math.floor(px / cell) - 4;
      const dark = r >= 0 && c >= 0 && r < n && c < n && qr.isDark(r, c);
      y[(y0 + py) * W + x0 + px] = dark ? 16 : 235;
    }
  }
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
  writeFileSync(path, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`), Buffer.from("FRAME\n"), y, chroma]));
}

test("scanning the desktop's QR code pairs the phone and the list appears", { skip }, async () => {
  const phone = await pairedPhone({
    glance: () => glanceOf([{ id: "q1", sender: "Ann", subject: "Welcome", ts: 1 }]),
    link: false,
    waitFor: ".pair",
    launchOptions: async (dir, hub, relay) => {
      const video = join(dir, "qr.y4m");
      await qrVideo(video, `${relay.url}/lumbet/#code=SCAN-0001&pk=${hub.pin}`);
      return { extraArgs: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-video-capture=${video}`] };
    },
  });
  cleanup.push(phone.close);
  const { page, errors, hub } = phone;
  await page.waitForSelector('.pair button[class="primary"]');
  await page.locator(".pair button.primary").click();
  await page.waitForSelector(".row", { timeout: 60_000 });
  assert.equal(hub.claimed, "SCAN-0001");
  assert.equal(await page.$eval(".row .subject", (e) => e.textContent), "Welcome");
  assert.equal(await page.$(".sheet video"), null, "the camera sheet closed");
  assert.deepEqual(errors, []);
});
