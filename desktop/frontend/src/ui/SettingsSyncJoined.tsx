// Settings › Cross Device Sync, joining: searches going on in the
// background with the move to the sync server they found; and, on a
// computer connected to a sync server, the devices that joined it by an
// address and the requests still holding an address at the relay.
import { useEffect, useState } from "preact/hooks";
import { on } from "../events";
import {
  acceptMoveToFoundHub,
  dismissFoundHub,
  dismissJoinedDevice,
  freeJoinAddress,
  type HeldJoinRequest,
  type JoinAttempt,
  joinedHow,
  type JoinedDevice,
  joinStateLine,
  joinsChanged,
  listActiveJoinAttempts,
  listHeldJoinRequests,
  listJoinedDevices,
  removeJoinedDevice,
} from "../stores/joining";
import { syncStatus } from "../stores/localhub";
import { ErrorLine, Panel, useAction } from "./SettingsParts";
import { type WordedError, wordError } from "../logic/errorwords";

function when(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString() : "";
}

export function BackgroundJoinsPanel() {
  const [list, setList] = useState<JoinAttempt[]>([]);
  const [note, setNote] = useState<string | null>(null);
  const [moveError, setMoveError] = useState<WordedError | null>(null);
  const [busy, error, act] = useAction("Kestiva couldn't finish that.");
  const load = () => void listActiveJoinAttempts().then(setList, () => setList([]));
  const changed = joinsChanged.value;
  useEffect(load, [changed]);
  useEffect(() => {
    const offFound = on("join:found-later", load);
    const offMoved = on("join:moved", (p) => {
      setNote(p.ok ? "This computer moved to your sync server." : null);
      setMoveError(p.ok ? null : wordError(p.error ?? "", "The move to your sync server did not finish."));
      load();
    });
    return () => {
      offFound();
      offMoved();
    };
  }, []);
  const waiting = list.filter((a) => a.mode === "background" || a.mode === "wait");
  if (waiting.length === 0 && !note) return null;
  return (
    <Panel title="Looking for your sync server">
      <ul class="join-background">
        {waiting.map((a) => (
          <li key={a.requestId} data-request={a.requestId}>
            <p>{a.email}</p>
            {a.state === "found" || a.state === "approved" ? (
              <>
                <p class="join-sas" aria-label="Comparison code">
                  {a.sas}
                </p>
                <p class="hint">The same code is in the subject of the notice in the Sent folder of {a.email}.</p>
                {a.moveAccepted ? (
                  <p class="join-state">This computer moves to it as soon as your sync server approves.</p>
                ) : (
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() => act(async () => (await acceptMoveToFoundHub(a.requestId), load()))}
                  >
                    Move this computer to it
                  </button>
                )}
              </>
            ) : (
              <p class="join-state">{joinStateLine(a)}</p>
            )}
            <button type="button" disabled={busy} onClick={() => act(async () => (await dismissFoundHub(a.requestId), load()))}>
              Stop looking
            </button>
          </li>
        ))}
      </ul>
      {note && (
        <p class="hint" role="status">
          {note}
        </p>
      )}
      <ErrorLine error={moveError ?? error} />
    </Panel>
  );
}

export function JoinedDevicesPanel() {
  const [joined, setJoined] = useState<JoinedDevice[]>([]);
  const [held, setHeld] = useState<HeldJoinRequest[]>([]);
  const [busy, error, act] = useAction("Kestiva couldn't finish that.");
  const connected = !!syncStatus.value?.serverUrl;
  const load = () => {
    void listJoinedDevices().then(setJoined, () => setJoined([]));
    void listHeldJoinRequests().then(setHeld, () => setHeld([]));
  };
  useEffect(() => {
    if (!connected) return;
    load();
    return on("join:joined", load);
  }, [connected]);
  if (!connected || (joined.length === 0 && held.length === 0)) return null;
  return (
    <Panel title="Joined by address">
      {joined.length > 0 && (
        <ul class="join-joined">
          {joined.map((d) => (
            <li key={d.requestId} data-request={d.requestId}>
              <span class="join-device-name">{d.deviceName || "A device"}</span> joined as {d.account}{" "}
              {joinedHow(d.how)}
              {d.joinedAt > 0 && <> on {when(d.joinedAt)}</>}
              <button type="button" disabled={busy} onClick={() => act(async () => (await removeJoinedDevice(d.requestId), load()))}>
                Remove the device
              </button>
              <button type="button" disabled={busy} onClick={() => act(async () => (await dismissJoinedDevice(d.requestId), load()))}>
                Dismiss
              </button>
            </li>
          ))}
        </ul>
      )}
      {held.length > 0 && (
        <>
          <p class="hint">
            While a request waits, nothing else can look for your sync server with the same address.
          </p>
          <ul class="join-held">
            {held.map((h) => (
              <li key={h.requestId} data-request={h.requestId}>
                {h.deviceName || "A device"} asked with {h.account}
                {h.holdUntil > 0 && <>, held until {when(h.holdUntil)}</>}
                <button type="button" disabled={busy} onClick={() => act(async () => (await freeJoinAddress(h.requestId), load()))}>
                  Free the address
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      <ErrorLine error={error} />
    </Panel>
  );
}
