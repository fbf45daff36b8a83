// Accounts the sync server syncs (cloud mode): this computer mirrors them.
// The set-up summary while the server downloads their mail, and "Load older
// mail" past the end of what has been mirrored so far.
import { computed, signal } from "@preact/signals";
import { call, errorText } from "../api";
import { on } from "../events";
import { type HubProblem, readHubProblems } from "../logic/cloudhealth";
import { accounts, currentGroupId, type Account } from "./accounts";
import { exhausted, refreshList } from "./lists";
import { type WordedError, wordError } from "../logic/errorwords";

const svc = "services.CrossDeviceSyncService.";

export interface SetupProgress {
  accountsTotal: number;
  accountsReady: number;
  messagesServer: number;
  messagesLocal: number;
  complete: boolean;
  serverReachable: boolean;
  // Accounts whose mail the server cannot get, in its words.
  problems: HubProblem[];
}

export const setupProgress = signal<SetupProgress | null>(null);

export const cloudAccountsInView = computed(() =>
  accounts.value.filter((a) => a.cloud_mode && a.group_id === currentGroupId.value),
);

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function readSetupProgress(v: unknown): SetupProgress | null {
  if (!v || typeof v !== "object") return null;
  const p = v as Record<string, unknown>;
  return {
    accountsTotal: num(p.accountsTotal),
    accountsReady: num(p.accountsReady),
    messagesServer: num(p.messagesServer),
    messagesLocal: num(p.messagesLocal),
    complete: p.complete === true,
    serverReachable: p.serverReachable === true,
    problems: readHubProblems(p.problems),
  };
}

// The back end answers from a short cache and refreshes it behind the call,
// so asking every few seconds costs the server one request per half minute.
const pollEvery = 3000;
let timer: ReturnType<typeof setTimeout> | null = null;

// Reads overlap (the poll, the events): only the last one asked for lands
// and keeps the poll going, so an older answer never undoes a newer one.
let reads = 0;
export async function loadSetupProgress(): Promise<void> {
  const mine = ++reads;
  if (timer) {
    clearTimeout(timer);
    timer = null;
  }
  let next: SetupProgress | null = null;
  try {
    next = readSetupProgress(await call(svc + "SyncSetupProgress"));
  } catch {
    next = null;
  }
  if (mine !== reads) return;
  setupProgress.value = next;
  const p = next;
  // A failure the server reports is followed until it clears, like the
  // download.
  if (p && p.accountsTotal > 0 && (!p.complete || p.problems.length > 0)) {
    timer = setTimeout(() => void loadSetupProgress(), pollEvery);
  }
}

// Per account: where the next older page starts (0: from the mirror's
// oldest edge), and the accounts the server has nothing older for.
const olderFrom = new Map<number, number>();
export const olderDone = signal<number[]>([]);
export const olderBusy = signal(false);
export const olderNote = signal<string | null>(null);
export const olderError = signal<WordedError | null>(null);

// Whether some cloud account in view may have older mail on the server.
export const canLoadOlder = computed(() => cloudAccountsInView.value.some((a) => !olderDone.value.includes(a.id)));

export async function loadOlderMail(list: Account[] = cloudAccountsInView.value): Promise<void> {
  if (olderBusy.value) return;
  olderBusy.value = true;
  olderError.value = null;
  olderNote.value = null;
  let stored = 0;
  const failed: string[] = [];
  const raws: string[] = [];
  try {
    for (const a of list) {
      if (olderDone.value.includes(a.id)) continue;
      try {
        const got = await call<{ stored?: number; before?: number }>(svc + "FetchOlderMail", a.email, olderFrom.get(a.id) ?? 0, 100);
        stored += num(got?.stored);
        const next = num(got?.before);
        if (next > 0) olderFrom.set(a.id, next);
        else olderDone.value = [...olderDone.value, a.id];
      } catch (e) {
        failed.push(a.email);
        raws.push(`${a.email}: ${errorText(e)}`);
      }
    }
    if (failed.length) olderError.value = wordError(raws.join("\n"), `Kestiva couldn't load older mail of ${failed.join(", ")}.`);
    if (stored > 0) {
      olderNote.value = `Loaded ${stored.toLocaleString("en-US")} older ${stored === 1 ? "message" : "messages"}.`;
      exhausted.value = false;
      await refreshList();
    } else if (!failed.length) {
      olderNote.value = "No older mail on your sync server.";
    }
  } finally {
    olderBusy.value = false;
  }
}

export function startCloudMirrorEvents(): void {
  void loadSetupProgress();
  on("accounts:changed", () => void loadSetupProgress());
  on("setup:changed", () => void loadSetupProgress());
  on("sync:health", () => void loadSetupProgress());
  // Out of reach, the server's word is not current; back, it is asked again.
  on("cloud:health", () => void loadSetupProgress());
  on("emails:new", (p) => {
    if (p.reason === "cloud_pull" && !timer) void loadSetupProgress();
  });
}
