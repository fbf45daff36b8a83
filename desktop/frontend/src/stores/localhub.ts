// This computer's own sync server as the page sees it: the engine's status
// (with the clean-start notice), the local hub's runner state, and the one
// running change of hub with its progress.
import { signal } from "@preact/signals";
import { call } from "../api";
import { type HubProgressEvent, on } from "../events";

export interface SyncStatus {
  enabled?: boolean;
  serverUrl?: string;
  deviceSyncMode?: string;
  hubPlan?: string;
  hubChoice?: string;
  serverReachable?: boolean;
  reachError?: string;
  localHubAdopted?: boolean;
  cleanStartBackup?: string;
}

export interface LocalHubState {
  state: string;
  lastError: string;
  baseUrl: string;
  service: boolean;
}

export const syncStatus = signal<SyncStatus | null>(null);
export const hubProgress = signal<HubProgressEvent | null>(null);

export async function loadSyncStatus(): Promise<SyncStatus | null> {
  try {
    const st = await call<SyncStatus>("services.CrossDeviceSyncService.GetStatus");
    syncStatus.value = st && typeof st === "object" ? st : null;
  } catch {
    syncStatus.value = null;
  }
  return syncStatus.value;
}

export async function loadLocalHub(): Promise<LocalHubState | null> {
  const st = await call<LocalHubState>("services.CrossDeviceSyncService.LocalHubStatus");
  return st && typeof st === "object" ? st : null;
}

// The sentence for the runner's state.
export function localHubLine(st: LocalHubState | null): string {
  if (!st) return "";
  switch (st.state) {
    case "service":
      return "Running as a background service.";
    case "healthy":
      return "Running.";
    case "starting":
      return "Starting…";
    case "error":
      // A sentence of the runner's own (a sync server that holds its
      // folder without answering) stands as it is.
      if (/^[A-Z][^\n]*[.!?]$/.test(st.lastError)) return st.lastError;
      return "Not running: " + (st.lastError || "it stopped with an error.");
    case "unavailable":
      return "Not available: the sync server program is not installed on this computer.";
    default:
      return "Stopped.";
  }
}

// The progress record stays as it ended until the next change begins.
export function followHubProgress(): () => void {
  // Every change of the record is told as it happens, so a change heard
  // after the record was asked for is at least as new as the answer: an
  // answer slower than the news (a loaded machine) must not put back the
  // step the card had already moved past.
  let heard = false;
  void call<HubProgressEvent>("services.CrossDeviceSyncService.HubProgressState")
    .then((p) => {
      if (!heard && p && typeof p === "object" && (p.seq ?? 0) > 0) hubProgress.value = p;
    })
    .catch(() => {});
  return on("hub:progress", (p) => {
    heard = true;
    hubProgress.value = p;
  });
}

// Onboarding's trace in the desktop log; never waited for.
export function logOnboarding(line: string): void {
  void call("services.CrossDeviceSyncService.LogOnboarding", line).catch(() => {});
}

export async function dismissCleanStart(): Promise<void> {
  const st = syncStatus.value;
  if (st) syncStatus.value = { ...st, cleanStartBackup: undefined };
  try {
    await call("services.CrossDeviceSyncService.DismissCleanStartNotice");
  } catch (e) {
    console.warn("clean start notice:", e);
  }
}
