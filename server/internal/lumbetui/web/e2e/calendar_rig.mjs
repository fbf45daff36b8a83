// A paired phone on the Calendar tab with its clock fixed (Wednesday
// 16 December 2026, 10:22 in Berlin, UTC+1), for the calendar tests.
import { fixClock } from "./clock.mjs";
import { openDEK, sealDEK } from "./harness.mjs";
import { pairedPhone } from "./rig.mjs";

// answer(cmd) → {status} for a bare HTTP failure, else the answer to seal;
// every command is in the returned log. `cleanup` gets the phone's close.
export async function calendarPhone(snapshot, answer, { fill, cleanup }) {
  const dek = new Uint8Array(32).fill(fill);
  const log = [];
  const p = await pairedPhone({
    dek,
    glance: () => snapshot,
    beforeGoto: ({ page }) => fixClock(page, "Europe/Berlin", "2026-12-16T10:22:00"),
    route: async (c) => {
      if (c.path !== "/lumbet/rpc") return null;
      const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
      log.push(cmd);
      const a = (await answer(cmd)) ?? { ok: true };
      if (a.status) return { status: a.status, body: "no" };
      return { status: 200, body: { blob: sealDEK(dek, JSON.stringify(a)).toString("base64") } };
    },
    waitFor: ".app",
  });
  cleanup.push(p.close);
  await p.page.locator("footer .calendar-tab").click();
  await p.page.waitForSelector(".calendar");
  return { ...p, log };
}
