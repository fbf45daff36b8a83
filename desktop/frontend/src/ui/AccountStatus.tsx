// An account's sync status (connected or not, push or polling, the last
// error and the sync health) and, for accounts that sign in with a
// password, the live folder statistics read from the server on request.
import { useEffect, useState } from "preact/hooks";
import {
  type AccountStatus,
  type FolderStat,
  connShort,
  connText,
  connTrouble,
  healthText,
  waitingAccounts,
  whenText,
} from "../logic/monitoring";
import { type AttemptRecord } from "../logic/attempt";
import { type ProblemKind, explainAccountProblem } from "../logic/errors";
import { accounts } from "../stores/accounts";
import { ErrorDetails, RawDetails } from "./ErrorDetails";
import { type WordedError, wordError, worded as wordedFailure } from "../logic/errorwords";
import { accountStatus, folderStats, pool, statuses } from "../stores/monitoring";
import { ErrorLine } from "./SettingsParts";

export function StatusLines(props: { status: AccountStatus }) {
  const s = props.status;
  const a = accounts.value.find((x) => x.id === s.account_id) ?? {};
  // The account's session met these, and keeps trying by itself. Each is
  // said as the record of its try says; a health line's class is the
  // back end's reading of that record where none came with it (a class
  // other than a refused sign-in says the password was not refused).
  const worded = (raw: string, outcome?: AttemptRecord, not?: ProblemKind[]) => {
    const e = explainAccountProblem(raw, a, outcome, not);
    return e.kind === "other" ? wordError(raw, { failed: "", again: "Kestiva tries again by itself." }, outcome) : e;
  };
  const last = s.last_error ? worded(s.last_error, s.last_outcome) : null;
  const h = s.sync_health;
  const health = h?.lastError ? worded(h.lastError, h.outcome, h.state === "auth_error" ? [] : ["password"]) : null;
  return (
    <dl class="sync-status">
      <dt>Connection</dt>
      <dd class={"sync-conn" + (connTrouble(s) ? " trouble" : "")} data-state={s.conn_state}>
        {connText(s)}
      </dd>
      {last && (
        <>
          <dt>Last error</dt>
          <dd class="sync-last-error">
            {last.text}
            <RawDetails raw={last.raw} shown={last.text} />
          </dd>
        </>
      )}
      {s.sync_health && (
        <>
          <dt>Sync health</dt>
          <dd class="sync-health trouble" data-state={s.sync_health.state}>
            {healthText(s.sync_health)}
            {s.sync_health.since && ` since ${whenText(s.sync_health.since)}`}
            {health && (
              <span class="sync-health-error">
                {" "}
                — {health.text}
                <RawDetails raw={health.raw} shown={health.text} />
              </span>
            )}
          </dd>
        </>
      )}
      {!s.sync_health && !connTrouble(s) && s.conn_state !== "disconnected" && (
        <>
          <dt>Sync health</dt>
          <dd class="sync-health">Good</dd>
        </>
      )}
      <dt>Last sync</dt>
      <dd class="sync-last">{whenText(s.last_sync)}</dd>
      {!s.cloud_mode && (
        <>
          <dt>Last full check</dt>
          <dd class="sync-reconciled">{whenText(s.last_reconciled_at)}</dd>
        </>
      )}
      {s.watched_folders.length > 0 && (
        <>
          <dt>Watched folders</dt>
          <dd class="sync-watched">{s.watched_folders.join(", ")}</dd>
        </>
      )}
    </dl>
  );
}

// The status of one account, read when shown and again on "Refresh"; it
// shows the last read of it, so it follows the view's reads as well.
export function AccountSyncStatus(props: { accountId: number }) {
  const st = statuses.value[props.accountId] ?? null;
  const [error, setError] = useState<WordedError | null>(null);
  const [busy, setBusy] = useState(false);
  const refresh = async () => {
    setBusy(true);
    try {
      await accountStatus(props.accountId);
      setError(null);
    } catch (e) {
      setError(wordedFailure(e, "Kestiva couldn't read the sync status."));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => void refresh(), [props.accountId]);
  return (
    <div class="account-sync-status">
      <h4>
        Sync status{" "}
        <button type="button" class="small" disabled={busy} onClick={() => void refresh()}>
          Refresh
        </button>
      </h4>
      {st && <StatusLines status={st} />}
      <ErrorLine error={error} />
    </div>
  );
}

// Asks the mail server for every folder's counts; nothing is stored.
export function FolderStats(props: { email: string }) {
  const [stats, setStats] = useState<FolderStat[] | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  const [busy, setBusy] = useState(false);
  const read = async () => {
    setBusy(true);
    setError(null);
    try {
      setStats(await folderStats(props.email));
    } catch (e) {
      setError(wordedFailure(e, "Kestiva couldn't read the folders on the server."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="folder-stats">
      <h4>Folders on the server</h4>
      <button type="button" disabled={busy} onClick={() => void read()}>
        {busy ? "Asking the server…" : stats ? "Ask again" : "Show folders on the server"}
      </button>
      {stats && stats.length === 0 && <p class="hint">The server lists no folders.</p>}
      {stats && stats.length > 0 && (
        <table class="folder-stats-table">
          <thead>
            <tr>
              <th scope="col">Folder</th>
              <th scope="col">Messages</th>
              <th scope="col">Problem</th>
            </tr>
          </thead>
          <tbody>
            {stats.map((f) => (
              <tr key={f.name} data-folder={f.name}>
                <th scope="row">{f.name}</th>
                <td class="exists">{f.error ? "—" : f.exists}</td>
                <td class="folder-error">{f.error && <ErrorDetails inline error={wordError(f.error, "")} />}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <ErrorLine error={error} />
    </div>
  );
}

// Which accounts have requests waiting for a free connection, from the
// pool's last answer; nothing while none waits.
export function PoolWaiting(props: { class?: string }) {
  const waiting = waitingAccounts(pool.value.value ?? []);
  if (waiting.length === 0) return null;
  const email = new Map(accounts.value.map((a) => [a.id, a.email]));
  return (
    <span class={props.class ?? "pool-waiting"} role="status">
      Waiting for a free connection: {waiting.map((id) => email.get(id) ?? `account ${id}`).join(", ")}
    </span>
  );
}

// The account's connection in a word, beside its name in a list.
export function ConnBadge(props: { accountId: number }) {
  const s = statuses.value[props.accountId];
  if (!s) return null;
  return (
    <span class={"badge conn-badge" + (connTrouble(s) ? " trouble" : "")} data-state={s.conn_state} title={connText(s)}>
      {connShort(s)}
    </span>
  );
}
