// Settings › Cross Device Sync, behind "Change…": leaving a sync server
// elsewhere for this computer's own (or making it the sync server), and
// going back to the one it used before.
import { useEffect, useState } from "preact/hooks";
import { on } from "../events";
import { crossDeviceStatus, loadCrossDeviceStatus } from "../stores/crossdevice";
import {
  type AccountRef,
  enableCrossDevice,
  forgetPreviousHub,
  type PreviousHub,
  previousHub,
  reconnectPreviousHub,
  stopUsingHub,
} from "../stores/hubmoves";
import { ErrorLine, Panel, useAction } from "./SettingsParts";

export function ServerPanel() {
  const [prev, setPrev] = useState<PreviousHub | null>(null);
  const [waiting, setWaiting] = useState<AccountRef[]>([]);
  const [busy, error, act] = useAction();
  const load = () => previousHub().then(setPrev, () => setPrev(null));
  useEffect(() => {
    void load();
    return on("setup:changed", () => void load());
  }, []);
  const st = crossDeviceStatus.value;
  const remote = st?.deviceSyncMode === "remote_hub";
  const ownOn = !remote && !!st?.enabled && !!st?.paired;
  const run = async (fn: () => Promise<unknown>) => {
    await act(fn);
    void loadCrossDeviceStatus();
    void load();
  };
  if (!remote && ownOn && !prev?.known && waiting.length === 0 && !error) return null;
  return (
    <Panel title="Where this computer syncs">
      {remote ? (
        <button type="button" disabled={busy} onClick={() => run(async () => setWaiting(await stopUsingHub()))}>
          Stop using it and be my own sync server
        </button>
      ) : (
        !ownOn && (
          <button type="button" disabled={busy} onClick={() => run(enableCrossDevice)}>
            Make this computer the sync server
          </button>
        )
      )}
      {prev?.known && (
        <div class="xdevice-previous">
          <p>
            You used the sync server at {prev.host} before.
            {prev.fingerprint && (
              <>
                {" "}
                Its fingerprint: <code class="xdevice-fingerprint">{prev.fingerprint}</code>
              </>
            )}
          </p>
          {prev.oneClick ? (
            <button type="button" disabled={busy} onClick={() => run(reconnectPreviousHub)}>
              Go back to {prev.host}
            </button>
          ) : (
            <p class="hint">To go back, paste a new connection link from it below.</p>
          )}
          <button type="button" disabled={busy} onClick={() => run(forgetPreviousHub)}>
            Forget it
          </button>
        </div>
      )}
      {waiting.length > 0 && (
        <div class="xdevice-waiting" role="status">
          <p>These accounts wait until you sign in to them again on this computer:</p>
          <ul>
            {waiting.map((a) => (
              <li key={a.id}>{a.email}</li>
            ))}
          </ul>
        </div>
      )}
      <ErrorLine error={error} />
    </Panel>
  );
}
