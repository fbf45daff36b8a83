// Accounts in the settings: each group with its accounts and default sender;
// per account its name, switch, group, aliases, signature, the sync server's
// calendar push, a fresh download and removal. Adding an account opens the first-run form.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../api";
import { type FormError, type WordedError, errorOutcome, wordError, wordFormError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";
import { AccountSyncStatus, ConnBadge, FolderStats } from "./AccountStatus";
import { followStatuses, loadStatuses } from "../stores/monitoring";
import { GroupCloudSync } from "./SettingsCloudMode";
import {
  type Account,
  accounts,
  addingAccount,
  groups,
  reSignIn,
  removedElsewhere,
  signingInHere,
  signsInWithPassword,
} from "../stores/accounts";
import * as st from "../stores/settings";
import { calendarPush, calendarPushText, loadCalendarPush } from "../stores/calendarpush";
import { AccountOptions, ErrorLine, GroupOptions, Panel, useAction } from "./SettingsParts";

type FullAccount = Account & { is_active?: boolean };

// The account form takes the window in place of the settings.
function openAccountForm(open: () => void): void {
  st.closeSettings();
  open();
}

function enabled(a: FullAccount): boolean {
  return a.is_active !== false && a.sync_enabled !== false;
}

export function AccountsSettings() {
  const [busy, error, run] = useAction();
  const [groupName, setGroupName] = useState("");
  useEffect(() => {
    for (const g of groups.value) void st.loadDefaultFrom(g.id).catch(() => {});
  }, [groups.value]);
  useEffect(() => void loadStatuses().catch(() => {}), [accounts.value]);
  useEffect(() => followStatuses(), []);

  return (
    <div class="settings-accounts">
      <div class="buttons start">
        <button type="button" class="primary" onClick={() => openAccountForm(() => (addingAccount.value = true))}>
          Add account
        </button>
      </div>
      {groups.value.map((g) => {
        const members = accounts.value.filter((a) => a.group_id === g.id);
        return (
          <Panel key={g.id} title={g.name} id={`group-${g.id}`}>
            {members.length === 0 ? (
              <p class="hint">No accounts in this group.</p>
            ) : (
              <>
                <DefaultFrom group={g.id} members={members} />
                <ul class="account-list" role="list">
                  {members.map((a) => (
                    <AccountItem key={a.id} account={a} />
                  ))}
                </ul>
                <GroupCloudSync group={g.id} />
              </>
            )}
          </Panel>
        );
      })}
      <form
        class="inline-form"
        onSubmit={(ev) => {
          ev.preventDefault();
          void run(() => st.createGroup(groupName.trim(), groups.value.length + 1)).then((ok) => ok && setGroupName(""));
        }}
      >
        <label>
          New group
          <input value={groupName} onInput={(e) => setGroupName(e.currentTarget.value)} disabled={busy} required />
        </label>
        <button type="submit" disabled={busy || !groupName.trim()}>
          Create group
        </button>
      </form>
      <ErrorLine error={error} />
    </div>
  );
}

function DefaultFrom(props: { group: number; members: Account[] }) {
  const [busy, error, run] = useAction();
  const current = st.defaultFrom.value[props.group] ?? 0;
  return (
    <div class="field-row">
      <label>
        Send new mail from
        <select
          value={String(current)}
          disabled={busy}
          onChange={(e) => void run(() => st.setDefaultFrom(props.group, Number(e.currentTarget.value)))}
        >
          {current === 0 && <option value="0">No account</option>}
          <AccountOptions list={props.members} />
        </select>
      </label>
      <ErrorLine error={error} />
    </div>
  );
}

function AccountItem(props: { account: FullAccount }) {
  const a = props.account;
  const [open, setOpen] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [confirmResync, setConfirmResync] = useState(false);
  const [busy, error, run] = useAction();
  const [name, setName] = useState(a.display_name ?? "");
  const on = enabled(a);
  // Without a sign-in here it cannot sync, be asked about its folders or
  // be downloaded again: the sign-in comes first.
  const removed = removedElsewhere(a);
  const ownSignIn = signsInWithPassword(a) && !removed;

  return (
    <li class="account-item" aria-label={a.email}>
      <div class="account-head">
        <span class="account-email">{a.email}</span>
        <span class="hint">{a.provider}</span>
        {removed ? (
          <span class="badge trouble">Not syncing</span>
        ) : on ? (
          <ConnBadge accountId={a.id} />
        ) : (
          <span class="badge">Off</span>
        )}
        <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "Hide details" : "Details"}
        </button>
      </div>
      {removed && <RemovedElsewhere account={a} />}
      <div class="field-row">
        {!removed && (
          <label class="check">
            <input
              type="checkbox"
              checked={on}
              disabled={busy}
              onChange={(e) => void run(() => st.setEnabled(a.id, e.currentTarget.checked))}
            />
            Sync this account
          </label>
        )}
        <label>
          Group
          <select
            value={String(a.group_id)}
            disabled={busy}
            onChange={(e) => void run(() => st.moveToGroup(a.id, Number(e.currentTarget.value)))}
          >
            <GroupOptions />
          </select>
        </label>
      </div>
      <ErrorLine error={error} />
      {open && (
        <div class="account-details">
          <form
            class="inline-form"
            onSubmit={(ev) => {
              ev.preventDefault();
              void run(() => st.rename(a.id, name));
            }}
          >
            <label>
              Your name on sent mail
              <input value={name} onInput={(e) => setName(e.currentTarget.value)} disabled={busy} />
            </label>
            <button type="submit" disabled={busy}>
              Save name
            </button>
          </form>
          <AccountSyncStatus accountId={a.id} />
          {ownSignIn && !a.cloud_mode && <FolderStats email={a.email} />}
          {ownSignIn && <NewPassword account={a} />}
          {ownSignIn && <MailServers account={a} />}
          <Aliases account={a.id} />
          <SignatureEditor account={a.id} />
          <CalendarPushLine email={a.email} />
          <div class="danger-zone">
            {removed ? null : confirmResync ? (
              <div class="confirm" role="group" aria-label="Download again">
                <p>All mail of {a.email} on this computer is deleted and downloaded again from the server.</p>
                <button
                  type="button"
                  disabled={busy}
                  onClick={() => void run(() => st.resync(a.id)).then((ok) => ok && setConfirmResync(false))}
                >
                  Download again
                </button>
                <button type="button" onClick={() => setConfirmResync(false)}>
                  Cancel
                </button>
              </div>
            ) : (
              <button type="button" onClick={() => setConfirmResync(true)}>
                Download all mail again…
              </button>
            )}
            {removing ? (
              <RemoveAccount account={a} onCancel={() => setRemoving(false)} />
            ) : (
              <button type="button" class="danger" onClick={() => setRemoving(true)}>
                Remove account…
              </button>
            )}
          </div>
        </div>
      )}
    </li>
  );
}

// An account the sync server synced for this computer until another device
// removed it there: what happened, and the two ways on (a sign-in of this
// computer's own, or removing it here too). In the status area and in the
// account's entry here alike.
export function RemovedElsewhere(props: { account: Account }) {
  const a = props.account;
  const [removing, setRemoving] = useState(false);
  return (
    <section class="account-removed" aria-label={`${a.email} no longer syncs here`} data-account={a.id}>
      <p role="status">
        {a.email} was removed from your sync server on another of your devices, so it no longer syncs on this computer.
        Its mail stays here.
      </p>
      <p>
        To keep the account, sign in to it on this computer: Kestiva then syncs it from your mail server itself. Or
        remove it from this computer too.
      </p>
      {removing ? (
        <RemoveAccount account={a} onCancel={() => setRemoving(false)} />
      ) : (
        <div class="buttons start">
          <button type="button" class="primary" onClick={() => openAccountForm(() => (signingInHere.value = a))}>
            Sign in on this computer…
          </button>
          <button type="button" class="danger" onClick={() => setRemoving(true)}>
            Remove from this computer…
          </button>
        </div>
      )}
    </section>
  );
}

// How the sync server learns of the account's calendar changes; nothing
// without a sync server or calendar push there.
function CalendarPushLine(props: { email: string }) {
  const [loadError, setLoadError] = useState<WordedError | null>(null);
  useEffect(() => {
    loadCalendarPush()
      .then(() => setLoadError(null))
      .catch((e) => setLoadError(worded(e, "Kestiva couldn't read how the sync server learns of calendar changes.")));
  }, [props.email]);
  const p = calendarPush.value[props.email.toLowerCase()];
  if (!p && !loadError) return null;
  return (
    <div class="calendar-push">
      <h4>Calendar push</h4>
      {p && <p class="calendar-push-state">{calendarPushText(p, (iso) => new Date(iso).toLocaleString())}</p>}
      {p?.lastError && (
        <ErrorDetails
          class="calendar-push-error"
          error={wordError(p.lastError, { failed: "The sync server's last try to follow these calendars failed.", again: "It tries again by itself." })}
        />
      )}
      <ErrorLine error={loadError} />
    </div>
  );
}

// The back end proves the password with a login before it stores it, and
// restarts the account's sync; a refusal is explained like the first-run
// form's, with the server's own words under "Details".
function NewPassword(props: { account: Account }) {
  const a = props.account;
  const [password, setPassword] = useState("");
  const [state, setState] = useState<"idle" | "busy" | "saved">("idle");
  const [error, setError] = useState<FormError | null>(null);
  const submit = async (ev: Event) => {
    ev.preventDefault();
    setState("busy");
    setError(null);
    try {
      await reSignIn(a, password);
      setPassword("");
      setState("saved");
    } catch (e) {
      setError(wordFormError(errorText(e), { imap: a.imap_host ?? "", smtp: a.smtp_host ?? "" }, "Kestiva couldn't sign in with the new password.", errorOutcome(e)));
      setState("idle");
    }
  };
  return (
    <form class="inline-form new-password" aria-label={`New password for ${a.email}`} onSubmit={submit}>
      <label>
        New password
        <input
          type="password"
          name="new-password"
          autoComplete="current-password"
          value={password}
          disabled={state === "busy"}
          aria-invalid={error?.field === "password" ? true : undefined}
          onInput={(e) => {
            setPassword(e.currentTarget.value);
            if (state === "saved") setState("idle");
          }}
          required
        />
      </label>
      <button type="submit" disabled={state === "busy" || !password.trim()}>
        {state === "busy" ? "Checking…" : "Save password"}
      </button>
      {state === "saved" && (
        <span class="saved" role="status">
          Password saved; syncing again.
        </span>
      )}
      {error && <ErrorDetails error={error} />}
    </form>
  );
}

// The account's server names and ports, as the first-run form asked for
// them. The back end signs in at the new servers with the stored password
// before it keeps them; a refusal is explained the same way.
function MailServers(props: { account: Account }) {
  const a = props.account;
  const [f, setF] = useState({
    imap_host: a.imap_host ?? "",
    imap_port: String(a.imap_port ?? 993),
    smtp_host: a.smtp_host ?? "",
    smtp_port: String(a.smtp_port || 587),
  });
  const [state, setState] = useState<"idle" | "busy" | "saved">("idle");
  const [error, setError] = useState<FormError | null>(null);
  const set = (k: keyof typeof f, v: string) => {
    setF({ ...f, [k]: v });
    if (state === "saved") setState("idle");
  };
  const submit = async (ev: Event) => {
    ev.preventDefault();
    setState("busy");
    setError(null);
    try {
      await st.changeServers(a.id, {
        imap_host: f.imap_host,
        imap_port: Number(f.imap_port) || 0,
        smtp_host: f.smtp_host,
        smtp_port: Number(f.smtp_port) || 0,
      });
      setState("saved");
    } catch (e) {
      setError(wordFormError(errorText(e), { imap: f.imap_host, smtp: f.smtp_host }, "Kestiva couldn't connect with these servers.", errorOutcome(e)));
      setState("idle");
    }
  };
  const field = (k: keyof typeof f, label: string, port: boolean) => (
    <label class={port ? "port" : undefined}>
      {label}
      <input
        name={k}
        spellcheck={false}
        autoComplete="off"
        inputMode={port ? "numeric" : undefined}
        value={f[k]}
        disabled={state === "busy"}
        aria-invalid={error?.field === k ? true : undefined}
        onInput={(e) => set(k, e.currentTarget.value)}
        required
      />
    </label>
  );
  return (
    <form class="servers mail-servers" aria-label={`Mail servers of ${a.email}`} onSubmit={submit}>
      <h4>Mail servers</h4>
      {field("imap_host", "IMAP server", false)}
      {field("imap_port", "Port", true)}
      {field("smtp_host", "SMTP server", false)}
      {field("smtp_port", "Port", true)}
      <div class="buttons">
        <button type="submit" disabled={state === "busy"}>
          {state === "busy" ? "Checking…" : "Save servers"}
        </button>
      </div>
      {state === "saved" && (
        <p class="saved" role="status">
          Servers saved; syncing again.
        </p>
      )}
      {error && <ErrorDetails error={error} />}
    </form>
  );
}

function RemoveAccount(props: { account: Account; onCancel: () => void }) {
  const [typed, setTyped] = useState("");
  const [busy, error, run] = useAction("Kestiva couldn't remove the account.");
  const id = `remove-${props.account.id}`;
  return (
    <form
      class="confirm remove-account"
      aria-labelledby={id}
      onSubmit={(ev) => {
        ev.preventDefault();
        // The back end judges the confirmation and words a mismatch.
        void run(() => st.removeAccount(props.account.id, typed));
      }}
    >
      <p id={id}>
        Removing {props.account.email} deletes its mail, settings and sign-in from this computer. Type DELETE or the
        account's address to confirm.
      </p>
      <input
        name="confirmation"
        aria-label="Confirmation"
        value={typed}
        autoFocus
        disabled={busy}
        onInput={(e) => setTyped(e.currentTarget.value)}
      />
      <ErrorLine error={error} />
      <div class="buttons start">
        <button type="submit" class="danger" disabled={busy || !typed.trim()}>
          Remove
        </button>
        <button type="button" onClick={props.onCancel} disabled={busy}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function Aliases(props: { account: number }) {
  const details = st.accountDetails.value[props.account];
  const [loadError, setLoadError] = useState<WordedError | null>(null);
  useEffect(() => {
    st.loadAccountDetails(props.account).catch((e) => setLoadError(worded(e, "Kestiva couldn't read this account's other addresses.")));
  }, [props.account]);
  return (
    <div class="aliases">
      <ErrorLine error={loadError} />
      <AliasList
        account={props.account}
        kind="address"
        title="Other addresses you send and receive as"
        label="Address"
        items={details?.aliases ?? []}
      />
      <AliasList
        account={props.account}
        kind="domain"
        title="Domains whose every address is yours"
        label="Domain"
        items={details?.domains ?? []}
      />
    </div>
  );
}

function AliasList(props: { account: number; kind: "address" | "domain"; title: string; label: string; items: string[] }) {
  const [value, setValue] = useState("");
  const [busy, error, run] = useAction();
  const titleId = `alias-${props.kind}-${props.account}`;
  return (
    <div class="alias-list">
      <h4 id={titleId}>{props.title}</h4>
      <ul role="list" aria-labelledby={titleId}>
        {props.items.map((item) => (
          <li key={item}>
            <span>{props.kind === "domain" ? "@" + item : item}</span>
            <button
              type="button"
              aria-label={`Remove ${item}`}
              disabled={busy}
              onClick={() => void run(() => st.changeAlias(props.account, props.kind, "remove", item))}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
      <form
        class="inline-form"
        onSubmit={(ev) => {
          ev.preventDefault();
          void run(() => st.changeAlias(props.account, props.kind, "add", value.trim())).then((ok) => ok && setValue(""));
        }}
      >
        <label>
          {props.label}
          <input value={value} disabled={busy} onInput={(e) => setValue(e.currentTarget.value)} />
        </label>
        <button type="submit" disabled={busy || !value.trim()}>
          Add
        </button>
      </form>
      <ErrorLine error={error} />
    </div>
  );
}

function SignatureEditor(props: { account: number }) {
  const stored = st.accountDetails.value[props.account]?.signature ?? null;
  const [text, setText] = useState("");
  const [onNew, setOnNew] = useState(true);
  const [onReply, setOnReply] = useState(true);
  const [saved, setSaved] = useState(false);
  const [busy, error, run] = useAction();
  useEffect(() => {
    if (!stored) return;
    setText(stored.text ?? "");
    setOnNew(stored.on_new !== false);
    setOnReply(stored.on_reply !== false);
  }, [stored?.text, stored?.on_new, stored?.on_reply]);
  const id = `signature-${props.account}`;
  return (
    <form
      class="signature"
      aria-labelledby={id}
      onSubmit={(ev) => {
        ev.preventDefault();
        setSaved(false);
        void run(() => st.saveSignature(props.account, text, onNew, onReply)).then((ok) => setSaved(ok));
      }}
    >
      <h4 id={id}>Signature</h4>
      <textarea
        aria-label="Signature text"
        rows={4}
        value={text}
        disabled={busy}
        onInput={(e) => {
          setSaved(false);
          setText(e.currentTarget.value);
        }}
      />
      <div class="field-row">
        <label class="check">
          <input type="checkbox" checked={onNew} onChange={(e) => setOnNew(e.currentTarget.checked)} />
          Add to new messages
        </label>
        <label class="check">
          <input type="checkbox" checked={onReply} onChange={(e) => setOnReply(e.currentTarget.checked)} />
          Add to replies and forwards
        </label>
        <button type="submit" disabled={busy}>
          Save signature
        </button>
        <span class="hint" role="status">
          {saved ? "Saved" : ""}
        </span>
      </div>
      <ErrorLine error={error} />
    </form>
  );
}
