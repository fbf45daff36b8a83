// Cross-device sync as the settings page drives it: the engine's status,
// its switch and server address, pairing, a cycle now, unlinking and the
// repair of the hub's trust with a fresh link.
import { signal } from "@preact/signals";
import { call } from "../api";
import { on } from "../events";
import { dismiss, notify, notifyFailure } from "./tasks";

export interface CrossDeviceStatus {
  enabled: boolean;
  serverUrl: string;
  paired: boolean;
  hasKey: boolean;
  lastSyncedAt: number;
  serverReachable: boolean;
  relinkRequired: boolean;
  reachError: string;
  deviceSyncMode: string;
  hubFingerprint: string;
  hubE2EState: string;
  pendingHubDeletions?: number;
  pendingCredentialDeletions?: string[];
}

export interface UnlinkInfo {
  devices: number;
  others: number;
  selfHosted: boolean;
  known: boolean;
}

export interface SyncResult {
  pushed: number;
  pulled: number;
  applied: number;
}

const svc = "services.CrossDeviceSyncService.";

export const crossDeviceStatus = signal<CrossDeviceStatus | null>(null);

// Reads overlap when the state changes quickly (out of reach and back):
// only the last read asked for lands, so an older answer never undoes a
// newer one.
let statusReads = 0;
export async function loadCrossDeviceStatus(): Promise<CrossDeviceStatus | null> {
  const mine = ++statusReads;
  let next: CrossDeviceStatus | null = null;
  try {
    const st = await call<CrossDeviceStatus>(svc + "GetStatus");
    next = st && typeof st === "object" ? st : null;
  } catch {
    next = null;
  }
  if (mine === statusReads) crossDeviceStatus.value = next;
  return crossDeviceStatus.value;
}

export const setSyncEnabled = (on: boolean) => call<void>(svc + "SetEnabled", on);
export const setServerURL = (url: string) => call<void>(svc + "SetServerURL", url);
export const generatePairingCode = () => call<string>(svc + "GeneratePairingCode");
export const syncNow = () => call<SyncResult>(svc + "SyncNow");
export const unlinkPreflight = () => call<UnlinkInfo>(svc + "UnlinkPreflight");
// How the erase of the synced data at the sync server ended, in words:
// "done", "finishing" (erased, the server still deleting what it stored),
// "refused", "unconfirmed", or "" when no erase was asked.
export interface UnlinkResult {
  erase: "" | "done" | "finishing" | "refused" | "unconfirmed";
  message: string;
  details: string;
}
export const unlinkLastDevice = () => call<UnlinkResult>(svc + "UnlinkLastDevice");

// Unlinks this device, telling what became of the synced data at the sync
// server.
export async function unlinkAndTell(): Promise<void> {
  const r = await unlinkLastDevice();
  if (!r || !r.erase || !r.message) return;
  const failed = r.erase === "refused" || r.erase === "unconfirmed";
  // It stays until read: what became of the user's data.
  notify(r.message, failed ? "error" : "info", undefined, { sticky: true, details: r.details || undefined });
}
export const repairHubWithLink = (link: string) => call<void>(svc + "RepairHubWithLink", link);

// The line the status card shows for the hub's reachability.
export function reachLine(st: CrossDeviceStatus | null): string {
  if (!st || !st.enabled) return "Sync is off.";
  if (!st.serverReachable) return st.reachError || "Can't reach your sync server";
  if (!st.paired) return "Not paired yet.";
  if (!st.hasKey) return "Waiting for the sync key from your other device.";
  return "synced";
}

// The trust state in words; "" where there is nothing to say.
export function trustLine(state: string): string {
  switch (state) {
    case "sealed":
      return "End-to-end encrypted.";
    case "local":
      return "This computer's own sync server.";
    case "no_pin":
      return "This device has no key for your sync server. Pair it again with a connection link.";
    case "identity_changed":
      return "Your sync server's identity changed. Sync is blocked until you pair again with a new link.";
    case "legacy_session":
      return "This device's session is from before end-to-end encryption. Pair it again with a link.";
    case "hub_outdated":
      return "Your sync server is out of date. Update it to keep syncing securely.";
    default:
      return "";
  }
}

// What unlinking this device will do, in words, from the preflight.
export function unlinkWarning(info: UnlinkInfo): string {
  if (!info.known) return "This device stops syncing. Your other devices keep their data.";
  if (info.others > 0) {
    return `This device stops syncing. ${info.others} other device${info.others === 1 ? " is" : "s are"} still linked and keep${info.others === 1 ? "s" : ""} syncing.`;
  }
  return "This is the last linked device: your synced data is erased from the sync server.";
}

// A change of the sync server's reachability: the status line follows the
// engine's status for as long as the hub is out of reach (hubreach.ts); a
// failure the user must mend is also told once as a notice, which goes
// when the hub answers again, and a short note says that it does.
let toldUnreachable = false;
let failureNotice: number | null = null;
export function startCrossDeviceEvents(): void {
  void loadCrossDeviceStatus();
  on("cloud:health", (p) => {
    if (p.reachable === false) {
      toldUnreachable = true;
      if (p.message) {
        if (failureNotice !== null) dismiss(failureNotice);
        failureNotice = notifyFailure(p.message, { failed: "", again: "Kestiva tries again by itself." });
      }
    } else if (p.reachable === true) {
      if (failureNotice !== null) dismiss(failureNotice);
      failureNotice = null;
      if (toldUnreachable) notify("Your sync server is reachable again.", "info");
      toldUnreachable = false;
    }
    void loadCrossDeviceStatus();
  });
}
