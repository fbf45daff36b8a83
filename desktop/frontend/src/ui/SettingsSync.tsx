// Settings › Cross Device Sync: the first question while nothing is set up;
// then what is set up, with the rest behind "Change…"; and the card that
// follows a running change of sync server step by step.
import { useEffect, useState } from "preact/hooks";
import { on } from "../events";
import {
  followHubProgress,
  hubProgress,
  loadLocalHub,
  loadSyncStatus,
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
import { progressSyncLine, syncStanding } from "../logic/syncsetup";
import { SyncSummary } from "./SettingsSyncSummary";
import { SyncSetupFlow } from "./SettingsSyncSetup";
import { type WordedError, wordError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

// The record stays as it ended until the next change begins; one that
// ended well is not shown while nothing is set up (sync was turned off
// since), where it would contradict the section.
export function HubProgressCard(props: { unset?: boolean }) {
  useEffect(() => followHubProgress(), []);
  const p = hubProgress.value;
  if (!p || (props.unset && !p.active && p.ok)) return null;
  const headline = p.active ? "Changing your sync server…" : p.ok ? "Your sync server is set up." : "The change stopped.";
  const line = progressSyncLine(p, crossDeviceStatus.value, (ms) => new Date(ms).toLocaleTimeString());
  return (
    <div class={"hub-progress" + (p.active ? " active" : p.ok ? " ok" : " failed")} role="status" aria-live="polite">
      <p class="hub-progress-headline">{headline}</p>
      {line && <p class="hub-progress-step">{line}</p>}
      {p.active && (p.total ?? 0) > 0 && <progress max={p.total} value={p.index} />}
      {!p.active && !p.ok && p.error && <ErrorDetails error={wordError(p.error, "")} />}
    </div>
  );
}

export function SyncSettings() {
  const [hub, setHub] = useState<LocalHubState | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  // Whether the status was asked for once: one that could not be read
  // leaves the full section, whose cards say what they can.
  const [asked, setAsked] = useState(false);
  const [changing, setChanging] = useState(false);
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
        .catch((e) => alive && setError(worded(e, "Kestiva couldn't read how this computer syncs.")));
    };
    // Where this computer stands decides what the section shows.
    const standing = () => void loadCrossDeviceStatus().then(() => alive && setAsked(true));
    load();
    standing();
    // The runner's state and the sync's own (whose cycles send no event)
    // change while the section is open: look again.
    const timer = window.setInterval(() => (load(), standing()), 2000);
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
  const standing = syncStanding({
    status: crossDeviceStatus.value,
    hubPlan: st?.hubPlan,
    hubChoice: st?.hubChoice,
    localHub: hub?.state,
  });
  // Nothing set up: the first question and the steps of its answer only
  // (a hub this computer runs by itself syncs nothing, so it is not
  // mentioned); a search by address that went on in the background stays
  // in view.
  if (standing === "none" || (standing === "loading" && !asked)) {
    return (
      <div class="settings-sync">
        <HubProgressCard unset={standing === "none"} />
        {standing === "none" && <SyncSetupFlow />}
        <BackgroundJoinsPanel />
        {error && <ErrorDetails error={error} />}
      </div>
    );
  }
  return (
    <div class="settings-sync">
      <HubProgressCard />
      <SyncSummary standing={standing} hub={hub} adopted={!!st?.localHubAdopted} />
      <BackgroundJoinsPanel />
      <button
        type="button"
        class="xdevice-change"
        aria-expanded={changing}
        aria-controls="xdevice-change"
        onClick={() => setChanging(!changing)}
      >
        Change…
      </button>
      {changing && (
        <div id="xdevice-change" class="xdevice-change-panels">
          <CrossDeviceCard />
          <ServerPanel />
          <ConnectPanel />
          <DevicesPanel />
          <JoinedDevicesPanel />
          <SyncServersPanel />
          <AlertsPanel />
        </div>
      )}
      {error && <ErrorDetails error={error} />}
    </div>
  );
}
