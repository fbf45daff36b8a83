// AI in the settings: the model endpoints (with presets for local servers,
// the model picker and a test), which endpoint each mailbox uses, the
// mailbox's persona with the directives derived from it, and the switch to
// the model's ranking of asks.
import { useEffect, useState } from "preact/hooks";
import { otherProvider, percent, presetFor, presets, rankSwitchOffered, testLine, type TestResult } from "../logic/ai";
import { accounts } from "../stores/accounts";
import * as ai from "../stores/ai";
import { settingsGroup } from "../stores/settings";
import { notify } from "../stores/tasks";
import { ErrorLine, GroupPicker, Panel, useAction } from "./SettingsParts";
import { type WordedError, worded } from "../logic/errorwords";

export function AISettings() {
  const group = settingsGroup.value;
  const [loadError, setLoadError] = useState<WordedError | null>(null);
  useEffect(() => {
    ai.loadConfigs().catch((e) => setLoadError(worded(e, "Kestiva couldn't read the AI settings.")));
  }, []);
  return (
    <div class="settings-ai">
      <ErrorLine error={loadError} />
      <Panel title="Models">
        <Configs />
      </Panel>
      <Panel title="Mailboxes">
        <Assignments />
      </Panel>
      {group !== null && (
        <>
          <Panel title="Persona">
            <GroupPicker />
            <Persona group={group} />
          </Panel>
          <Panel title="Ranking of asks">
            <Ranking group={group} />
          </Panel>
        </>
      )}
    </div>
  );
}

function Configs() {
  const [editing, setEditing] = useState<ai.AIConfig | "new" | null>(null);
  const [busy, error, run] = useAction();
  const list = ai.configs.value;
  return (
    <>
      <p class="hint">
        Kestiva has no model of its own: it uses an OpenAI-compatible endpoint you run or subscribe to. Until one is
        saved and chosen for a mailbox, AI stays off. Endpoints are reached directly; proxy settings are not used.
      </p>
      {list.length === 0 && <p class="hint">No model yet.</p>}
      <ul class="ai-configs" role="list">
        {list.map((c) => (
          <li key={c.id} class="ai-config" data-config-id={c.id}>
            <span class="config-name">{c.name}</span>
            <span class="hint">
              {c.model} at {c.baseUrl}
              {c.hasKey ? " · key stored" : ""}
            </span>
            <button type="button" disabled={busy} onClick={() => setEditing(c)}>
              Edit
            </button>
            <button type="button" disabled={busy} onClick={() => void run(() => ai.deleteConfig(c.id))}>
              Delete
            </button>
          </li>
        ))}
      </ul>
      <ErrorLine error={error} />
      {editing ? (
        <ConfigForm key={editing === "new" ? "new" : editing.id} config={editing === "new" ? null : editing} close={() => setEditing(null)} />
      ) : (
        <button type="button" onClick={() => setEditing("new")}>
          Add a model…
        </button>
      )}
    </>
  );
}

function ConfigForm(props: { config: ai.AIConfig | null; close: () => void }) {
  const c = props.config;
  const [f, setF] = useState<ai.ConfigFields>({
    id: c?.id ?? "",
    name: c?.name ?? "",
    provider: c?.provider ?? otherProvider,
    baseUrl: c?.baseUrl ?? "",
    model: c?.model ?? "",
    apiKey: "",
  });
  const [models, setModels] = useState<string[]>(c?.models ?? []);
  // Shown once the endpoint was asked: a datalist alone shows nothing
  // until the user types into the field.
  const [listed, setListed] = useState(false);
  const [test, setTest] = useState<TestResult | null>(null);
  const [busy, error, run] = useAction();
  const set = (patch: Partial<ai.ConfigFields>) => setF({ ...f, ...patch });
  const preset = presetFor(f.provider);
  const choosePreset = (provider: string) => {
    const p = presetFor(provider);
    if (!p) return set({ provider });
    set({ provider, baseUrl: p.baseUrl, name: f.name || p.label, model: f.model || p.model });
  };
  const save = (ev: Event) => {
    ev.preventDefault();
    void run(async () => {
      const { chosenFor } = await ai.saveConfig(f);
      // A new model is used by the mailboxes that had none: saving one
      // and then finding AI still off would be a dead end.
      if (chosenFor.length) notify(`${f.name || "The model"} is now used for ${chosenFor.join(", ")}.`, "info");
      props.close();
    });
  };
  return (
    <form class="ai-config-form" aria-label="Model endpoint" onSubmit={save}>
      <label>
        Preset
        <select value={preset ? f.provider : otherProvider} onChange={(e) => choosePreset(e.currentTarget.value)}>
          {presets.map((p) => (
            <option key={p.provider} value={p.provider}>
              {p.label}
            </option>
          ))}
          <option value={otherProvider}>Other OpenAI-compatible endpoint</option>
        </select>
      </label>
      {preset?.hint && <p class="hint">{preset.hint}</p>}
      <label>
        Label
        <input name="ai-name" value={f.name} onInput={(e) => set({ name: e.currentTarget.value })} />
      </label>
      <label>
        Base URL
        <input
          name="ai-base-url"
          spellcheck={false}
          autoComplete="off"
          value={f.baseUrl}
          placeholder="https://…/v1"
          onInput={(e) => set({ baseUrl: e.currentTarget.value })}
        />
      </label>
      <p class="hint">For a mailbox that the sync server runs, the endpoint must be at a public address.</p>
      <label>
        Model
        <input
          name="ai-model"
          list="ai-model-list"
          spellcheck={false}
          autoComplete="off"
          value={f.model}
          onInput={(e) => set({ model: e.currentTarget.value })}
        />
      </label>
      <datalist id="ai-model-list">
        {models.map((m) => (
          <option key={m} value={m} />
        ))}
      </datalist>
      <button
        type="button"
        disabled={busy}
        onClick={() =>
          void run(async () => {
            const got = await ai.listModels(f);
            setModels(got);
            setListed(true);
          })
        }
      >
        List models
      </button>
      {listed && (
        <div class="ai-model-choices" role="group" aria-label="Listed models">
          {models.length === 0 ? (
            <p class="hint">The endpoint lists no models: type the model's name.</p>
          ) : (
            <>
              <p class="hint">
                {models.length === 1 ? "1 model" : `${models.length} models`} at this endpoint; choose one:
              </p>
              <ul role="list">
                {models.map((m) => (
                  <li key={m}>
                    <button type="button" aria-pressed={f.model === m} onClick={() => set({ model: m })}>
                      {m}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
      <label>
        API key
        <input
          name="ai-key"
          type="password"
          autoComplete="off"
          value={f.apiKey}
          placeholder={c?.hasKey ? "Stored — leave blank to keep it" : "None needed for a local server"}
          onInput={(e) => set({ apiKey: e.currentTarget.value })}
        />
      </label>
      <div class="form-actions">
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            void run(async () => {
              setTest(null);
              setTest(await ai.testConfig(f));
            })
          }
        >
          Test
        </button>
        <button type="submit" disabled={busy}>
          Save
        </button>
        <button type="button" onClick={props.close}>
          Cancel
        </button>
      </div>
      {test && (
        <p class={"ai-test-result" + (test.ok ? " ok" : " error")} role="status">
          {testLine(test)}
        </p>
      )}
      <ErrorLine error={error} />
    </form>
  );
}

function Assignments() {
  const [busy, error, run] = useAction();
  const list = ai.assignments.value;
  const configs = ai.configs.value;
  return (
    <>
      <ul class="ai-assignments" role="list">
        {list.map((a) => (
          <li key={a.groupId} class="field-row">
            <label>
              {a.groupName}
              <select
                aria-label={"Model for " + a.groupName}
                value={a.configId}
                disabled={busy}
                onChange={(e) => void run(() => ai.assign(a.groupId, e.currentTarget.value))}
              >
                <option value="">No model</option>
                {configs.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
                {a.configId && !configs.some((c) => c.id === a.configId) && (
                  <option value={a.configId}>(a model that is gone)</option>
                )}
              </select>
            </label>
          </li>
        ))}
      </ul>
      <ErrorLine error={error} />
    </>
  );
}

function Persona(props: { group: number }) {
  const { group } = props;
  const [busy, error, run] = useAction();
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    setText(null);
    void run(() => ai.loadPersona(group));
  }, [group]);
  const stored = ai.persona.value[group] ?? "";
  const shown = text ?? stored;
  const list = ai.directives.value[group] ?? [];
  return (
    <>
      <p class="hint">A standing instruction for the assistant about this mailbox: who you are, what matters to you.</p>
      <textarea aria-label="Persona" rows={4} value={shown} onInput={(e) => setText(e.currentTarget.value)} />
      <div class="form-actions">
        <button type="button" disabled={busy} onClick={() => void run(() => ai.savePersona(group, shown))}>
          Save persona
        </button>
        <button
          type="button"
          disabled={busy || !stored.trim()}
          onClick={() => void run(() => ai.deriveDirectives(group))}
          title="Let the mailbox's model turn the persona into directives"
        >
          Derive directives
        </button>
      </div>
      {busy && (
        <p class="hint" role="status">
          Working…
        </p>
      )}
      <ul class="ai-directives" role="list" aria-label="Directives">
        {list.map((d) => (
          <li key={d.id} class="directive" data-source={d.source}>
            <span class="directive-title">{d.title}</span> <span class="hint">({d.kind})</span>
            {d.matcher && <span class="hint"> · spots {d.matcher}</span>}
            {d.spec && <p class="hint">{d.spec}</p>}
          </li>
        ))}
      </ul>
      <ErrorLine error={error} />
    </>
  );
}

function Ranking(props: { group: number }) {
  const { group } = props;
  const ids = accounts.value.filter((a) => a.group_id === group).map((a) => a.id);
  const [busy, error, run] = useAction();
  useEffect(() => {
    void run(() => ai.loadRankStatus(group, ids));
  }, [group, ids.join(",")]);
  const s = ai.rankStatus.value[group] ?? null;
  if (!s) return <ErrorLine error={error} />;
  return (
    <>
      <p class="rank-verdict" role="status">
        {s.score.verdict}
      </p>
      <p class="hint">
        Rules {percent(s.score.rules.concordance)} · {s.score.model.label} {percent(s.score.model.concordance)} over{" "}
        {s.score.model.pairs} comparisons ({s.score.model.done} done, {s.score.model.bad} flagged as bad suggestions)
      </p>
      {rankSwitchOffered(s) && (
        <label class="check">
          <input
            type="checkbox"
            checked={s.applied}
            disabled={busy}
            onChange={(e) => void run(() => ai.setRankApplied(group, ids, e.currentTarget.checked))}
          />
          Use model ranking
        </label>
      )}
      <ErrorLine error={error} />
    </>
  );
}
