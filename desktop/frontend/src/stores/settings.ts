// The settings view: which section is open, and the data each section reads
// from the back end. Changes go straight to the back end; a refusal comes
// back to the caller as an Error with the back end's own words.
import { computed, signal } from "@preact/signals";
import { call } from "../api";
import { on } from "../events";
import { type EstimateResult, type ExtendProgress, mergeProgress } from "../logic/settings";
import { loadTheme } from "../theme";
import { accounts, currentGroupId, loadAccounts } from "./accounts";

export type Section =
  | "accounts"
  | "tabs"
  | "history"
  | "connectors"
  | "appearance"
  | "notifications"
  | "working-hours"
  | "senders"
  | "privacy"
  | "ai"
  | "learnings"
  | "watches"
  | "updates"
  | "phone"
  | "sync"
  | "monitoring";

export const sections: { id: Section; name: string }[] = [
  { id: "accounts", name: "Accounts" },
  { id: "tabs", name: "Tabs" },
  { id: "history", name: "Folders and history" },
  { id: "connectors", name: "Connectors" },
  { id: "appearance", name: "Appearance" },
  { id: "notifications", name: "Notifications" },
  { id: "working-hours", name: "Working hours" },
  { id: "senders", name: "Senders" },
  { id: "privacy", name: "Privacy" },
  { id: "ai", name: "AI" },
  { id: "learnings", name: "Learnings" },
  { id: "watches", name: "Watches" },
  { id: "updates", name: "Updates" },
  { id: "phone", name: "Phone" },
  { id: "sync", name: "Cross Device Sync" },
  { id: "monitoring", name: "Monitoring" },
];

export const settingsOpen = signal(false);
export const section = signal<Section>("accounts");

// The group that the tabs and history sections show: the one in view in the
// mailbox until the user picks another here.
export const pickedGroup = signal<number | null>(null);
export const settingsGroup = computed(() => pickedGroup.value ?? currentGroupId.value);

export function openSettings(which?: string): void {
  const known = sections.find((s) => s.id === which);
  if (known) section.value = known.id;
  settingsOpen.value = true;
}

export function closeSettings(): void {
  settingsOpen.value = false;
}

function asList<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

// ---- Accounts ----------------------------------------------------------------

export interface Signature {
  account_id: number;
  text: string;
  html: string;
  on_new: boolean;
  on_reply: boolean;
}

export interface AccountDetails {
  aliases: string[];
  domains: string[];
  signature: Signature | null;
}

export const accountDetails = signal<Record<number, AccountDetails>>({});
export const defaultFrom = signal<Record<number, number>>({});

export async function loadAccountDetails(id: number): Promise<void> {
  const [aliases, domains, signature] = await Promise.all([
    call("services.AccountService.ListAccountAliases", id),
    call("services.AccountService.ListAccountDomainAliases", id),
    call<Signature>("services.AccountService.GetAccountSignature", id),
  ]);
  accountDetails.value = {
    ...accountDetails.value,
    [id]: {
      aliases: asList<string>(aliases).map(String),
      domains: asList<string>(domains).map(String),
      signature: signature && typeof signature === "object" ? signature : null,
    },
  };
}

export async function loadDefaultFrom(group: number): Promise<void> {
  const id = await call<number>("services.AccountService.GetDefaultFromAccount", group);
  defaultFrom.value = { ...defaultFrom.value, [group]: Number(id) || 0 };
}

export async function setDefaultFrom(group: number, account: number): Promise<void> {
  await call("services.AccountService.SetDefaultFromAccount", group, account);
  await loadDefaultFrom(group);
}

export async function changeAlias(id: number, kind: "address" | "domain", op: "add" | "remove", value: string) {
  const method = {
    address: { add: "services.AccountService.AddAccountAlias", remove: "services.AccountService.RemoveAccountAlias" },
    domain: {
      add: "services.AccountService.AddAccountDomainAlias",
      remove: "services.AccountService.RemoveAccountDomainAlias",
    },
  }[kind][op];
  await call(method, id, value);
  await loadAccountDetails(id);
}

export async function saveSignature(id: number, text: string, onNew: boolean, onReply: boolean): Promise<void> {
  const stored = await call<Signature>("services.AccountService.SetAccountSignature", id, text, onNew, onReply);
  const prev = accountDetails.value[id] ?? { aliases: [], domains: [], signature: null };
  accountDetails.value = { ...accountDetails.value, [id]: { ...prev, signature: stored ?? null } };
}

// The list of accounts follows from "accounts:changed", which the back end
// raises after these; reading it again here keeps the view right without it.
export async function setEnabled(id: number, enabled: boolean): Promise<void> {
  await call("services.AccountService.SetAccountEnabled", id, enabled);
  await loadAccounts();
}

export async function resync(id: number): Promise<void> {
  await call("services.AccountService.ResyncAccount", id);
}

export async function moveToGroup(id: number, group: number): Promise<void> {
  await call("services.AccountService.UpdateAccountGroup", id, group);
  await loadAccounts();
}

export async function createGroup(name: string, sortOrder: number): Promise<void> {
  await call("services.AccountService.CreateAccountGroup", name, null, null, sortOrder);
  await loadAccounts();
}

export async function rename(id: number, name: string): Promise<void> {
  await call("services.AccountService.UpdateAccountDisplayName", id, name);
  await loadAccounts();
}

// The back end proves the stored password at the new servers first.
export async function changeServers(id: number, s: { imap_host: string; imap_port: number; smtp_host: string; smtp_port: number }): Promise<void> {
  await call("services.AccountService.UpdateAccountServers", id, s.imap_host, s.imap_port, s.smtp_host, s.smtp_port);
  await loadAccounts();
}

export async function removeAccount(id: number, confirmation: string): Promise<void> {
  await call("services.AccountService.DeleteAccount", id, confirmation);
  const rest = { ...accountDetails.value };
  delete rest[id];
  accountDetails.value = rest;
  await loadAccounts();
  // Without accounts the window shows the first-run form instead.
  if (!accounts.value.length) closeSettings();
}

// ---- Tabs and bundles --------------------------------------------------------

export interface TabDef {
  id: string;
  name: string;
  description?: string | null;
  query?: string | null;
  icon?: string | null;
  color?: string | null;
  hide_when_empty?: boolean;
  show_in_other?: boolean;
  notify_on_new?: boolean;
  arrive_as_read?: boolean;
  is_default?: boolean;
}

export interface TabFields {
  name: string;
  description: string;
  query: string;
  hideWhenEmpty: boolean;
  showInOther: boolean;
}

export interface BundleRule {
  accountId: number;
  senderEmail: string;
  mode: string;
  createdAt?: string;
}

export const groupTabs = signal<TabDef[]>([]);
export const presets = signal<TabDef[]>([]);
// Supplementary rules of the built-in tabs in the group, by tab id.
export const builtinRules = signal<Record<string, string>>({});
export const bundleRules = signal<BundleRule[]>([]);

function tabList(v: unknown): TabDef[] {
  return asList<TabDef>(v).filter((t) => t && typeof t.id === "string");
}

export async function loadTabs(group: number): Promise<void> {
  const list = tabList(await call("services.SplitInboxService.GetActiveForGroup", group));
  groupTabs.value = list;
  const builtins = list.filter((t) => !t.id.startsWith("custom.") && !t.id.startsWith("preset."));
  const rules = await Promise.all(
    builtins.map((t) => call<string>("services.SplitInboxService.GetSplitInboxRule", group, t.id).catch(() => "")),
  );
  const byId: Record<string, string> = {};
  builtins.forEach((t, i) => (byId[t.id] = String(rules[i] ?? "")));
  builtinRules.value = byId;
}

export async function loadPresets(): Promise<void> {
  if (presets.value.length) return;
  presets.value = tabList(await call("services.SplitInboxService.PresetLibrary"));
}

function request(group: number, f: TabFields) {
  return {
    groupId: group,
    name: f.name,
    description: f.description.trim() ? f.description : null,
    query: f.query,
    icon: null,
    color: null,
    hideWhenEmpty: f.hideWhenEmpty,
    showInOther: f.showInOther,
  };
}

export async function createTab(group: number, f: TabFields): Promise<TabDef> {
  const made = await call<TabDef>("services.SplitInboxService.CreateSplitInbox", request(group, f));
  await loadTabs(group);
  return made;
}

export async function updateTab(group: number, id: string, f: TabFields, keep: TabDef): Promise<void> {
  await call("services.SplitInboxService.UpdateSplitInbox", {
    ...request(group, f),
    id,
    icon: keep.icon ?? null,
    color: keep.color ?? null,
  });
  await loadTabs(group);
}

export async function deleteTab(group: number, id: string): Promise<void> {
  await call("services.SplitInboxService.DeleteSplitInbox", { groupId: group, id });
  await loadTabs(group);
}

export async function setBuiltinRule(group: number, id: string, query: string): Promise<void> {
  await call("services.SplitInboxService.SetSplitInboxRule", group, id, query);
  await loadTabs(group);
}

export async function activate(group: number, id: string): Promise<void> {
  await call("services.SplitInboxService.Activate", { groupId: group, splitInboxId: id });
  await loadTabs(group);
}

export async function deactivate(group: number, id: string): Promise<void> {
  await call("services.SplitInboxService.Deactivate", { groupId: group, splitInboxId: id });
  await loadTabs(group);
}

export async function reorder(group: number, ids: string[]): Promise<void> {
  await call("services.SplitInboxService.Reorder", { groupId: group, ids });
  await loadTabs(group);
}

export async function setTabNotify(group: number, id: string, on: boolean): Promise<void> {
  await call("services.SplitInboxService.SetSplitInboxNotify", id, on);
  await loadTabs(group);
}

export async function setArriveAsRead(group: number, id: string, on: boolean): Promise<void> {
  await call("services.SplitInboxService.SetSplitInboxArriveAsRead", group, id, on);
  await loadTabs(group);
}

// The accounts whose bundle rules are on screen, to read them again when
// they change elsewhere.
let bundleAccounts: number[] = [];

export async function loadBundleRules(accountIds: number[]): Promise<void> {
  bundleAccounts = accountIds;
  bundleRules.value = asList<BundleRule>(
    await call("services.BundlesService.ListBundleRules", { accountIds }),
  ).sort((a, b) => a.senderEmail.localeCompare(b.senderEmail) || a.accountId - b.accountId);
}

export async function setBundle(accountIds: number[], accountId: number, sender: string, mode: string) {
  await call("services.BundlesService.SetBundleRule", { accountId, senderEmail: sender, mode });
  await loadBundleRules(accountIds);
}

export async function removeBundle(accountIds: number[], accountId: number, sender: string) {
  await call("services.BundlesService.RemoveBundleRule", { accountId, senderEmail: sender });
  await loadBundleRules(accountIds);
}

// ---- Folders and history -----------------------------------------------------

export interface FolderRow {
  id: number;
  remote_name: string;
  folder_type: string;
  is_excluded: boolean;
  total_messages: number;
  local_email_count: number;
}

export interface AccountDownload {
  account_id: number;
  email: string;
  source: string;
  window_days: number;
  target_days: number;
  local_count: number;
  server_total: number;
  complete: boolean;
  last_pass_at: string;
  downloaded_today: number;
}

export interface GroupDownload {
  group_id: number;
  auto_enabled: boolean;
  accounts: AccountDownload[];
  // A download asked for earlier (before a restart, say) is still under way.
  downloading?: boolean;
}

export const folders = signal<Record<number, FolderRow[]>>({});
export const download = signal<GroupDownload | null>(null);
export const historyState = signal<{ window_days: number; everything: boolean } | null>(null);
export const estimate = signal<EstimateResult | null>(null);
export const estimating = signal(false);
export const extending = signal(false);
// Per account, how far the running download has come.
export const extendProgress = signal<Record<number, ExtendProgress>>({});

export async function loadFolders(account: number): Promise<void> {
  const rows = asList<FolderRow>(await call("services.SyncService.ListAccountFolders", account));
  folders.value = { ...folders.value, [account]: rows };
}

export async function setFolderExcluded(account: number, folder: number, excluded: boolean, deleteLocal: boolean) {
  await call("services.SyncService.SetFolderExcluded", account, folder, excluded, deleteLocal);
  await loadFolders(account);
}

export async function loadDownload(group: number): Promise<void> {
  const [status, state] = await Promise.all([
    call<GroupDownload>("services.SyncService.HistoryDownloadStatus", group),
    call("services.SyncService.GroupHistoryState", group, "inbox"),
  ]);
  download.value = status && typeof status === "object" ? { ...status, accounts: asList(status.accounts) } : null;
  historyState.value = state && typeof state === "object" ? state : null;
}

export async function setAutoDownload(group: number, on: boolean): Promise<void> {
  await call("services.SyncService.SetHistoryAutoDownload", group, on);
  await loadDownload(group);
}

export async function loadEstimate(group: number, windows: readonly number[]): Promise<void> {
  estimating.value = true;
  try {
    const got = await call<EstimateResult>("services.SyncService.EstimateGroupExtendCounts", group, windows);
    estimate.value = got && typeof got === "object" ? got : null;
  } finally {
    estimating.value = false;
  }
}

// Resolves with the number of messages stored.
export async function extendHistory(group: number, budget: number): Promise<number> {
  extending.value = true;
  extendProgress.value = {};
  try {
    const got = await call<{ email_count?: number }>("services.SyncService.ExtendGroupHistory", group, budget, "inbox");
    return Number(got?.email_count) || 0;
  } finally {
    extending.value = false;
    void loadDownload(group).catch(() => {});
  }
}

export function cancelHistory(group: number): Promise<unknown> {
  return call("services.SyncService.CancelGroupHistory", group);
}

// ---- Appearance and notifications --------------------------------------------

export interface LocalPush {
  enabled: boolean;
  active: boolean;
  accountCount: number;
}

export const theme = signal("");
export const keepRunning = signal<boolean | null>(null);
export const localPush = signal<LocalPush | null>(null);

export async function loadAppearance(): Promise<void> {
  const [t, keep] = await Promise.all([
    call<string>("services.SettingsService.GetSetting", "global", "window_theme"),
    call<boolean>("services.TrayService.GetKeepRunning"),
  ]);
  theme.value = String(t ?? "");
  keepRunning.value = !!keep;
}

export async function setTheme(value: string): Promise<void> {
  await call("services.SettingsService.SetSetting", "global", "window_theme", value);
  theme.value = value;
  await loadTheme();
}

export async function setKeepRunning(on: boolean): Promise<void> {
  await call("services.TrayService.SetKeepRunning", on);
  keepRunning.value = !!(await call<boolean>("services.TrayService.GetKeepRunning"));
}

export async function loadLocalPush(): Promise<void> {
  localPush.value = await call<LocalPush>("services.LocalPushService.GetLocalPushStatus");
}

export async function setLocalPush(on: boolean): Promise<void> {
  try {
    localPush.value = await call<LocalPush>("services.LocalPushService.SetLocalPushEnabled", on);
  } catch (e) {
    // The status may have changed even when the doorbell refused.
    void loadLocalPush().catch(() => {});
    throw e;
  }
}

export function startSettingsEvents(): void {
  on("tray:open-settings", (p) => openSettings(typeof p.section === "string" ? p.section : undefined));
  // Changes made elsewhere (another device, a re-sort, the composer) show
  // while the view is open.
  on("compose:settings-changed", (p) => {
    if (typeof p.accountId === "number" && accountDetails.value[p.accountId]) {
      void loadAccountDetails(p.accountId).catch(() => {});
    }
    if (typeof p.groupId === "number" && p.groupId in defaultFrom.value) void loadDefaultFrom(p.groupId).catch(() => {});
  });
  on("split_inboxes:changed", () => {
    const group = settingsGroup.value;
    if (settingsOpen.value && group !== null) void loadTabs(group).catch(() => {});
  });
  on("bundles:changed", () => {
    if (settingsOpen.value && bundleAccounts.length) void loadBundleRules(bundleAccounts).catch(() => {});
  });
  on("extend:progress", (p) => {
    const id = p.account_id;
    if (typeof id !== "number" || !Number.isFinite(id)) return;
    const payload = p as Record<string, unknown>;
    extendProgress.value = { ...extendProgress.value, [id]: mergeProgress(extendProgress.value[id], payload) };
  });
}
