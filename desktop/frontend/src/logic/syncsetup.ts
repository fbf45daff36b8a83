// Settings › Cross Device Sync as one flow: where this computer stands,
// from the cross-device status and the local hub's plan and state (a
// computer with nothing set up is asked the first question), and that
// question's choices.

export type SyncStanding = "loading" | "none" | "own" | "remote" | "joined";

export interface StandingInput {
  // The cross-device status (null while it loads).
  status: { enabled?: boolean; paired?: boolean; serverUrl?: string; deviceSyncMode?: string } | null;
  // The plan for this computer's own sync server ("local", "undecided"...).
  hubPlan?: string;
  // What the user chose at the start ("local", "connect" or "").
  hubChoice?: string;
  // The local hub's runner state, when known.
  localHub?: string;
}

export function syncStanding(x: StandingInput): SyncStanding {
  const st = x.status;
  if (!st) return "loading";
  if (st.deviceSyncMode === "remote_hub") return "remote";
  // A desktop with accounts runs its own hub and points at it by itself:
  // that alone syncs nothing. Switched on, paired, or this computer chosen
  // as the sync server, it is set up.
  if (!st.enabled && !st.paired && x.hubChoice !== "local") return "none";
  const hubRuns = !!x.localHub && x.localHub !== "stopped" && x.localHub !== "unavailable";
  return x.hubPlan === "local" || hubRuns ? "own" : "joined";
}

export type SetupChoice = "here" | "server" | "join";

export const setupChoices: readonly { id: SetupChoice; label: string; hint: string }[] = [
  {
    id: "here",
    label: "This computer",
    hint: "This computer becomes the sync server. Your other devices sync through it while it is on.",
  },
  {
    id: "server",
    label: "A server I run",
    hint: "Your own kestiva-sync, at home or on a server. Connect with the link it prints (kestiva-sync connect-link).",
  },
  {
    id: "join",
    label: "Join my other device",
    hint: "Another computer of yours already syncs. Connect to its sync server with a link from it, or find it by your address.",
  },
];

// The entry screen's facts (SyncEntry of the back end).
export interface SyncEntryInfo {
  rejoin?: boolean;
  evidence?: string;
  selfHosted?: boolean;
  devices?: number;
  devicesKnown?: boolean;
}

// The lines the entry screen shows above its question; none for a computer
// that never synced, has no server set and knows no device count.
export function entryFactLines(i: SyncEntryInfo | null): string[] {
  if (!i) return [];
  const out: string[] = [];
  if (i.rejoin) {
    const why = (i.evidence ?? "").trim();
    out.push(
      why
        ? `This computer took part in cross-device sync before (${why}): setting it up joins your devices again.`
        : "This computer took part in cross-device sync before: setting it up joins your devices again.",
    );
  }
  if (i.selfHosted) out.push("A sync server address is set on this computer.");
  if (i.devicesKnown && typeof i.devices === "number" && i.devices > 0) {
    out.push(
      i.devices === 1
        ? "Your sync server links 1 device, this one included."
        : `Your sync server links ${i.devices} devices, this one included.`,
    );
  }
  return out;
}

// This computer's part in sync, in one sentence, once something is set up.
export function roleLine(standing: SyncStanding, serverUrl: string): string {
  switch (standing) {
    case "own":
      return "This computer is the sync server for your accounts.";
    case "remote":
      return serverUrl ? "This computer uses a sync server elsewhere: " + serverUrl : "This computer uses a sync server elsewhere.";
    case "joined":
      return serverUrl ? "This computer syncs through the sync server at " + serverUrl : "This computer syncs through a sync server.";
    default:
      return "";
  }
}

// Whether the role part shows the local hub runner's state. A runner that
// is stopped while sync reaches its server says nothing the server's own
// line does not (the server then runs outside this program).
export function showsRunnerState(runner: string | undefined, st: SyncFacts | null): boolean {
  if (!runner) return false;
  if (runner !== "stopped") return true;
  return !(st?.enabled && st.serverReachable !== false && (st.lastSyncedAt ?? 0) > 0);
}

// Trust states that only a new connection link mends.
export function needsPairAgain(trustState: string): boolean {
  return trustState === "no_pin" || trustState === "identity_changed" || trustState === "legacy_session";
}

export interface ProgressRecord {
  active?: boolean;
  ok?: boolean;
  label?: string;
  startedAt?: number;
}

export interface SyncFacts {
  enabled?: boolean;
  serverReachable?: boolean;
  reachError?: string;
  lastSyncedAt?: number;
}

// The line under a change of sync server's headline. While it runs, and
// where it stopped, that is its step; once it ended well the step's label
// ("Starting sync") would stay long after the sync ran, so the line follows
// the sync itself: waiting for its first run since the change began, the
// reason it cannot run, or when it last ran.
export function progressSyncLine(p: ProgressRecord, st: SyncFacts | null, time: (ms: number) => string): string {
  if (p.active || !p.ok) return p.label ?? "";
  if (!st) return "";
  if (!st.enabled) return "Sync is off.";
  if (st.serverReachable === false) return st.reachError || "Can't reach your sync server";
  const last = st.lastSyncedAt ?? 0;
  if (last > 0 && last >= (p.startedAt ?? 0)) return "Synced at " + time(last) + ".";
  return "Waiting for the first sync…";
}
