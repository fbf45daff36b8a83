// Settings › Cross Device Sync: whether this computer is the sync server,
// with the local hub's state and last error, and the card that follows a
// running change of sync server step by step.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../api";
import { on } from "../events";
import {
  followHubProgress,
  hubProgress,
  loadLocalHub,
  loadSyncStatus,
  localHubLine,
  type LocalHubState,
  syncStatus,
} from "../stores/localhub";
import { Panel } from "./SettingsParts";
import { CrossDeviceCard } from "./SettingsSyncDevice";
import { AlertsPanel, ConnectPanel, DevicesPanel } from "./SettingsSyncHub";
import { ServerPanel } from "./SettingsSyncServer";
import { SyncServersPanel } from "./SettingsSyncServers";
import { BackgroundJoinsPanel, JoinedDevicesPanel } from "./SettingsSyncJoined";
import { crossDeviceStatus, loadCrossDeviceStatus } from "../stores/crossdevice";
import { syncStanding } from "../logic/syncsetup";
import { SyncSetupFlow } from "./SettingsSyncSetup";

export function HubProgressCard() {
  useEffect(() => followHubProgress(), []);
  const p = hubProgress.value;
  if (!p) return null;
  const headline = p.active ? "Changing your sync server…" : p.ok ? "Your sync server is set up." : "The change stopped.";
  return (
    <div class={"hub-progress" + (p.active ? " active" : p.ok ? " ok" : " failed")} role="status" aria-live="polite">
      <p class="hub-progress-headline">{headline}</p>
      {p.label && <p class="hub-progress-step">{p.label}</p>}
      {p.active && (p.total ?? 0) > 0 && <progress max={p.total} value={p.index} />}
      {!p.active && !p.ok && p.error && (
        <p class="error" role="alert">
          {p.error}
        </p>
      )}
    </div>
  );
}

export function SyncSettings() {
  const [hub, setHub] = useState<LocalHubState | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Whether the status was asked for once: one that could not be read
  // leaves the full section, whose cards say what they can.
  const [asked, setAsked] = useState(false);
  useEffect(() => {
    let alive = true;
    const load = () => {
      void loadSyncStatus();
      loadLocalHub()
        .then((h) => {
          if (!alive) return;
          setHub(h);
          setError(null);
        })
        .catch((e) => alive && setError(errorText(e)));
    };
    // Where this computer stands decides what the section shows.
    const standing = () => void loadCrossDeviceStatus().then(() => alive && setAsked(true));
    load();
    standing();
    // The runner's state changes without an event of its own: look again
    // while the section is open.
    const timer = window.setInterval(load, 2000);
    const offs = [
      on("setup:changed", load),
      on("hub:progress", load),
      on("setup:changed", standing),
      on("hub:progress", standing),
    ];
    return () => {
      alive = false;
      window.clearInterval(timer);
      offs.forEach((off) => off());
    };
  }, []);
  const st = syncStatus.value;
  const hostsHub = st?.hubPlan === "local" || (!!hub && hub.state !== "stopped" && hub.state !== "unavailable");
  const standing = syncStanding({
    status: crossDeviceStatus.value,
    hubPlan: st?.hubPlan,
    hubChoice: st?.hubChoice,
    localHub: hub?.state,
  });
  // Nothing set up: the first question and the steps of its answer only;
  // a search by address that went on in the background stays in view.
  if (standing === "none" || (standing === "loading" && !asked)) {
    return (
      <div class="settings-sync">
        <HubProgressCard />
        {standing === "none" && <SyncSetupFlow />}
        <BackgroundJoinsPanel />
        {standing === "none" && hostsHub && (
          <Panel title="Sync server">
            <p class="local-hub-title">This computer is your sync server</p>
            <p class={"local-hub-state state-" + (hub?.state ?? "unknown")}>{localHubLine(hub)}</p>
          </Panel>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
      </div>
    );
  }
  return (
    <div class="settings-sync">
      <HubProgressCard />
      <CrossDeviceCard />
      <ServerPanel />
      <ConnectPanel />
      <BackgroundJoinsPanel />
      <DevicesPanel />
      <JoinedDevicesPanel />
      <SyncServersPanel />
      <AlertsPanel />
      <Panel title="Sync server">
        {hostsHub ? (
          <>
            <p class="local-hub-title">This computer is your sync server</p>
            <p class={"local-hub-state state-" + (hub?.state ?? "unknown")}>{localHubLine(hub)}</p>
            {st?.localHubAdopted && <p class="hint">It was set up by an earlier installation on this computer.</p>}
          </>
        ) : st?.deviceSyncMode === "remote_hub" ? (
          <p class="local-hub-title">This computer uses a sync server elsewhere: {st.serverUrl}</p>
        ) : (
          <p class="local-hub-title">This computer syncs through the sync server at {crossDeviceStatus.value?.serverUrl}</p>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
      </Panel>
    </div>
  );
}
