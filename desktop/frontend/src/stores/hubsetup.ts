// The sync user's devices as the hub lists them, and the alerts the hub
// forwards by Telegram with its recent events.
import { call } from "../api";

export interface SyncDevice {
  id: string;
  name: string;
  enrolledAt: number;
  lastSeen: number;
  current: boolean;
  lumbet?: boolean;
}

export interface TelegramConfig {
  enabled: boolean;
  chatId: string;
  hasToken: boolean;
  minSeverity: string;
}

export interface SyncServerEvent {
  id: number;
  ts: number;
  account: string;
  kind: string;
  severity: string;
  message: string;
  detail: string;
}

export interface SyncServerEvents {
  events: SyncServerEvent[];
  cursor: number;
  now: number;
}

const svc = "services.CrossDeviceSyncService.";

export const listDevices = async () => (await call<SyncDevice[] | null>(svc + "ListDevices")) ?? [];
export const renameDevice = (id: string, name: string) => call<void>(svc + "RenameDevice", id, name);
export const revokeDevice = (id: string) => call<void>(svc + "RevokeDevice", id);
export const stopSharing = () => call<number>(svc + "StopSharing");

export const getTelegramConfig = () => call<TelegramConfig>(svc + "GetTelegramConfig");
export const setTelegramConfig = (chatId: string, botToken: string, enabled: boolean, minSeverity: string) =>
  call<void>(svc + "SetTelegramConfig", chatId, botToken, enabled, minSeverity);
export const clearTelegramConfig = () => call<void>(svc + "ClearTelegramConfig");
export const testTelegram = () => call<{ ok: boolean; error: string }>(svc + "TestTelegram");
export const recentSyncEvents = (since: number, severity: string) =>
  call<SyncServerEvents>(svc + "GetRecentSyncEvents", since, severity);

// A phone companion: the hub says so, or (from a hub that does not) the
// name the phone web app gives itself.
export function isPhone(d: SyncDevice): boolean {
  if (typeof d.lumbet === "boolean") return d.lumbet;
  return d.name.trim().startsWith("Kestiva Lumbet");
}

// The last six warnings and errors, newest first.
export function latestEvents(page: SyncServerEvents | null): SyncServerEvent[] {
  return [...(page?.events ?? [])].sort((a, b) => b.id - a.id).slice(0, 6);
}

export interface ConnectLink {
  url: string;
  code: string;
  pk: string;
}
export interface ConnectInvite {
  link: string;
  fingerprint: string;
}
export const parseConnectLink = (link: string) => call<ConnectLink>(svc + "ParseConnectLink", link);
export const connectToHubWithPin = (url: string, code: string, pk: string) =>
  call<void>(svc + "ConnectToHubWithPin", url, code, pk);
export const generateConnectInvite = () => call<ConnectInvite>(svc + "GenerateConnectInvite");
export const testCurrentServer = () => call<void>(svc + "TestCurrentServer");
