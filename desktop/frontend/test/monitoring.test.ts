import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  LineLimiter,
  RenderLoopWatch,
  askDebugEnabled,
  burstLines,
  maxLineChars,
  refillMs,
  repeatWindowMs,
} from "../src/logic/debuglog";
import {
  type SyncEventRow,
  asAccountStatus,
  asFolderHealth,
  asSyncEvent,
  connText,
  maxErrorText,
  waitingAccounts,
  asPool,
  withLiveEvent,
} from "../src/logic/monitoring";

const ev = (id: number, started_at: string, over: Partial<SyncEventRow> = {}): SyncEventRow =>
  asSyncEvent({ id, account_id: 1, op_type: "reconcile", started_at, status: "success", attempts: 1, ...over })!;

describe("sync events as the view reads them", () => {
  it("refuses what is not an event and cuts what is too long", () => {
    for (const bad of [null, "x", 3, [], {}, { id: "1", account_id: 1 }, { id: 1 }]) assert.equal(asSyncEvent(bad), null);
    const e = asSyncEvent({
      id: 7,
      account_id: 2,
      folder_id: "nine",
      duration_ms: "slow",
      status: "failed",
      error_message: "x".repeat(maxErrorText * 50),
      error_code: 12,
    })!;
    assert.equal(e.folder_id, undefined);
    assert.equal(e.duration_ms, 0);
    assert.equal(e.error_message!.length, maxErrorText);
    assert.equal(e.error_code, undefined);
  });

  it("puts a live event where the back end would list it, once, within the limit", () => {
    const list = [ev(5, "2026-01-02T10:00:05Z"), ev(4, "2026-01-02T10:00:03Z"), ev(3, "2026-01-02T10:00:01Z")];
    const view = { account: 1, folder: 0 };
    const cases: { what: string; e: SyncEventRow; view?: { account: number; folder: number }; ids: number[] }[] = [
      { what: "newest goes first", e: ev(6, "2026-01-02T10:00:09Z"), ids: [6, 5, 4] },
      { what: "a late finisher sorts by its start", e: ev(6, "2026-01-02T10:00:02Z"), ids: [5, 4, 6] },
      { what: "same start: higher id first", e: ev(6, "2026-01-02T10:00:03Z"), ids: [5, 6, 4] },
      { what: "already listed", e: ev(4, "2026-01-02T10:00:03Z"), ids: [5, 4, 3] },
      { what: "another account", e: ev(6, "2026-01-02T10:00:09Z", { account_id: 2 }), ids: [5, 4, 3] },
      {
        what: "another folder than the one in view",
        e: ev(6, "2026-01-02T10:00:09Z", { folder_id: 8 }),
        view: { account: 1, folder: 9 },
        ids: [5, 4, 3],
      },
      {
        what: "the folder in view",
        e: ev(6, "2026-01-02T10:00:09Z", { folder_id: 9 }),
        view: { account: 1, folder: 9 },
        ids: [6, 5, 4],
      },
    ];
    for (const c of cases) {
      const got = withLiveEvent(list, c.e, c.view ?? view, 3).map((e) => e.id);
      assert.deepEqual(got, c.ids, c.what);
    }
  });

  it("reads folder health sorted by name, skipping broken rows", () => {
    const got = asFolderHealth([
      { folder: { id: 2, remote_name: "Sent", last_sync_status: "failed", last_sync_error_code: "TIMEOUT" }, local_count: 4 },
      { folder: null, local_count: 1 },
      { folder: { id: 1, remote_name: "INBOX" }, local_count: "many" },
    ]);
    assert.deepEqual(
      got.map((f) => [f.name, f.local_count, f.last_sync_error_code]),
      [
        ["INBOX", 0, undefined],
        ["Sent", 4, "TIMEOUT"],
      ],
    );
  });

  it("finds the accounts with waiters in the pool", () => {
    const pool = asPool([{ accountId: 1, waiters: 0 }, { accountId: 2, waiters: 3 }, { waiters: 9 }, null]);
    assert.deepEqual(waitingAccounts(pool), [2]);
  });
});

describe("account status in words", () => {
  const base = { account_id: 1, email: "a@b.example", sync_enabled: true, disabled: false, cloud_mode: false };
  const cases: { over: Record<string, unknown>; text: string }[] = [
    { over: { conn_state: "push" }, text: "Connected, new mail arrives at once (push)" },
    { over: { conn_state: "poll" }, text: "Connected, checking for new mail regularly (polling)" },
    { over: { conn_state: "disconnected", disabled: true }, text: "Off" },
    { over: { conn_state: "disconnected", sync_enabled: false }, text: "Not connected (sync is off)" },
    { over: { conn_state: "auth_error", cloud_mode: true }, text: "Your sync server can't sign in" },
    { over: { conn_state: "cloud_offline", cloud_mode: true }, text: "Sync server out of reach" },
  ];
  for (const c of cases) {
    it(c.text, () => assert.equal(connText(asAccountStatus({ ...base, ...c.over })!), c.text));
  }
  it("keeps the health record only when it has a state", () => {
    assert.equal(asAccountStatus({ ...base, sync_health: { state: "" } })!.sync_health, undefined);
    assert.equal(asAccountStatus({ ...base, sync_health: { state: "network", failedPasses: 3 } })!.sync_health!.failedPasses, 3);
    assert.deepEqual(asAccountStatus({ ...base, watched_folders: null })!.watched_folders, []);
  });
});

describe("the page's diagnostics limiter", () => {
  it("lets a burst through, then one line per refill, and says what it left out", () => {
    let now = 0;
    const lim = new LineLimiter(() => now);
    let sent = 0;
    for (let i = 0; i < 1000; i++) sent += lim.admit("error", `loop ${i}`).length;
    assert.equal(sent, burstLines, "a page logging in a loop writes one burst");
    now += refillMs;
    const next = lim.admit("error", "after the pause");
    assert.deepEqual(next, [
      { source: "debuglog", message: `${1000 - burstLines} diagnostic line(s) left out (too many or repeated)` },
      { source: "error", message: "after the pause" },
    ]);
    assert.deepEqual(lim.admit("error", "no token yet"), []);
  });

  it("writes a repeated line once per window and cuts long lines", () => {
    let now = 0;
    const lim = new LineLimiter(() => now);
    assert.equal(lim.admit("warn", "same").length, 1);
    assert.equal(lim.admit("warn", "same").length, 0);
    assert.equal(lim.admit("error", "same").at(-1)!.source, "error", "another source is another line");
    now += repeatWindowMs;
    assert.equal(lim.admit("warn", "same").at(-1)!.message, "same");
    const long = lim.admit("warn", "y".repeat(maxLineChars * 10));
    assert.equal(long.at(-1)!.message.length, maxLineChars + 1);
  });

  it("asks whether the log is on, with up to three more tries 300 ms apart", async () => {
    const cases: { answers: (boolean | Error)[]; on: boolean; calls: number; sleeps: number[] }[] = [
      { answers: [true], on: true, calls: 1, sleeps: [] },
      { answers: [false], on: false, calls: 1, sleeps: [] },
      { answers: [new Error("not ready"), new Error("not ready"), true], on: true, calls: 3, sleeps: [300, 300] },
      { answers: Array(9).fill(new Error("gone")), on: false, calls: 4, sleeps: [300, 300, 300] },
    ];
    for (const c of cases) {
      let calls = 0;
      const sleeps: number[] = [];
      const on = await askDebugEnabled(
        async () => {
          const a = c.answers[calls++];
          if (a instanceof Error) throw a;
          return a;
        },
        async (ms) => void sleeps.push(ms),
      );
      assert.deepEqual({ on, calls, sleeps }, { on: c.on, calls: c.calls, sleeps: c.sleeps });
    }
  });

  it("reports a render loop once a minute, not a busy but finite second", () => {
    let now = 0;
    const w = new RenderLoopWatch(() => now, 100);
    const reports = () => {
      let n = 0;
      for (let i = 0; i < 500; i++) if (w.tick() !== null) n++;
      return n;
    };
    for (let i = 0; i < 100; i++) assert.equal(w.tick(), null);
    now += 1000;
    assert.equal(reports(), 1);
    now += 1000;
    assert.equal(reports(), 0, "quiet for a minute");
    now += 60_000;
    assert.equal(reports(), 1);
  });
});
