// Connectors in the settings: the MCP servers the assistant may use in this
// group, with their tools and what each may do; the catalogue of public
// servers (connected by signing in in the browser), servers added by
// address, and local servers started as a command on this computer.
import { useEffect, useState } from "preact/hooks";
import {
  badges,
  type CatalogEntry,
  commandLine,
  type ConnectorInfo,
  lastToolText,
  needsClientID,
  parseArgs,
  parseEnv,
  toggleAllowed,
} from "../logic/connectors";
import { groups } from "../stores/accounts";
import * as cn from "../stores/connectors";
import * as st from "../stores/settings";
import { ErrorLine, GroupPicker, Panel, useAction } from "./SettingsParts";
import { type WordedError, worded } from "../logic/errorwords";

export function ConnectorsSettings() {
  const group = st.settingsGroup.value;
  const [loadError, setLoadError] = useState<WordedError | null>(null);
  useEffect(() => {
    if (group === null) return;
    setLoadError(null);
    Promise.all([cn.loadConnectors(group), cn.loadCatalogue()]).catch((e) => setLoadError(worded(e, "Kestiva couldn't read the connectors.")));
  }, [group]);
  if (group === null) return <p class="hint">Add an account first.</p>;
  return (
    <div class="settings-connectors">
      <GroupPicker />
      <ErrorLine error={loadError} />
      <Panel title="Connected servers">
        <ConnectorList group={group} />
      </Panel>
      <Panel title="Catalogue">
        <Catalogue group={group} />
      </Panel>
      <Panel title="Add a server by address">
        <AddByAddress group={group} />
      </Panel>
      <Panel title="Add local server">
        <AddLocal group={group} />
      </Panel>
    </div>
  );
}

function ConnectorList(props: { group: number }) {
  const list = cn.connectors.value;
  if (list.length === 0) return <p class="hint">No servers in this group yet.</p>;
  return (
    <ul class="connector-list" role="list">
      {list.map((c) => (
        <Connector key={c.name} group={props.group} c={c} />
      ))}
    </ul>
  );
}

function Connector(props: { group: number; c: ConnectorInfo }) {
  const { group, c } = props;
  const [busy, error, run] = useAction();
  const [open, setOpen] = useState(false);
  const toolList = cn.tools.value[c.name];
  const showTools = () => {
    const next = !open;
    setOpen(next);
    if (next) void run(() => cn.loadTools(group, c.name));
  };
  const inGroup = (id: number) => c.groupIds.includes(id);
  const flipGroup = (id: number, on: boolean) => {
    const next = on ? [...c.groupIds, id] : c.groupIds.filter((g) => g !== id);
    void run(() => cn.setGroups(group, c.name, next));
  };
  return (
    <li class="connector" data-connector={c.name}>
      <div class="connector-head">
        <strong>{c.name}</strong>
        {badges(c).map((b) => (
          <span key={b} class={"badge badge-" + b.replace(/ /g, "-")}>
            {b}
          </span>
        ))}
      </div>
      <p class="hint connector-where">{c.local ? commandLine(c.command, c.args) : c.endpoint}</p>
      {c.needsApproval && (
        <div class="connector-approval" role="group" aria-label={"Approve " + c.name}>
          <p>
            This local server came from another of your devices. It runs only after you approve its command on this
            computer:
          </p>
          <pre class="command-line">{commandLine(c.command, c.args)}</pre>
          <button type="button" disabled={busy} onClick={() => run(() => cn.approve(group, c.name))}>
            Approve and allow it to run
          </button>
        </div>
      )}
      {groups.value.length > 1 && (
        <fieldset class="connector-groups">
          <legend>Groups</legend>
          {groups.value.map((g) => (
            <label key={g.id}>
              <input
                type="checkbox"
                checked={inGroup(g.id)}
                disabled={busy}
                onChange={(e) => flipGroup(g.id, e.currentTarget.checked)}
              />
              {g.name}
            </label>
          ))}
        </fieldset>
      )}
      <div class="connector-actions">
        <button type="button" aria-expanded={open} disabled={busy || c.needsApproval} onClick={showTools}>
          {open ? "Hide tools" : "Tools"}
        </button>
        <button type="button" class="danger" disabled={busy} onClick={() => run(() => cn.disconnect(group, c.name))}>
          Disconnect
        </button>
      </div>
      <ErrorLine error={error} />
      {open && toolList && <ToolList group={group} name={c.name} />}
      {open && !toolList && !error && <p class="hint">Asking the server for its tools…</p>}
    </li>
  );
}

function ToolList(props: { group: number; name: string }) {
  const [busy, error, run] = useAction();
  const list = cn.tools.value[props.name] ?? [];
  if (list.length === 0) return <p class="hint">This server offers no tools.</p>;
  return (
    <>
      <ul class="tool-list" role="list" aria-label={"Tools of " + props.name}>
        {list.map((t) => (
          <li key={t.name} class="tool" data-tool={t.name}>
            <label>
              <input
                type="checkbox"
                role="switch"
                checked={t.allowed}
                disabled={busy}
                aria-label={"Allow " + t.name}
                onChange={(e) => {
                  const next = toggleAllowed(list, t.name, e.currentTarget.checked);
                  if (next === null) {
                    e.currentTarget.checked = true;
                    void run(() => Promise.reject(new Error(lastToolText)));
                    return;
                  }
                  void run(() => cn.setAllowed(props.group, props.name, next));
                }}
              />
              <span class="tool-name">{t.name}</span>
            </label>
            {t.writes && (
              <span class="badge badge-writes" title="This tool can change data; the assistant uses it only when allowed.">
                writes
              </span>
            )}
            {t.description && <p class="hint tool-description">{t.description}</p>}
          </li>
        ))}
      </ul>
      <ErrorLine error={error} />
    </>
  );
}

function Catalogue(props: { group: number }) {
  const list = cn.catalogue.value;
  if (list.length === 0) return <p class="hint">Reading…</p>;
  return (
    <ul class="catalogue" role="list">
      {list.map((e) => (
        <CatalogueEntry key={e.name} group={props.group} e={e} />
      ))}
    </ul>
  );
}

function CatalogueEntry(props: { group: number; e: CatalogEntry }) {
  const { group, e } = props;
  const connected = cn.connectors.value.some((c) => c.name === e.name);
  return (
    <li class="catalogue-entry" data-entry={e.name}>
      <div>
        <strong>{e.name}</strong> <span class="badge">{e.category}</span>
        {connected && <span class="badge badge-connected">connected</span>}
      </div>
      <p class="hint">{e.description}</p>
      <OAuthConnect group={group} name={e.name} endpoint={e.endpoint} label={connected ? "Connect again" : "Connect"} />
    </li>
  );
}

// Connect signs in in the browser; the back end waits for it up to three
// minutes. A server that offers no registration needs a client id the user
// registered with it.
function OAuthConnect(props: { group: number; name: string; endpoint: string; label: string }) {
  const [busy, error, run, clear] = useAction();
  const [clientId, setClientId] = useState("");
  const [clientSecret, setClientSecret] = useState("");
  const askClient = needsClientID(error?.raw ?? null);
  const go = () => run(() => cn.connect([props.group], props.name, props.endpoint, clientId, clientSecret));
  return (
    <div class="oauth-connect">
      <button type="button" disabled={busy || !props.endpoint.trim() || !props.name.trim()} onClick={go}>
        {props.label}
      </button>
      {busy && (
        <p class="hint" role="status">
          Waiting for you to sign in in the browser (up to 3 minutes)…
        </p>
      )}
      <ErrorLine error={error} />
      {askClient && (
        <form
          class="client-form"
          onSubmit={(ev) => {
            ev.preventDefault();
            clear();
            void go();
          }}
        >
          <label>
            Client ID
            <input value={clientId} onInput={(e) => setClientId(e.currentTarget.value)} required />
          </label>
          <label>
            Client secret (if the app has one)
            <input type="password" value={clientSecret} onInput={(e) => setClientSecret(e.currentTarget.value)} />
          </label>
          <button type="submit" disabled={busy || !clientId.trim()}>
            Connect with this client
          </button>
        </form>
      )}
    </div>
  );
}

function AddByAddress(props: { group: number }) {
  const [busy, error, run] = useAction();
  const [name, setName] = useState("");
  const [endpoint, setEndpoint] = useState("");
  const [apiKey, setApiKey] = useState("");
  return (
    <div class="add-address">
      <label>
        Name
        <input value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label>
        Address (https://…)
        <input type="url" value={endpoint} onInput={(e) => setEndpoint(e.currentTarget.value)} />
      </label>
      <OAuthConnect group={props.group} name={name} endpoint={endpoint} label="Connect with sign-in" />
      <label>
        API key (for servers without sign-in; leave empty for none)
        <input type="password" value={apiKey} onInput={(e) => setApiKey(e.currentTarget.value)} />
      </label>
      <button
        type="button"
        disabled={busy || !name.trim() || !endpoint.trim()}
        onClick={() => run(() => cn.addHTTP(props.group, name, endpoint, apiKey).then(() => setApiKey("")))}
      >
        Add without sign-in
      </button>
      <ErrorLine error={error} />
    </div>
  );
}

function AddLocal(props: { group: number }) {
  const [busy, error, run] = useAction();
  const [name, setName] = useState("");
  const [command, setCommand] = useState("");
  const [args, setArgs] = useState("");
  const [env, setEnv] = useState("");
  const parsed = parseEnv(env);
  const add = () =>
    run(async () => {
      if (parsed.error) throw new Error(parsed.error);
      await cn.addLocal(props.group, name, command, parseArgs(args), parsed.env);
      setName("");
      setCommand("");
      setArgs("");
      setEnv("");
    });
  return (
    <form
      class="add-local"
      aria-label="Add local server"
      onSubmit={(ev) => {
        ev.preventDefault();
        void add();
      }}
    >
      <p class="hint">
        A local server is a program on this computer that the assistant starts when it needs its tools. It runs with
        your rights: add only programs you trust.
      </p>
      <label>
        Name
        <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label>
        Command
        <input name="command" value={command} onInput={(e) => setCommand(e.currentTarget.value)} />
      </label>
      <label>
        Arguments (one per line)
        <textarea name="args" rows={3} value={args} onInput={(e) => setArgs(e.currentTarget.value)} />
      </label>
      <label>
        Environment (NAME=value, one per line; kept encrypted)
        <textarea name="env" rows={2} value={env} onInput={(e) => setEnv(e.currentTarget.value)} />
      </label>
      {parsed.error && <p class="hint">{parsed.error}</p>}
      <button type="submit" disabled={busy || !name.trim() || !command.trim() || !!parsed.error}>
        Add local server
      </button>
      <ErrorLine error={error} />
    </form>
  );
}
