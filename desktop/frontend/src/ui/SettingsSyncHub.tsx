// Settings › Cross Device Sync: connecting to a sync server with a link and
// inviting another device, the devices linked to this sync user (rename,
// unlink another one), and the alerts the sync server sends by Telegram
// with its recent warnings.
import { useEffect, useState } from "preact/hooks";
import { on } from "../events";
import { crossDeviceStatus, loadCrossDeviceStatus } from "../stores/crossdevice";
import { enableCrossDeviceRemote, switchHubWithLink } from "../stores/hubmoves";
import {
  clearTelegramConfig,
  getTelegramConfig,
  isPhone,
  latestEvents,
  listDevices,
  recentSyncEvents,
  renameDevice,
  revokeDevice,
  setTelegramConfig,
  stopSharing,
  testCurrentServer,
  testTelegram,
  type SyncDevice,
  type SyncServerEvent,
} from "../stores/hubsetup";
import { Panel } from "./SettingsParts";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

function when(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString() : "never";
}

function DeviceRow(props: { device: SyncDevice; busy: boolean; run: (fn: () => Promise<unknown>) => void }) {
  const d = props.device;
  const [name, setName] = useState(d.name);
  useEffect(() => setName(d.name), [d.name]);
  return (
    <li class={"xdevice-device" + (d.current ? " current" : "")} data-device={d.id}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          props.run(() => renameDevice(d.id, name));
        }}
      >
        <input
          type="text"
          aria-label="Device name"
          value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
        />
        <button type="submit" disabled={props.busy || name.trim() === d.name}>
          Rename
        </button>
      </form>
      <span class="xdevice-device-kind">{d.current ? "This device" : isPhone(d) ? "Phone" : "Desktop"}</span>
      <span class="xdevice-device-seen">Last seen {when(d.lastSeen)}</span>
      {!d.current && (
        <button type="button" disabled={props.busy} onClick={() => props.run(() => revokeDevice(d.id))}>
          Unlink
        </button>
      )}
    </li>
  );
}

export function DevicesPanel() {
  const [devices, setDevices] = useState<SyncDevice[]>([]);
  const [error, setError] = useState<WordedError | null>(null);
  const [busy, setBusy] = useState(false);
  const paired = !!crossDeviceStatus.value?.paired;
  const load = () =>
    listDevices()
      .then((list) => {
        setDevices(list);
        setError(null);
      })
      .catch((e) => setError(worded(e, "Kestiva couldn't read the devices.")));
  useEffect(() => {
    if (!paired) return;
    void load();
    const offs = [on("setup:changed", () => void load()), on("cloud:health", () => void load())];
    return () => offs.forEach((off) => off());
  }, [paired]);
  if (!paired) return null;
  const run = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
      await load();
    } catch (e) {
      setError(worded(e, "Kestiva couldn't change the devices."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel title="Devices">
      <ul class="xdevice-devices">
        {devices.map((d) => (
          <DeviceRow key={d.id} device={d} busy={busy} run={(fn) => void run(fn)} />
        ))}
      </ul>
      {crossDeviceStatus.value?.deviceSyncMode === "local_server" && devices.some((d) => !d.current) && (
        <button type="button" disabled={busy} onClick={() => void run(() => stopSharing())}>
          Unlink all other devices
        </button>
      )}
      {error && <ErrorDetails error={error} />}
    </Panel>
  );
}

export function AlertsPanel() {
  const [chatId, setChatId] = useState("");
  const [token, setToken] = useState("");
  const [enabled, setEnabled] = useState(false);
  const [severity, setSeverity] = useState("warn");
  const [hasToken, setHasToken] = useState(false);
  const [events, setEvents] = useState<SyncServerEvent[]>([]);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  const [busy, setBusy] = useState(false);
  const paired = !!crossDeviceStatus.value?.paired && !!crossDeviceStatus.value?.enabled;
  const load = async () => {
    const c = await getTelegramConfig();
    setChatId(c.chatId);
    setEnabled(c.enabled);
    setSeverity(c.minSeverity || "warn");
    setHasToken(c.hasToken);
    setEvents(latestEvents(await recentSyncEvents(0, "warn")));
  };
  useEffect(() => {
    if (!paired) return;
    load().catch((e) => setError(worded(e, "Kestiva couldn't read the alert settings.")));
  }, [paired]);
  if (!paired) return null;
  const run = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await fn();
    } catch (e) {
      setError(worded(e, "Kestiva couldn't change the alerts."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel title="Alerts">
      <form
        class="xdevice-telegram"
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            await setTelegramConfig(chatId, token, enabled, severity);
            setToken("");
            await load();
            setNote("Saved.");
          });
        }}
      >
        <label class="xdevice-telegram-switch">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)} />
          Send alerts to Telegram
        </label>
        <label>
          Chat ID
          <input type="text" value={chatId} onInput={(e) => setChatId((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Bot token
          <input
            type="password"
            autocomplete="off"
            placeholder={hasToken ? "saved on your sync server" : ""}
            value={token}
            onInput={(e) => setToken((e.target as HTMLInputElement).value)}
          />
        </label>
        <label>
          Send
          <select value={severity} onChange={(e) => setSeverity((e.target as HTMLSelectElement).value)}>
            <option value="warn">warnings and errors</option>
            <option value="error">errors only</option>
          </select>
        </label>
        <button type="submit" disabled={busy}>
          Save
        </button>
        <button
          type="button"
          disabled={busy || !hasToken}
          onClick={() =>
            run(async () => {
              const r = await testTelegram();
              setNote(r.ok ? "The test alert was sent." : "Telegram refused the test: " + (r.error || "unknown error"));
            })
          }
        >
          Send a test
        </button>
        <button type="button" disabled={busy || !hasToken} onClick={() => run(async () => (await clearTelegramConfig(), await load()))}>
          Remove
        </button>
      </form>
      {note && (
        <p class="hint" role="status">
          {note}
        </p>
      )}
      <h4>Recent warnings</h4>
      {events.length === 0 ? (
        <p class="hint">Nothing to report.</p>
      ) : (
        <ul class="xdevice-events">
          {events.map((ev) => (
            <li key={ev.id} class={"severity-" + ev.severity}>
              <span class="when">{when(ev.ts)}</span> {ev.account && <span class="account">{ev.account}</span>}{" "}
              <span class="message">{ev.message}</span>
            </li>
          ))}
        </ul>
      )}
      {error && <ErrorDetails error={error} />}
    </Panel>
  );
}

// Connect this computer to a sync server with the link it printed, or check
// the current server.
export function ConnectPanel() {
  const [link, setLink] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  const [busy, setBusy] = useState(false);
  const st = crossDeviceStatus.value;
  const run = async (fn: () => Promise<unknown>, failed: string) => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await fn();
    } catch (e) {
      setError(worded(e, failed));
    } finally {
      setBusy(false);
      void loadCrossDeviceStatus();
    }
  };
  return (
    <Panel title="Connect">
      <form
        class="xdevice-connect"
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            // On a sync server already: a move that keeps everything where it
            // was when it fails; otherwise every account goes to the new one.
            const onHub = !!st?.enabled && !!st?.paired;
            await (onHub ? switchHubWithLink(link) : enableCrossDeviceRemote(link));
            setLink("");
            setNote("Connected.");
          }, "Kestiva couldn't connect to that sync server.");
        }}
      >
        <label>
          Connection link
          <input type="text" value={link} onInput={(e) => setLink((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" disabled={busy || !link.trim()}>
          Connect
        </button>
      </form>
      <div class="xdevice-actions">
        <button type="button" disabled={busy || !st?.serverUrl} onClick={() => run(async () => (await testCurrentServer(), setNote("Your sync server answers.")), "Kestiva couldn't test the connection.")}>
          Test the connection
        </button>
      </div>
      {note && (
        <p class="hint" role="status">
          {note}
        </p>
      )}
      {error && <ErrorDetails error={error} />}
    </Panel>
  );
}
