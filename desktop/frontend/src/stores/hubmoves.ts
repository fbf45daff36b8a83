// Changing this computer's sync server: its own hub on or off, a remote hub
// by link, switching, leaving and going back; and cloud mode (the hub syncs
// the mail) per account group and per account.
import { call } from "../api";
import { accounts, loadAccounts, setupPending } from "./accounts";

const svc = "services.CrossDeviceSyncService.";

export interface AccountRef {
  id: number;
  email: string;
  provider: string;
}

export interface PreviousHub {
  known: boolean;
  url: string;
  host: string;
  hubId: string;
  fingerprint: string;
  oneClick: boolean;
  leftAt: number;
}

export interface GroupCloudResult {
  accountId: number;
  email: string;
  ok: boolean;
  error: string;
}

export interface GroupAccountState {
  accountId: number;
  email: string;
  provider: string;
  cloud: boolean;
  metaSync: boolean;
}

export interface GroupSyncInfo {
  groupId: number;
  groupUuid: string;
  name: string;
  enabled: boolean;
  cloudAccounts: number;
  accounts: GroupAccountState[];
}

export const enableCrossDevice = () => call<void>(svc + "EnableCrossDevice");
export const disableCrossDevice = () => call<void>(svc + "DisableCrossDevice");
export const enableCrossDeviceRemote = (link: string) => call<void>(svc + "EnableCrossDeviceRemote", link);
export const switchHubWithLink = (link: string) => call<void>(svc + "SwitchHubWithLink", link);
export const stopUsingHub = async () =>
  (await call<{ needsSignIn: AccountRef[] | null }>(svc + "StopUsingHub"))?.needsSignIn ?? [];
export const previousHub = () => call<PreviousHub>(svc + "PreviousHub");
export const forgetPreviousHub = () => call<void>(svc + "ForgetPreviousHub");
export const reconnectPreviousHub = () => call<void>(svc + "ReconnectPreviousHub");

export const groupSyncStatus = (groupId: number) => call<GroupSyncInfo>(svc + "GroupSyncStatus", groupId);
export const disableGroupCloudSync = async (groupId: number) =>
  (await call<GroupCloudResult[] | null>(svc + "DisableGroupCloudSync", groupId)) ?? [];
export const groupSyncStatuses = async () => (await call<GroupSyncInfo[] | null>(svc + "GroupSyncStatuses")) ?? [];
// Cloud mode for the chosen groups; every other group goes back to this
// computer. The error names the accounts that still need attention.
export async function startCloudSync(groupIds: number[]): Promise<void> {
  await call<void>(svc + "StartCloudSync", groupIds);
  await finishCloudOnboarding(accounts.value.filter((a) => groupIds.includes(a.group_id)).map((a) => a.id));
}

// An account still being set up when it moves to the sync server has its
// set-up finished there: the server fetches its mail, and this computer
// stops showing it as setting up. A failure leaves it to the next start.
async function finishCloudOnboarding(accountIds: number[]): Promise<void> {
  const pending = accountIds.filter((id) => id in setupPending.value);
  if (!pending.length) return;
  await loadAccounts();
  await Promise.all(
    pending
      .filter((id) => accounts.value.find((a) => a.id === id)?.cloud_mode)
      .map((id) => call<void>("services.SyncService.FinalizeCloudOnboarding", id).catch(() => {})),
  );
  await loadAccounts();
}
// The groups in cloud mode once this one is switched on (or off).
export function chosenGroups(all: readonly GroupSyncInfo[], groupId: number, on: boolean): number[] {
  const ids = all.filter((g) => g.enabled && g.groupId !== groupId).map((g) => g.groupId);
  return on ? [...ids, groupId] : ids;
}
export async function enableCloudSync(accountId: number): Promise<void> {
  await call<void>(svc + "EnableCloudSync", accountId);
  await finishCloudOnboarding([accountId]);
}
// One account onto the sync server this computer is joined to, as a
// joined device provisions it; whether it now runs in cloud mode.
export const ensureHubProvision = (accountId: number) => call<boolean>(svc + "EnsureHubProvision", accountId);
export const disableCloudSync = (accountId: number) => call<void>(svc + "DisableCloudSync", accountId);

// The accounts a group switch could not move, in words; "" when all did.
export function groupFailures(results: GroupCloudResult[]): string {
  return results
    .filter((r) => !r.ok)
    .map((r) => `${r.email}: ${r.error}`)
    .join("; ");
}

// Whether a sign-in the user took back is still held by the sync server.
export function stillOnServer(pending: string[] | undefined, email: string): boolean {
  const want = email.trim().toLowerCase();
  return (pending ?? []).some((p) => p.trim().toLowerCase() === want);
}

// Onboarding: this computer becomes the sync server, or joins one elsewhere.
export const chooseStartHere = () => call<void>(svc + "ChooseStartHere");
export const chooseStartHereAnyway = () => call<void>(svc + "ChooseStartHereAnyway");
export const chooseConnectToHub = () => call<void>(svc + "ChooseConnectToHub");
// The same on a computer that holds an earlier install's sync server: that
// one stops (its data is kept) and this computer joins a server elsewhere.
export const chooseConnectToHubFromAdopted = () => call<void>(svc + "ChooseConnectToHubFromAdopted");

// The sentence of a start-here refusal because another sync server gets
// the same mail: the user may go on anyway.
export function isSecondHubWarning(message: string): boolean {
  return message.startsWith("another sync server already gets mail for");
}

export interface SyncServer {
  handle: string;
  platform: string;
  kind: string;
  appVersion: string;
  createdAt: number;
  lastSeenAt: number;
  live: boolean;
  state: string;
  thisDevice: boolean;
}
export interface SyncServerList {
  reason: string;
  error: string;
  servers: SyncServer[];
}
export const listSyncServers = (accountId: number) => call<SyncServerList>(svc + "ListSyncServers", accountId);
export const removeSyncServers = (accountId: number, handles: string[]) =>
  call<{ removed: number; live: string[] | null }>(svc + "RemoveSyncServers", accountId, handles);
