// Settings › Cross Device Sync once something is set up: what is set up
// (this computer's part, the sync server, the linked devices), each with
// its one action; everything else waits behind "Change…".
import { useEffect, useState } from "preact/hooks";
import { on } from "../events";
import { needsPairAgain, roleLine, showsRunnerState, type SyncStanding } from "../logic/syncsetup";
import {
  crossDeviceStatus,
  loadCrossDeviceStatus,
  reachLine,
  repairHubWithLink,
  setSyncEnabled,
  syncNow,
  trustLine,
} from "../stores/crossdevice";
import { disableCrossDevice, enableCrossDevice } from "../stores/hubmoves";
import { generateConnectInvite, isPhone, listDevices, type ConnectInvite, type SyncDevice } from "../stores/hubsetup";
import { type LocalHubState, localHubLine } from "../stores/localhub";
import { ErrorLine, Panel, useAction } from "./SettingsParts";
import { wordError } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

function when(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString() : "never";
}

function deviceName(d: SyncDevice): string {
  const kind = d.current ? "this device" : isPhone(d) ? "phone" : "desktop";
  return `${d.name || "A device"} (${kind})`;
}

export function PairAgainForm(props: { run: (fn: () => Promise<unknown>) => Promise<boolean> }) {
  const [link, setLink] = useState("");
  return (
    <form
      class="xdevice-repair"
      onSubmit={(e) => {
        e.preventDefault();
        void props.run(async () => (await repairHubWithLink(link), setLink("")));
      }}
    >
      <label>
        Pair again with a link
        <input type="text" spellcheck={false} value={link} onInput={(e) => setLink((e.target as HTMLInputElement).value)} />
      </label>
      <button type="submit" disabled={!link.trim()}>
        Pair again
      </button>
    </form>
  );
}

export function SyncSummary(props: { standing: SyncStanding; hub: LocalHubState | null; adopted?: boolean }) {
  const [busy, error, act] = useAction();
  const [devices, setDevices] = useState<SyncDevice[]>([]);
  const [invite, setInvite] = useState<ConnectInvite | null>(null);
  const st = crossDeviceStatus.value;
  const paired = !!st?.paired;
  const loadDevices = () => void listDevices().then(setDevices, () => setDevices([]));
  useEffect(() => {
    if (!paired) return;
    loadDevices();
    const offs = [on("setup:changed", loadDevices), on("cloud:health", loadDevices)];
    return () => offs.forEach((off) => off());
  }, [paired]);
  useEffect(() => {
    const reload = () => void loadCrossDeviceStatus();
    const offs = [on("cloud:health", reload), on("setup:changed", reload), on("emails:new", reload)];
    return () => offs.forEach((off) => off());
  }, []);
  const run = async (fn: () => Promise<unknown>) => {
    const ok = await act(fn);
    void loadCrossDeviceStatus();
    return ok;
  };
  const trustState = st?.hubE2EState ?? "";
  const trust = trustLine(trustState);
  const hubLine = props.standing === "own" && showsRunnerState(props.hub?.state, st) ? localHubLine(props.hub) : "";
  const pending = st?.pendingHubDeletions ?? 0;
  return (
    <Panel title="Cross-device sync">
      <dl class="xdevice-summary">
        <dt>This computer</dt>
        <dd data-part="role">
          <p class="xdevice-role">{roleLine(props.standing, st?.serverUrl ?? "")}</p>
          {hubLine && <p class={"local-hub-state state-" + (props.hub?.state ?? "unknown")}>{hubLine}</p>}
          {props.adopted && <p class="hint">It was set up by an earlier installation on this computer.</p>}
          <div class="xdevice-actions">
            {st?.enabled ? (
              // A server elsewhere is only paused here: leaving it for this
              // computer's own (which may need sign-ins) waits behind
              // "Change…", where its outcome is shown.
              <button
                type="button"
                disabled={busy}
                onClick={() => void run(() => (props.standing === "remote" ? setSyncEnabled(false) : disableCrossDevice()))}
              >
                Turn off
              </button>
            ) : (
              <button type="button" class="primary" disabled={busy} onClick={() => void run(() => (paired ? setSyncEnabled(true) : enableCrossDevice()))}>
                Turn on
              </button>
            )}
          </div>
        </dd>
        <dt>Sync server</dt>
        <dd data-part="server">
          {st?.serverUrl && <p class="xdevice-server-url">{st.serverUrl}</p>}
          <p class={"xdevice-reach" + (st?.serverReachable === false ? " unreachable" : "")} role="status">
            {st?.enabled && !st.serverReachable ? (
              <ErrorDetails inline error={wordError(reachLine(st), { failed: "", again: "Kestiva tries again by itself." })} />
            ) : (
              reachLine(st)
            )}
          </p>
          {st && st.lastSyncedAt > 0 && <p class="hint">Last synced {when(st.lastSyncedAt)}</p>}
          {trust && <p class={"xdevice-trust state-" + trustState}>{trust}</p>}
          {st?.hubFingerprint && (
            <p class="hint">
              Fingerprint: <code class="xdevice-fingerprint">{st.hubFingerprint}</code>
            </p>
          )}
          {pending > 0 && (
            <p class="xdevice-pending">
              {pending === 1
                ? "A deleted key is still on your sync server; it goes at the next sync."
                : `${pending} deleted keys are still on your sync server; they go at the next sync.`}
            </p>
          )}
          {needsPairAgain(trustState) && <PairAgainForm run={run} />}
          <div class="xdevice-actions">
            <button type="button" disabled={busy || !paired} onClick={() => void run(() => syncNow())}>
              Sync now
            </button>
          </div>
        </dd>
        <dt>Linked devices</dt>
        <dd data-part="devices">
          {devices.length > 0 ? (
            <ul class="xdevice-linked">
              {devices.map((d) => (
                <li key={d.id} data-device={d.id}>
                  {deviceName(d)}
                </li>
              ))}
            </ul>
          ) : (
            <p class="hint">{paired ? "Only this device so far." : "None yet."}</p>
          )}
          <div class="xdevice-actions">
            <button type="button" disabled={busy} onClick={() => void run(async () => setInvite(await generateConnectInvite()))}>
              Invite a device
            </button>
          </div>
          {invite && (
            <div class="xdevice-invite">
              <p>
                Open this link on the other device: <code>{invite.link}</code>
              </p>
              {invite.fingerprint && (
                <p>
                  Compare the server fingerprint there: <code class="xdevice-fingerprint">{invite.fingerprint}</code>
                </p>
              )}
            </div>
          )}
        </dd>
      </dl>
      <ErrorLine error={error} />
    </Panel>
  );
}
