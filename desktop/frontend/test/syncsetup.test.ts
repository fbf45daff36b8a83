import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { entryFactLines, progressSyncLine, showsRunnerState, syncStanding, type StandingInput, type SyncStanding } from "../src/logic/syncsetup";

describe("where this computer stands on cross-device sync", () => {
  it("asks the first question only of a computer with nothing set up", () => {
    const cases: [string, StandingInput, SyncStanding][] = [
      ["still loading", { status: null }, "loading"],
      ["nothing yet", { status: { enabled: false, paired: false, serverUrl: "" }, hubPlan: "undecided" }, "none"],
      ["its own hub planned, sync never on", { status: { enabled: false, serverUrl: "" }, hubPlan: "local", localHub: "stopped" }, "none"],
      ["its own hub running by itself", { status: { serverUrl: "http://127.0.0.1:8443" }, hubPlan: "local", localHub: "healthy" }, "none"],
      ["an address saved, not paired", { status: { serverUrl: "http://10.0.0.2:8443" }, hubPlan: "connect" }, "none"],
      ["this computer chosen at the start", { status: {}, hubPlan: "local", hubChoice: "local" }, "own"],
      ["its own hub switched on", { status: { enabled: true, paired: true }, hubPlan: "local", localHub: "stopped" }, "own"],
      ["on a server elsewhere", { status: { deviceSyncMode: "remote_hub", serverUrl: "https://hub.example" }, hubPlan: "local" }, "remote"],
      ["paired with another desktop's hub", { status: { paired: true, serverUrl: "http://10.0.0.2:8443" }, hubPlan: "connect" }, "joined"],
    ];
    for (const [name, input, want] of cases) assert.equal(syncStanding(input), want, name);
  });
});

describe("the sync entry screen's facts", () => {
  it("says what the computer knows of earlier sync, its server and the device count", () => {
    const cases: [string, Parameters<typeof entryFactLines>[0], string[]][] = [
      ["nothing known", { rejoin: false, evidence: "", selfHosted: false, devices: 0, devicesKnown: false }, []],
      ["not read", null, []],
      [
        "a device that synced before, with its server and three devices",
        { rejoin: true, evidence: "a sync key is stored on this device", selfHosted: true, devices: 3, devicesKnown: true },
        [
          "This computer took part in cross-device sync before (a sync key is stored on this device): setting it up joins your devices again.",
          "A sync server address is set on this computer.",
          "Your sync server links 3 devices, this one included.",
        ],
      ],
      ["a count the hub did not give is not shown", { selfHosted: true, devices: 0, devicesKnown: false }, ["A sync server address is set on this computer."]],
      ["one device", { devices: 1, devicesKnown: true }, ["Your sync server links 1 device, this one included."]],
    ];
    for (const [name, info, want] of cases) assert.deepEqual(entryFactLines(info), want, name);
  });
});

describe("the line under a change of sync server", () => {
  it("shows the step while it runs and the sync's own state once it ended well", () => {
    const t = (ms: number) => `t${ms}`;
    const began = 1_000;
    const cases: [string, Parameters<typeof progressSyncLine>[0], Parameters<typeof progressSyncLine>[1], string][] = [
      ["running", { active: true, label: "Checking the identity of hub.example:8443", startedAt: began }, null, "Checking the identity of hub.example:8443"],
      ["stopped where it failed", { active: false, ok: false, label: "Signing in to hub.example:8443", startedAt: began }, { enabled: true }, "Signing in to hub.example:8443"],
      ["ended, no sync since it began", { ok: true, label: "Starting sync", startedAt: began }, { enabled: true, serverReachable: true, lastSyncedAt: 500 }, "Waiting for the first sync…"],
      ["ended, synced since", { ok: true, label: "Starting sync", startedAt: began }, { enabled: true, serverReachable: true, lastSyncedAt: 2_000 }, "Synced at t2000."],
      ["ended, the server out of reach", { ok: true, label: "Starting sync", startedAt: began }, { enabled: true, serverReachable: false, reachError: "Can't reach your sync server at hub.example" }, "Can't reach your sync server at hub.example"],
      ["ended, sync switched off since", { ok: true, label: "Starting sync", startedAt: began }, { enabled: false, lastSyncedAt: 2_000 }, "Sync is off."],
      ["ended, status not read", { ok: true, label: "Starting sync", startedAt: began }, null, ""],
    ];
    for (const [name, p, st, want] of cases) assert.equal(progressSyncLine(p, st, t), want, name);
  });
});

describe("the local hub runner's state beside this computer's part", () => {
  it("is shown unless a stopped runner sits beside a sync that reaches its server", () => {
    const cases: [string, string | undefined, Parameters<typeof showsRunnerState>[1], boolean][] = [
      ["running", "healthy", { enabled: true, serverReachable: true, lastSyncedAt: 5 }, true],
      ["failed", "error", null, true],
      ["stopped, sync off", "stopped", { enabled: false, lastSyncedAt: 5 }, true],
      ["stopped, never synced", "stopped", { enabled: true, serverReachable: true, lastSyncedAt: 0 }, true],
      ["stopped, server out of reach", "stopped", { enabled: true, serverReachable: false, lastSyncedAt: 5 }, true],
      ["stopped, syncing with a server run elsewhere", "stopped", { enabled: true, serverReachable: true, lastSyncedAt: 5 }, false],
      ["state not read", undefined, null, false],
    ];
    for (const [name, runner, st, want] of cases) assert.equal(showsRunnerState(runner, st), want, name);
  });
});
