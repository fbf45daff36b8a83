// Folders and history in the settings: how far back each account's mail
// reaches, downloading older mail with estimates and progress, the automatic
// download switch, and which folders are synced.
import { useEffect, useState } from "preact/hooks";
import {
  type ExtendChoice,
  extendChoices,
  historyWindows,
  plural,
  progressFraction,
  progressText,
  windowLabel,
} from "../logic/settings";
import { accounts } from "../stores/accounts";
import * as st from "../stores/settings";
import { AccountOptions, ErrorLine, GroupPicker, Panel, useAction } from "./SettingsParts";
import { type WordedError, worded } from "../logic/errorwords";

// The panel reads the status again this often while it is open.
const pollMs = 5000;

export function HistorySettings() {
  const group = st.settingsGroup.value;
  const [loadError, setLoadError] = useState<WordedError | null>(null);
  useEffect(() => {
    if (group === null) return;
    st.estimate.value = null;
    const load = () =>
      st.loadDownload(group).then(
        () => setLoadError(null),
        (e) => setLoadError(worded(e, { failed: "Kestiva couldn't read how much mail is on this computer.", again: "It asks again in a few seconds." })),
      );
    void load();
    const timer = setInterval(load, pollMs);
    return () => clearInterval(timer);
  }, [group]);
  if (group === null) return <p class="hint">Add an account first.</p>;
  return (
    <div class="settings-history">
      <GroupPicker />
      <ErrorLine error={loadError} />
      <Panel title="Mail on this computer">
        <DownloadStatus group={group} />
      </Panel>
      <Panel title="Download older mail">
        <Extend group={group} />
      </Panel>
      <Panel title="Folders">
        <Folders group={group} />
      </Panel>
    </div>
  );
}

function reach(days: number, complete: boolean): string {
  if (complete) return "All mail";
  return `About the last ${windowLabel(days).replace(/^1 /, "")}`;
}

function DownloadStatus(props: { group: number }) {
  const [busy, error, run] = useAction();
  const status = st.download.value;
  if (!status) return <p class="hint">Reading…</p>;
  return (
    <>
      {status.accounts.length === 0 ? (
        <p class="hint">No active accounts in this group.</p>
      ) : (
        <table class="history-table">
          <thead>
            <tr>
              <th scope="col">Account</th>
              <th scope="col">Reaches back</th>
              <th scope="col">Messages here</th>
              <th scope="col">On the server</th>
              <th scope="col">Today</th>
            </tr>
          </thead>
          <tbody>
            {status.accounts.map((a) => (
              <tr key={a.account_id}>
                <th scope="row">{a.email}</th>
                <td>{reach(a.window_days, a.complete)}</td>
                <td>{(a.local_count ?? 0).toLocaleString("en-US")}</td>
                <td>{a.server_total > 0 ? a.server_total.toLocaleString("en-US") : "–"}</td>
                <td>{a.downloaded_today > 0 ? `+${a.downloaded_today.toLocaleString("en-US")}` : ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <label class="check">
        <input
          type="checkbox"
          checked={status.auto_enabled}
          disabled={busy}
          onChange={(e) => void run(() => st.setAutoDownload(props.group, e.currentTarget.checked))}
        />
        Download older mail little by little while Kestiva is in the background
      </label>
      <ErrorLine error={error} />
    </>
  );
}

function choiceText(c: ExtendChoice): string {
  if (c.count === null) return c.label;
  const more = c.trashSpam ? `, and ${plural(c.trashSpam, "message", "messages")} in Trash and Spam` : "";
  return `${c.label}: ${plural(c.count, "message", "messages")} on the servers${more}`;
}

function Extend(props: { group: number }) {
  const [busy, error, run] = useAction();
  const [picked, setPicked] = useState<number | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const state = st.historyState.value;
  const status = st.download.value;
  const stored = (status?.accounts ?? []).reduce((n, a) => n + (a.local_count || 0), 0);
  const list = extendChoices(st.estimate.value, stored, state?.window_days ?? 30, !!state?.everything);
  const choice = list.find((c) => c.days === picked && !c.reached) ?? null;
  const members = new Set(accounts.value.filter((a) => a.group_id === props.group).map((a) => a.id));
  const progress = Object.entries(st.extendProgress.value).filter(([id]) => members.has(Number(id)));
  // This page's own download, or one that carries on from before a restart.
  const running = st.extending.value || (status?.group_id === props.group && !!status.downloading);

  if (state?.everything) return <p>All mail of this group is on this computer.</p>;
  const start = () => {
    if (!choice) return;
    setResult(null);
    void run(async () => {
      const n = await st.extendHistory(props.group, choice.budget);
      setResult(`Downloaded ${plural(n, "older message", "older messages")}.`);
    });
  };
  return (
    <div class="extend">
      <div class="buttons start">
        <button
          type="button"
          disabled={st.estimating.value || running}
          onClick={() => void run(() => st.loadEstimate(props.group, historyWindows))}
        >
          {st.estimating.value ? "Counting…" : "Count messages on the servers"}
        </button>
      </div>
      {st.estimate.value?.gmail_label_overlap && (
        <p class="hint">Gmail counts a message once per label, so these numbers may be high.</p>
      )}
      <fieldset class="choices" disabled={running}>
        <legend>How far back</legend>
        {list.map((c) => (
          <label key={c.days} class="check">
            <input
              type="radio"
              name="history-window"
              value={String(c.days)}
              checked={picked === c.days}
              disabled={c.reached}
              onChange={() => setPicked(c.days)}
            />
            {choiceText(c)}
            {c.reached && <span class="hint"> (already here)</span>}
          </label>
        ))}
      </fieldset>
      <div class="buttons start">
        <button type="button" class="primary" disabled={!choice || running} onClick={start}>
          Download
        </button>
        {running && (
          <button type="button" onClick={() => void st.cancelHistory(props.group).catch(() => {})}>
            Stop
          </button>
        )}
      </div>
      {running && (
        <div class="extend-progress" role="status" aria-live="polite">
          {progress.length === 0 && <p>Starting…</p>}
          {progress.map(([id, p]) => {
            const fraction = progressFraction(p);
            const email = accounts.value.find((a) => a.id === Number(id))?.email ?? id;
            return (
              <div key={id} class="progress-line">
                <span>{email}</span>
                {fraction === null ? (
                  <progress aria-label={`Download of ${email}`} />
                ) : (
                  <progress aria-label={`Download of ${email}`} max={1} value={fraction} />
                )}
                <span class="hint">{progressText(p)}</span>
              </div>
            );
          })}
        </div>
      )}
      {result && (
        <p role="status" class="hint">
          {result}
        </p>
      )}
      <ErrorLine error={error} />
    </div>
  );
}

function Folders(props: { group: number }) {
  const members = accounts.value.filter((a) => a.group_id === props.group);
  const [account, setAccount] = useState<number>(members[0]?.id ?? 0);
  const [busy, error, run] = useAction();
  const [asking, setAsking] = useState<st.FolderRow | null>(null);
  const shown = members.some((a) => a.id === account) ? account : (members[0]?.id ?? 0);
  useEffect(() => {
    setAsking(null);
    if (shown) void run(() => st.loadFolders(shown));
  }, [shown]);
  if (!members.length) return <p class="hint">No accounts in this group.</p>;
  const rows = st.folders.value[shown] ?? [];
  const exclude = (f: st.FolderRow, deleteLocal: boolean) =>
    void run(() => st.setFolderExcluded(shown, f.id, true, deleteLocal)).then(() => setAsking(null));
  return (
    <div class="folders">
      {members.length > 1 && (
        <label>
          Account
          <select value={String(shown)} onChange={(e) => setAccount(Number(e.currentTarget.value))}>
            <AccountOptions list={members} />
          </select>
        </label>
      )}
      {members.find((a) => a.id === shown)?.cloud_mode && (
        <p class="hint cloud-folders">Your sync server syncs this account: a folder switched off stops syncing there too.</p>
      )}
      <ul class="folder-list" role="list" aria-label="Folders to sync">
        {rows.map((f) => (
          <li key={f.id} data-folder-id={f.id}>
            <label class="check">
              <input
                type="checkbox"
                checked={!f.is_excluded}
                disabled={busy}
                onChange={(e) => {
                  if (e.currentTarget.checked) void run(() => st.setFolderExcluded(shown, f.id, false, false));
                  else if (f.local_email_count > 0) {
                    e.currentTarget.checked = true; // unchanged until the user has chosen
                    setAsking(f);
                  } else exclude(f, false);
                }}
              />
              {f.remote_name}
            </label>
            <span class="hint">
              {plural(f.local_email_count, "message", "messages")} here
              {f.total_messages > 0 ? `, ${f.total_messages.toLocaleString("en-US")} on the server` : ""}
            </span>
            {asking?.id === f.id && (
              <span class="confirm" role="group" aria-label={`Stop syncing ${f.remote_name}`}>
                <span>Stop syncing {f.remote_name}. Keep its {plural(f.local_email_count, "message", "messages")} here?</span>
                <button type="button" disabled={busy} onClick={() => exclude(f, false)}>
                  Keep them
                </button>
                <button type="button" class="danger" disabled={busy} onClick={() => exclude(f, true)}>
                  Delete them here
                </button>
                <button type="button" onClick={() => setAsking(null)}>
                  Cancel
                </button>
              </span>
            )}
          </li>
        ))}
      </ul>
      <ErrorLine error={error} />
    </div>
  );
}
