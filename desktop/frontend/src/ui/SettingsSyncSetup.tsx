// Settings › Cross Device Sync on a computer with nothing set up: one
// question first (this computer, a server the user runs, or another device
// of theirs), then only the steps of the answer.
import { useState } from "preact/hooks";
import { type SetupChoice, setupChoices } from "../logic/syncsetup";
import { loadCrossDeviceStatus } from "../stores/crossdevice";
import { enableCrossDevice, enableCrossDeviceRemote } from "../stores/hubmoves";
import { loadSyncStatus } from "../stores/localhub";
import { JoinByAddress } from "./JoinByAddress";
import { ErrorLine, Panel, useAction } from "./SettingsParts";
import { SyncEntryFacts } from "./SyncEntryFacts";

function reload() {
  void loadCrossDeviceStatus();
  void loadSyncStatus();
}

function StartHere() {
  const [busy, error, act] = useAction();
  return (
    <div class="xdevice-step" data-step="here">
      <p>Your phone and your other computers sync through this computer while it is on.</p>
      <button type="button" class="primary" disabled={busy} onClick={() => void act(enableCrossDevice).then(reload)}>
        Make this computer the sync server
      </button>
      <ErrorLine error={error} />
    </div>
  );
}

function ConnectWithLink(props: { label: string; hint: string }) {
  const [link, setLink] = useState("");
  const [busy, error, act] = useAction();
  return (
    <form
      class="xdevice-connect"
      onSubmit={(e) => {
        e.preventDefault();
        void act(async () => {
          await enableCrossDeviceRemote(link);
          setLink("");
        }).then(reload);
      }}
    >
      <p class="hint">{props.hint}</p>
      <label>
        {props.label}
        <input type="text" spellcheck={false} value={link} onInput={(e) => setLink((e.target as HTMLInputElement).value)} />
      </label>
      <button type="submit" class="primary" disabled={busy || !link.trim()}>
        Connect
      </button>
      <ErrorLine error={error} />
    </form>
  );
}

export function SyncSetupFlow() {
  const [choice, setChoice] = useState<SetupChoice | null>(null);
  return (
    <Panel title="Set up cross-device sync">
      <p class="xdevice-standing" role="status">
        Cross-device sync is not set up on this computer.
      </p>
      <SyncEntryFacts />
      <fieldset class="xdevice-choices">
        <legend>Which device keeps your devices in sync?</legend>
        {setupChoices.map((c) => (
          <button
            type="button"
            key={c.id}
            data-choice={c.id}
            aria-pressed={choice === c.id}
            onClick={() => setChoice(c.id)}
          >
            <strong>{c.label}</strong>
            <span>{c.hint}</span>
          </button>
        ))}
      </fieldset>
      {choice === "here" && <StartHere />}
      {choice === "server" && (
        <div class="xdevice-step" data-step="server">
          <ConnectWithLink
            label="Connection link from your sync server"
            hint="On the server, run kestiva-sync connect-link and paste the link it prints."
          />
        </div>
      )}
      {choice === "join" && (
        <div class="xdevice-step" data-step="join">
          <ConnectWithLink
            label="Link from your other device"
            hint="On the other device, open Settings › Cross Device Sync, choose Invite a device and paste its link here."
          />
          <p class="xdevice-or">Or find your sync server by one of your addresses:</p>
          <JoinByAddress onConnected={reload} />
        </div>
      )}
    </Panel>
  );
}
