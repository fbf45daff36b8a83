// Settings › Cross Device Sync, behind "Change…": this device's server
// address and its actions: pair another desktop, unlink this device, pair
// again with a link.
import { useEffect, useState } from "preact/hooks";
import { on } from "../events";
import {
  crossDeviceStatus,
  generatePairingCode,
  loadCrossDeviceStatus,
  setServerURL,
  unlinkAndTell,
  unlinkPreflight,
  unlinkWarning,
  type UnlinkInfo,
} from "../stores/crossdevice";
import { Panel } from "./SettingsParts";
import { PairAgainForm } from "./SettingsSyncSummary";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

export function CrossDeviceCard() {
  const [error, setError] = useState<WordedError | null>(null);
  const [code, setCode] = useState<string | null>(null);
  const [url, setUrl] = useState("");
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
      setError(worded(e, "Kestiva couldn't make that change to this computer's sync."));
    } finally {
      setBusy(false);
      void loadCrossDeviceStatus();
    }
  };
  return (
    <Panel title="This device">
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
          <button type="button" disabled={busy} onClick={() => run(async () => (await unlinkAndTell(), setUnlink(null)))}>
            Unlink
          </button>
          <button type="button" onClick={() => setUnlink(null)}>
            Cancel
          </button>
        </div>
      )}
      <PairAgainForm run={async (fn) => (await run(fn), true)} />
      {error && <ErrorDetails error={error} />}
    </Panel>
  );
}
