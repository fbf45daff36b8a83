// Accounts, groups, first-run onboarding and sign-in problems.
import { computed, signal } from "@preact/signals";
import { call, errorText } from "../api";
import { on } from "../events";
import { readAttemptRecord } from "../logic/attempt";
import { type AccountTrouble, type ServerStall, readServerStall } from "../logic/errors";
import { type WordedError, worded } from "../logic/errorwords";

export interface Account {
  id: number;
  group_id: number;
  email: string;
  provider: string;
  imap_host?: string;
  imap_port?: number;
  smtp_host?: string;
  smtp_port?: number;
  auth_method?: string | null;
  setup_completed?: boolean;
  display_name?: string | null;
  sync_enabled?: boolean;
  is_active?: boolean;
  // The sync server syncs it; this computer mirrors the server's copy.
  cloud_mode?: boolean;
  // A Microsoft account's way in: "graph_api" or "imap" (with a password).
  sync_transport?: string;
}

// Accounts that sign in with a password (not through a provider's browser
// sign-in); an Outlook account the sync server made here signs in the way
// the server reaches it.
export function signsInWithPassword(a: Account): boolean {
  if (a.provider === "gmail") return false;
  if (a.provider === "outlook") return a.auth_method === "password" || (a.auth_method === "cloud" && a.sync_transport === "imap");
  return true;
}

// An account this computer has only from the sync server ("cloud": no
// sign-in of its own), which another device removed from the server: it
// syncs nowhere for this computer until the user signs in here, and its
// mail stays.
export function removedElsewhere(a: Account): boolean {
  return a.auth_method === "cloud" && !a.cloud_mode && a.is_active === false;
}

export interface AccountGroup {
  id: number;
  name: string;
  color?: string | null;
  sort_order?: number;
}

export interface ServerSettings {
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
  source?: string;
}

export const accounts = signal<Account[]>([]);
export const groups = signal<AccountGroup[]>([]);
export const loaded = signal(false);
export const loadError = signal<WordedError | null>(null);
export const currentGroupId = signal<number | null>(null);
export const addingAccount = signal(false);
// The account whose sign-in form is open, to give this computer a sign-in
// of its own for it.
export const signingInHere = signal<Account | null>(null);

// Accounts whose sign-in the server refused, and accounts whose session
// last failed, each with the back end's words and the record of its try.
export const authErrors = signal<Record<number, AccountTrouble>>({});
export const syncErrors = signal<Record<number, AccountTrouble>>({});
// Accounts whose outgoing server's address answers in another protocol,
// as their last send met it.
export const outgoingTrouble = signal<Record<number, AccountTrouble>>({});
// Accounts whose mail server keeps them waiting (not answering, or slow
// to answer the sign-in), until it answers again.
export const stalledAccounts = signal<Record<number, ServerStall>>({});
// Accounts whose set-up has not completed (a first sync still running, or
// one cut off and taken up again at start), with the step they reached.
export const setupPending = signal<Record<number, string>>({});
// What a first sync has not fetched yet, per account, in words.
export const setupMissing = signal<Record<number, string>>({});

export interface Onboarding {
  catchupTotal: number;
  catchupRemaining: number;
  catchupRunning: boolean;
  // Per account: the folder being filled and how much has been stored.
  extend: Record<number, { folder: string; index: number; total: number; stored: number }>;
}
export const onboarding = signal<Onboarding>({ catchupTotal: 0, catchupRemaining: 0, catchupRunning: false, extend: {} });

export const currentGroup = computed(() => groups.value.find((g) => g.id === currentGroupId.value) ?? null);
export const groupAccounts = computed(() => accounts.value.filter((a) => a.group_id === currentGroupId.value));

function asList<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

export async function loadAccounts(): Promise<void> {
  try {
    const [acc, grp, pending] = await Promise.all([
      call("services.AccountService.GetAccounts"),
      call("services.AccountService.GetAccountGroups"),
      call("services.AccountService.GetIncompleteSetupAccounts"),
    ]);
    accounts.value = asList<Account>(acc).filter((a) => a && typeof a.id === "number");
    const steps: Record<number, string> = {};
    for (const a of asList<Account & { setup_step?: string | null }>(pending)) {
      if (a && typeof a.id === "number") steps[a.id] = a.setup_step ?? "";
    }
    setupPending.value = steps;
    groups.value = asList<AccountGroup>(grp)
      .filter((g) => g && typeof g.id === "number")
      .sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0));
    loadError.value = null;
    const ids = new Set(groups.value.map((g) => g.id));
    if (currentGroupId.value === null || !ids.has(currentGroupId.value)) {
      const withMail = groups.value.find((g) => accounts.value.some((a) => a.group_id === g.id));
      currentGroupId.value = withMail?.id ?? groups.value[0]?.id ?? null;
    }
  } catch (e) {
    loadError.value = worded(e, "Kestiva couldn't read your accounts.");
  } finally {
    loaded.value = true;
  }
}

// The group a new account joins: the one in view, else the first, else a
// new one (a fresh database has none).
async function targetGroup(): Promise<number> {
  if (currentGroupId.value !== null) return currentGroupId.value;
  if (groups.value.length) return groups.value[0].id;
  const g = await call<AccountGroup>("services.AccountService.CreateAccountGroup", "Personal", null, null, 0);
  return g.id;
}

// Null when the address's domain publishes no settings: the form then asks
// for them.
export async function lookupSettings(address: string): Promise<ServerSettings | null> {
  const found = await call<ServerSettings | null>("services.AutoconfigService.LookupAutoconfig", address);
  if (!found || typeof found !== "object" || !found.imap_host) return null;
  return found;
}

// Checks the login, then stores the account and starts its first sync.
// Rejects with the back end's error text at the first step that fails.
export async function addPasswordAccount(address: string, password: string, s: ServerSettings): Promise<Account> {
  await call("services.IMAPService.CheckIMAPConnectionAtHost", s.imap_host, s.imap_port, address, password);
  const group = await targetGroup();
  const account = await call<Account>(
    "services.AccountService.CreateAccountWithCredentials",
    "password",
    password,
    null,
    null,
    {
      group_id: group,
      email: address,
      provider: "imap",
      imap_host: s.imap_host,
      imap_port: s.imap_port,
      smtp_host: s.smtp_host,
      smtp_port: s.smtp_port,
      auth_method: "password",
    },
  );
  currentGroupId.value = account?.group_id ?? group;
  await loadAccounts();
  if (account && typeof account.id === "number") {
    // A new account has no folders yet: the first sync lists them, seeds
    // recent mail and starts the live session (a plain sync pass would find
    // nothing to do).
    void call("services.SyncService.InitializeAccountSync", account.id).catch((e) => {
      syncErrors.value = { ...syncErrors.value, [account.id]: { error: errorText(e) } };
    });
  }
  return account;
}

// A sign-in of this computer's own for an account it holds without one: the
// back end proves the password at these servers first, then the account
// syncs from the mail server.
export async function signInHere(account: Account, password: string, s: ServerSettings): Promise<void> {
  await call("services.AccountService.SignInHere", account.id, password, s.imap_host, s.imap_port, s.smtp_host, s.smtp_port);
  clearProblems(account.id);
  await loadAccounts();
}

export async function signInWith(provider: "google" | "microsoft", address: string): Promise<void> {
  const group = await targetGroup();
  const name = provider === "google" ? "StartGoogleOAuth" : "StartMicrosoftOAuth";
  await call(`services.AccountService.${name}`, address, group);
  await loadAccounts();
}

// Sign in again after the server refused the stored credentials.
export async function reSignIn(account: Account, password?: string): Promise<void> {
  if (account.provider === "gmail") await call("services.AccountService.ReauthorizeGoogleAccount", account.id);
  else if (account.provider === "outlook" && account.auth_method !== "password") {
    await call("services.AccountService.ReauthorizeMicrosoftAccount", account.id);
  } else await call("services.AccountService.ReconnectPasswordAccount", account.id, password ?? "");
  // The new sign-in was proved: the refusal it answers is over.
  clearProblems(account.id);
  void call("services.SyncService.TriggerSync", account.id).catch(() => {});
}

function clearProblems(id: number): void {
  if (authErrors.value[id] !== undefined) {
    const rest = { ...authErrors.value };
    delete rest[id];
    authErrors.value = rest;
  }
  if (syncErrors.value[id] !== undefined) {
    const rest = { ...syncErrors.value };
    delete rest[id];
    syncErrors.value = rest;
  }
}

function accountId(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function trouble(p: { error?: unknown; outcome?: unknown }): AccountTrouble {
  return { error: String(p.error ?? ""), outcome: readAttemptRecord(p.outcome) };
}

function dropProgress(gone: (account: number) => boolean): void {
  const ids = Object.keys(onboarding.value.extend).map(Number).filter(gone);
  if (!ids.length) return;
  const extend = { ...onboarding.value.extend };
  for (const id of ids) delete extend[id];
  onboarding.value = { ...onboarding.value, extend };
}

export function startAccountEvents(): void {
  on("accounts:changed", (p) => {
    // The first sync names the account "accountId"; other changes
    // "account_id".
    const id = accountId((p as { accountId?: unknown }).accountId) ?? accountId(p.account_id);
    if (p.reason === "onboarded" && id !== null) dropProgress((a) => a === id);
    void loadAccounts();
  });
  // Accounts the sync server holds arrive (or go) with its records, which
  // announce a changed set-up rather than a changed account.
  on("setup:changed", (p) => {
    if (typeof p.reason === "string" && p.reason.startsWith("cloud_account")) void loadAccounts();
  });
  // The per-folder progress lines follow the sync status: an account that
  // is no longer syncing has finished its pass (or stopped), and its line
  // goes.
  on("sync:active", (p) => {
    const active = new Set(
      (Array.isArray(p.accounts) ? p.accounts : []).map((a) => accountId(a?.accountId)).filter((a) => a !== null),
    );
    if (!p.running) active.clear();
    dropProgress((a) => !active.has(a));
  });
  on("sync:auth_error", (p) => {
    const id = accountId(p.account_id);
    if (id !== null) authErrors.value = { ...authErrors.value, [id]: trouble(p) };
  });
  on("sync:setup_incomplete", (p) => {
    const id = accountId(p.account_id);
    if (id === null) return;
    const n = Number(p.missing) || 0;
    const where = Array.isArray(p.folders) && p.folders.length ? ` in ${p.folders.join(", ")}` : "";
    const when = p.retrying ? "Kestiva keeps trying and fetches them as soon as it can." : "Kestiva fetches them the next time it starts.";
    setupMissing.value = {
      ...setupMissing.value,
      [id]: `${n > 0 ? `${n.toLocaleString()} ${n === 1 ? "message" : "messages"}` : "Mail"}${where} could not be downloaded yet because the connection to the mail server broke off. ${when}`,
    };
  });
  // The account works again: whatever an earlier failure put up goes, the
  // sign-in prompt too (a connection that succeeds has signed in).
  on("sync:connected", (p) => {
    const id = accountId(p.account_id);
    if (id !== null) clearProblems(id);
  });
  on("sync:stalled", (p) => {
    const id = accountId(p.account_id);
    if (id === null) return;
    const next = { ...stalledAccounts.value };
    const stall = readServerStall(p);
    if (stall) next[id] = stall;
    else delete next[id];
    stalledAccounts.value = next;
  });
  on("sync:error", (p) => {
    const id = accountId(p.account_id);
    if (id !== null) syncErrors.value = { ...syncErrors.value, [id]: trouble(p) };
  });
  on("smtp:foreign", (p) => {
    const id = accountId(p.account_id);
    if (id === null) return;
    const next = { ...outgoingTrouble.value };
    if (p.foreign) next[id] = trouble(p);
    else delete next[id];
    outgoingTrouble.value = next;
  });
  on("catchup:started", (p) => {
    const total = Number(p.accounts) || 0;
    onboarding.value = { ...onboarding.value, catchupTotal: total, catchupRemaining: total, catchupRunning: total > 0 };
  });
  on("catchup:account", (p) => {
    const remaining = Number(p.remaining);
    if (Number.isFinite(remaining)) onboarding.value = { ...onboarding.value, catchupRemaining: remaining };
  });
  on("catchup:done", () => {
    onboarding.value = { ...onboarding.value, catchupRemaining: 0, catchupRunning: false };
  });
  on("extend:progress", (p) => {
    const id = accountId(p.account_id);
    if (id === null) return;
    const entry = {
      folder: String(p.folder_name ?? ""),
      index: Number(p.folder_index) || 0,
      total: Number(p.folder_total) || 0,
      stored: Number(p.messages_so_far) || 0,
    };
    onboarding.value = { ...onboarding.value, extend: { ...onboarding.value.extend, [id]: entry } };
  });
}
