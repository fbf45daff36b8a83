// Settings › Monitoring: what the sync engine did, per account and folder.
// The account's status and its last day in numbers, its folders with their
// last sync, the recent sync events (live), the connection pool, and the
// program's build and log folder.
import { useEffect, useState } from "preact/hooks";
import { accounts } from "../stores/accounts";
import * as m from "../stores/monitoring";
import {
  type SyncEventRow,
  countsText,
  durationText,
  opText,
  rateLimitText,
  whenText,
} from "../logic/monitoring";
import { PoolWaiting, StatusLines } from "./AccountStatus";
import { AccountOptions, ErrorLine, Panel, useAction } from "./SettingsParts";
import { wordError } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

export function MonitoringSettings() {
  const list = accounts.value;
  const chosen = m.viewAccount.value;
  useEffect(() => {
    void m.loadProgramInfo();
    return m.watchMonitoring();
  }, []);
  useEffect(() => {
    if (list.length === 0) return;
    const id = list.some((a) => a.id === chosen) ? chosen : list[0].id;
    void m.loadAccount(id);
  }, [list]);

  return (
    <div class="settings-monitoring">
      {list.length === 0 ? (
        <p class="hint">No accounts yet: there is nothing to monitor.</p>
      ) : (
        <>
          <label class="monitor-account">
            Account
            <select value={String(chosen)} onChange={(e) => void m.loadAccount(Number(e.currentTarget.value))}>
              <AccountOptions list={list} />
            </select>
          </label>
          <StatusPanel />
          <SummaryPanel />
          <FoldersPanel />
          <EventsPanel />
        </>
      )}
      <PoolPanel />
      <ProgramPanel />
    </div>
  );
}

function StatusPanel() {
  const st = m.status.value;
  return (
    <Panel title="Connection" id="monitor-connection">
      {st.value && <StatusLines status={st.value} />}
      <ErrorLine error={st.error ? wordError(st.error, "Kestiva couldn't read the sync status.") : null} />
    </Panel>
  );
}

function SummaryPanel() {
  const s = m.summary.value;
  const v = s.value;
  return (
    <Panel title="Last 24 hours" id="monitor-summary">
      {v && (
        <dl class="monitor-summary">
          <dt>Sync actions</dt>
          <dd data-key="events">{v.events_last_24h}</dd>
          <dt>Messages added</dt>
          <dd data-key="added">{v.added_last_24h}</dd>
          <dt>Failed</dt>
          <dd data-key="failed" class={v.failed_last_24h > 0 ? "trouble" : ""}>
            {v.failed_last_24h}
          </dd>
          <dt>Needed more than one try</dt>
          <dd data-key="retried">{v.retried_last_24h}</dd>
          <dt>Last action</dt>
          <dd data-key="last-event">{whenText(v.last_event_at)}</dd>
          <dt>Last reconcile</dt>
          <dd data-key="last-reconcile">{whenText(v.last_reconcile_at)}</dd>
        </dl>
      )}
      <ErrorLine error={s.error ? wordError(s.error, "Kestiva couldn't read the summary.") : null} />
    </Panel>
  );
}

function FoldersPanel() {
  const f = m.folders.value;
  const open = m.viewFolder.value;
  return (
    <Panel title="Folders" id="monitor-folders">
      {f.value && f.value.length === 0 && <p class="hint">No folders are synced for this account yet.</p>}
      {f.value && f.value.length > 0 && (
        <table class="monitor-folders">
          <thead>
            <tr>
              <th scope="col">Folder</th>
              <th scope="col">On this computer</th>
              <th scope="col">Last sync</th>
              <th scope="col">Result</th>
            </tr>
          </thead>
          <tbody>
            {f.value.map((row) => (
              <tr key={row.id} data-folder={row.name} class={row.id === open ? "current" : ""}>
                <th scope="row">
                  <button
                    type="button"
                    class="link"
                    aria-pressed={row.id === open}
                    title="Show this folder's events"
                    onClick={() => void m.showFolder(row.id === open ? 0 : row.id)}
                  >
                    {row.name}
                  </button>
                </th>
                <td class="local-count">{row.local_count}</td>
                <td class="last-sync">
                  {row.last_sync_at ? `${opText(row.last_sync_op ?? "")}, ${whenText(row.last_sync_at)}` : "never"}
                </td>
                <td class={"last-status" + (row.last_sync_status === "failed" ? " trouble" : "")}>
                  {row.last_sync_status === "failed"
                    ? `Failed${row.last_sync_error_code ? ` (${row.last_sync_error_code})` : ""}`
                    : row.last_sync_status === "success"
                      ? "OK"
                      : "—"}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <ErrorLine error={f.error ? wordError(f.error, "Kestiva couldn't read the folders.") : null} />
    </Panel>
  );
}

function EventsPanel() {
  const e = m.events.value;
  const folderId = m.viewFolder.value;
  const folderName = m.folders.value.value?.find((f) => f.id === folderId)?.name;
  const names = new Map((m.folders.value.value ?? []).map((f) => [f.id, f.name]));
  return (
    <Panel title="Recent sync events" id="monitor-events">
      <p class="hint monitor-events-scope">
        {folderId > 0 ? `The last 50 events of ${folderName ?? "this folder"}.` : "The last 200 events of this account."}
        {folderId > 0 && (
          <>
            {" "}
            <button type="button" class="link" onClick={() => void m.showFolder(0)}>
              Show all folders
            </button>
          </>
        )}
      </p>
      {e.value && e.value.length === 0 && <p class="hint">No sync events recorded yet.</p>}
      {e.value && e.value.length > 0 && (
        <table class="monitor-events">
          <thead>
            <tr>
              <th scope="col">When</th>
              <th scope="col">Action</th>
              <th scope="col">Folder</th>
              <th scope="col">Took</th>
              <th scope="col">Result</th>
            </tr>
          </thead>
          <tbody>
            {e.value.map((ev) => (
              <EventRow key={ev.id} ev={ev} folder={ev.folder_id ? (names.get(ev.folder_id) ?? "") : ""} />
            ))}
          </tbody>
        </table>
      )}
      <ErrorLine error={e.error ? wordError(e.error, "Kestiva couldn't read the sync events.") : null} />
      <ForgetOldEvents />
    </Panel>
  );
}

// The log keeps 90 days on its own; older rows can go sooner from here.
function ForgetOldEvents() {
  const [days, setDays] = useState("30");
  const [busy, error, run] = useAction("Kestiva couldn't forget the events.");
  const n = Number(days);
  const valid = Number.isInteger(n) && n >= 1 && n <= 90;
  return (
    <form
      class="inline-form monitor-forget"
      onSubmit={(ev) => {
        ev.preventDefault();
        if (valid) void run(() => m.forgetEventsOlderThan(n));
      }}
    >
      <label>
        Forget events older than
        <input type="number" min={1} max={90} value={days} disabled={busy} onInput={(e) => setDays(e.currentTarget.value)} />
        days
      </label>
      <button type="submit" disabled={busy || !valid}>
        Forget
      </button>
      <ErrorLine error={error} />
    </form>
  );
}

function EventRow(props: { ev: SyncEventRow; folder: string }) {
  const ev = props.ev;
  const failed = ev.status === "failed";
  const counts = countsText(ev);
  const tries = ev.attempts > 1 ? `${ev.attempts} tries` : "";
  const detail = [counts, tries].filter(Boolean).join(", ");
  return (
    <tr data-event={ev.id} data-op={ev.op_type} class={failed ? "failed" : ""}>
      <td class="when">{whenText(ev.started_at)}</td>
      <td class="op">{opText(ev.op_type)}</td>
      <td class="folder">{props.folder}</td>
      <td class="took">{durationText(ev.duration_ms)}</td>
      <td class={"result" + (failed ? " trouble" : "")} title={ev.error_message}>
        <span class="result-text">
          {failed ? `Failed${ev.error_code ? ` (${ev.error_code})` : ""}` : "OK"}
          {detail && `: ${detail}`}
        </span>
        {failed && ev.error_message && (
          <div class="event-error">
            <ErrorDetails inline error={wordError(ev.error_message, { failed: "", again: "" })} />
          </div>
        )}
      </td>
    </tr>
  );
}

function PoolPanel() {
  const p = m.pool.value;
  const rows = p.value ?? [];
  const email = new Map(accounts.value.map((a) => [a.id, a.email]));
  return (
    <Panel title="Connections" id="monitor-pool">
      <PoolWaiting class="monitor-waiting trouble" />
      {p.value && rows.length === 0 && <p class="hint">No connections are open.</p>}
      {rows.length > 0 && (
        <table class="monitor-pool">
          <thead>
            <tr>
              <th scope="col">Account</th>
              <th scope="col">In use</th>
              <th scope="col">Background</th>
              <th scope="col">Idle</th>
              <th scope="col">Waiting</th>
              <th scope="col">Rate limited</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.accountId} data-account={r.accountId}>
                <th scope="row">{email.get(r.accountId) ?? `account ${r.accountId}`}</th>
                <td class="phys">
                  {r.physSlotsInUse} of {r.physSlotsEffective || r.physSlotsTotal}
                </td>
                <td class="bg">
                  {r.bgSlotsInUse} of {r.bgSlotsEffective || r.bgSlotsTotal}
                </td>
                <td class="idle">{r.idleConns}</td>
                <td class={"waiters" + (r.waiters > 0 ? " trouble" : "")}>{r.waiters}</td>
                <td class="rate">{rateLimitText(r)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <ErrorLine error={p.error ? wordError(p.error, "Kestiva couldn't read the connections.") : null} />
    </Panel>
  );
}

function ProgramPanel() {
  const b = m.build.value;
  const l = m.logs.value;
  const [busy, error, run] = useAction("Kestiva couldn't open the log folder.");
  const [opened, setOpened] = useState(false);
  return (
    <Panel title="Program" id="monitor-program">
      {b.value && (
        <dl class="monitor-build">
          <dt>Version</dt>
          <dd data-key="version">{b.value.version}</dd>
          <dt>Built</dt>
          <dd data-key="build-time">{b.value.buildTime || "unknown"}</dd>
          <dt>Build</dt>
          <dd data-key="mode">{b.value.mode}</dd>
        </dl>
      )}
      <ErrorLine error={b.error ? wordError(b.error, "Kestiva couldn't read what build this is.") : null} />
      {l.value && (
        <dl class="monitor-logs">
          <dt>Log folder</dt>
          <dd data-key="logs-dir">{l.value.logsDir || "none"}</dd>
          <dt>Today's log</dt>
          <dd data-key="log-path">{l.value.logPath || "none"}</dd>
        </dl>
      )}
      <ErrorLine error={l.error ? wordError(l.error, "Kestiva couldn't read where its logs are.") : null} />
      <div class="monitor-reveal">
        <button
          type="button"
          disabled={busy}
          onClick={() => void run(() => m.revealLogsFolder()).then((ok) => setOpened(ok))}
        >
          Open log folder
        </button>
        {opened && !error && <span class="hint"> Opened in the file manager.</span>}
        <ErrorLine error={error} />
      </div>
    </Panel>
  );
}
