// Settings › Cross Device Sync: the status card (paired, key, last synced,
// reachability, the hub's fingerprint and trust), the switch and the server
// address, and the device's actions: pair another desktop, sync now, unlink
// this device, pair again with a link.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../api";
import { on } from "../events";
import {
  crossDeviceStatus,
  generatePairingCode,
  loadCrossDeviceStatus,
  reachLine,
  repairHubWithLink,
  setServerURL,
  setSyncEnabled,
  syncNow,
  trustLine,
  unlinkLastDevice,
  unlinkPreflight,
  unlinkWarning,
  type UnlinkInfo,
} from "../stores/crossdevice";
import { Panel } from "./SettingsParts";

function when(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString() : "never";
}

export function CrossDeviceCard() {
  const [error, setError] = useState<string | null>(null);
  const [code, setCode] = useState<string | null>(null);
  const [url, setUrl] = useState("");
  const [link, setLink] = useState("");
  const [unlink, setUnlink] = useState<UnlinkInfo | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void loadCrossDeviceStatus().then((st) => st && setUrl(st.serverUrl));
    const reload = () => void loadCrossDeviceStatus();
    const offs = [on("cloud:health", reload), on("setup:changed", reload), on("emails:new", reload)];
    return () => offs.forEach((off) => off());
  }, []);
  const st = crossDeviceStatus.value;
  const run = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      void loadCrossDeviceStatus();
    }
  };
  const line = reachLine(st);
  const trust = trustLine(st?.hubE2EState ?? "");
  return (
    <Panel title="This device">
      <div class="xdevice-status" role="status">
        <p class={"xdevice-reach" + (st?.serverReachable === false ? " unreachable" : "")}>{line}</p>
        {st && (
          <dl class="xdevice-facts">
            <dt>Paired</dt>
            <dd>{st.paired ? "yes" : "no"}</dd>
            <dt>Sync key</dt>
            <dd>{st.hasKey ? "on this device" : "not yet"}</dd>
            <dt>Last synced</dt>
            <dd>{when(st.lastSyncedAt)}</dd>
            {st.hubFingerprint && (
              <>
                <dt>Server fingerprint</dt>
                <dd class="xdevice-fingerprint">{st.hubFingerprint}</dd>
              </>
            )}
          </dl>
        )}
        {trust && <p class={"xdevice-trust state-" + st?.hubE2EState}>{trust}</p>}
        {(st?.pendingHubDeletions ?? 0) > 0 && (
          <p class="xdevice-pending">
            {st?.pendingHubDeletions === 1
              ? "A deleted key is still on your sync server; it goes at the next sync."
              : `${st?.pendingHubDeletions} deleted keys are still on your sync server; they go at the next sync.`}
          </p>
        )}
      </div>
      <label class="xdevice-switch">
        <input
          type="checkbox"
          checked={!!st?.enabled}
          disabled={busy}
          onChange={(e) => run(() => setSyncEnabled((e.target as HTMLInputElement).checked))}
        />
        Sync settings and mail state with my other devices
      </label>
      <form
        class="xdevice-server"
        onSubmit={(e) => {
          e.preventDefault();
          void run(() => setServerURL(url));
        }}
      >
        <label>
          Sync server address
          <input type="url" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" disabled={busy}>
          Save
        </button>
      </form>
      <div class="xdevice-actions">
        <button type="button" disabled={busy} onClick={() => run(async () => setCode(await generatePairingCode()))}>
          Pair another desktop
        </button>
        <button type="button" disabled={busy || !st?.paired} onClick={() => run(() => syncNow())}>
          Sync now
        </button>
        <button type="button" disabled={busy || !st?.paired} onClick={() => run(async () => setUnlink(await unlinkPreflight()))}>
          Unlink this device
        </button>
      </div>
      {code && (
        <p class="xdevice-code">
          Enter this code on the other desktop: <code>{code}</code>
        </p>
      )}
      {unlink && (
        <div class="xdevice-unlink" role="alertdialog" aria-label="Unlink this device">
          <p>{unlinkWarning(unlink)}</p>
          <button type="button" disabled={busy} onClick={() => run(async () => (await unlinkLastDevice(), setUnlink(null)))}>
            Unlink
          </button>
          <button type="button" onClick={() => setUnlink(null)}>
            Cancel
          </button>
        </div>
      )}
      <form
        class="xdevice-repair"
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => (await repairHubWithLink(link), setLink("")));
        }}
      >
        <label>
          Pair again with a link
          <input type="text" value={link} onInput={(e) => setLink((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" disabled={busy || !link.trim()}>
          Pair again
        </button>
      </form>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </Panel>
  );
}
