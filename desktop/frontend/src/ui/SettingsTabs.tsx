// Tabs in the settings: the group's tabs in order, with their rules; new
// tabs, ready-made tabs from the library, and bundles of senders.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  blankCondition,
  type Condition,
  fieldLabels,
  flagTerms,
  type Match,
  parseRule,
  removeAt,
  replaceAt,
  type RuleModel,
  textFields,
  withField,
  writeRule,
} from "../logic/rules";
import { groupSortWords, isStoredTab, moveInOrder, refreshWords } from "../logic/settings";
import { call } from "../api";
import { on } from "../events";
import { accounts } from "../stores/accounts";
import * as st from "../stores/settings";
import { AccountOptions, ErrorLine, GroupPicker, Panel, useAction } from "./SettingsParts";
import { type WordedError, worded } from "../logic/errorwords";

function kindOf(id: string): string {
  if (id.startsWith("custom.")) return "Custom";
  if (id.startsWith("preset.")) return "From the library";
  return "Built-in";
}

export function TabsSettings() {
  const group = st.settingsGroup.value;
  const [loadError, setLoadError] = useState<WordedError | null>(null);
  useEffect(() => {
    if (group === null) return;
    setLoadError(null);
    st.loadTabs(group).catch((e) => setLoadError(worded(e, "Kestiva couldn't read the tabs of this group.")));
  }, [group]);
  if (group === null) return <p class="hint">Add an account first.</p>;
  return (
    <div class="settings-tabs">
      <GroupPicker />
      <ErrorLine error={loadError} />
      <Panel title="Tabs in this group">
        <TabList group={group} />
      </Panel>
      <Panel title="New tab">
        <TabForm group={group} />
      </Panel>
      <Panel title="Tab library">
        <Library group={group} />
      </Panel>
      <Panel title="Bundles">
        <Bundles group={group} />
      </Panel>
      <Panel title="Sort all mail again">
        <SortAgain group={group} />
      </Panel>
    </div>
  );
}

// Every account's folders and mail sorted again by the rules as they stand
// now, conversations rejoined, then a check for new mail; or only this
// group's mail, the last 90 days at once and older mail after it.
function SortAgain(props: { group: number }) {
  const [busy, error, run] = useAction();
  const [done, setDone] = useState<string | null>(null);
  const [sortingGroup, setSortingGroup] = useState<number | null>(null);
  // Set before the call: a short pass can announce its end before the
  // call's answer is back.
  const waiting = useRef<number | null>(null);
  useEffect(
    () =>
      on("split_inbox:recategorized", (p) => {
        if (waiting.current === null || Number(p.groupId) !== waiting.current) return;
        waiting.current = null;
        setSortingGroup(null);
        setDone(groupSortWords(p.count));
      }),
    [],
  );
  return (
    <div class="sort-again">
      <p class="hint">Sorts the mail of every account into its tabs again and rejoins split conversations.</p>
      <button
        type="button"
        disabled={busy}
        onClick={() =>
          run(async () => {
            setDone(null);
            setDone(refreshWords(await call("services.SyncService.RefreshAll")));
          })
        }
      >
        {busy ? "Sorting…" : "Sort all mail again"}
      </button>
      <button
        type="button"
        disabled={busy || sortingGroup !== null}
        onClick={() =>
          run(async () => {
            setDone(null);
            waiting.current = props.group;
            setSortingGroup(props.group);
            try {
              await call("services.SplitInboxService.RecategorizeForGroup", props.group, "settings");
            } catch (e) {
              waiting.current = null;
              setSortingGroup(null);
              throw e;
            }
          })
        }
      >
        {sortingGroup !== null ? "Sorting this group…" : "Sort this group's mail again"}
      </button>
      {sortingGroup !== null && <p class="hint" role="status">Sorting this group's mail of the last 90 days…</p>}
      {done && <p class="done" role="status">{done}</p>}
      <ErrorLine error={error} />
    </div>
  );
}

function TabList(props: { group: number }) {
  const [busy, error, run] = useAction();
  const [editing, setEditing] = useState<string | null>(null);
  const list = st.groupTabs.value;
  const order = list.filter((t) => isStoredTab(t.id)).map((t) => t.id);
  const move = (id: string, delta: number) => {
    const next = moveInOrder(order, id, delta);
    if (next) void run(() => st.reorder(props.group, next));
  };
  return (
    <>
      <ul class="tab-list" role="list">
        {list.map((t) => {
          const stored = isStoredTab(t.id);
          const i = order.indexOf(t.id);
          return (
            <li key={t.id} class="tab-item" data-tab-id={t.id}>
              <div class="tab-head">
                <span class="tab-name">{t.name}</span>
                <span class="hint">{kindOf(t.id)}</span>
                {stored && (
                  <>
                    <button
                      type="button"
                      aria-label={`Move ${t.name} up`}
                      disabled={busy || i <= 0}
                      onClick={() => move(t.id, -1)}
                    >
                      ↑
                    </button>
                    <button
                      type="button"
                      aria-label={`Move ${t.name} down`}
                      disabled={busy || i < 0 || i >= order.length - 1}
                      onClick={() => move(t.id, 1)}
                    >
                      ↓
                    </button>
                  </>
                )}
                <button
                  type="button"
                  aria-expanded={editing === t.id}
                  onClick={() => setEditing(editing === t.id ? null : t.id)}
                >
                  {editing === t.id ? "Close" : "Edit"}
                </button>
                {/* A library tab comes back from the library; a custom tab
                    once hidden could not, so it is deleted instead. */}
                {t.id.startsWith("preset.") && (
                  <button
                    type="button"
                    aria-label={`Remove ${t.name} from this group`}
                    disabled={busy}
                    onClick={() => void run(() => st.deactivate(props.group, t.id))}
                  >
                    Remove
                  </button>
                )}
              </div>
              {editing === t.id &&
                (stored ? (
                  <TabForm group={props.group} tab={t} onDone={() => setEditing(null)} />
                ) : (
                  <BuiltinRule group={props.group} tab={t} onDone={() => setEditing(null)} />
                ))}
            </li>
          );
        })}
      </ul>
      <ErrorLine error={error} />
    </>
  );
}

// A built-in tab's own definition is fixed; the group may add mail to it
// with a rule of its own.
function BuiltinRule(props: { group: number; tab: st.TabDef; onDone: () => void }) {
  const [rule, setRule] = useState(st.builtinRules.value[props.tab.id] ?? "");
  const [busy, error, run] = useAction();
  return (
    <form
      class="tab-form"
      onSubmit={(ev) => {
        ev.preventDefault();
        void run(() => st.setBuiltinRule(props.group, props.tab.id, rule)).then((ok) => ok && props.onDone());
      }}
    >
      <p class="hint">Mail that matches this rule also goes to {props.tab.name}. Leave it empty for none.</p>
      <RuleEditor value={rule} onChange={setRule} label={`Rule for ${props.tab.name}`} />
      <ErrorLine error={error} />
      <div class="buttons start">
        <button type="submit" class="primary" disabled={busy}>
          Save rule
        </button>
      </div>
    </form>
  );
}

function TabForm(props: { group: number; tab?: st.TabDef; onDone?: () => void }) {
  const t = props.tab;
  const [name, setName] = useState(t?.name ?? "");
  const [description, setDescription] = useState(t?.description ?? "");
  const [rule, setRule] = useState(t?.query ?? "");
  const [hideWhenEmpty, setHide] = useState(!!t?.hide_when_empty);
  const [showInOther, setShowInOther] = useState(!!t?.show_in_other);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [busy, error, run] = useAction();
  const fields = (): st.TabFields => ({ name, description, query: rule, hideWhenEmpty, showInOther });
  const reset = () => {
    setName("");
    setDescription("");
    setRule("");
    setHide(false);
    setShowInOther(false);
  };
  const submit = (ev: Event) => {
    ev.preventDefault();
    const change = t ? () => st.updateTab(props.group, t.id, fields(), t) : () => st.createTab(props.group, fields());
    void run(change).then((ok) => {
      if (!ok) return;
      if (!t) reset();
      props.onDone?.();
    });
  };
  const formName = t ? `Edit ${t.name}` : "New tab";
  return (
    <form class="tab-form" aria-label={formName} onSubmit={submit}>
      <label>
        Name
        <input name="tab-name" value={name} disabled={busy} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label>
        Description
        <input value={description} disabled={busy} onInput={(e) => setDescription(e.currentTarget.value)} />
      </label>
      <RuleEditor value={rule} onChange={setRule} label={`Rule of ${t ? t.name : "the new tab"}`} />
      <div class="field-row">
        <label class="check">
          <input type="checkbox" checked={hideWhenEmpty} onChange={(e) => setHide(e.currentTarget.checked)} />
          Hide when empty
        </label>
        <label class="check">
          <input type="checkbox" checked={showInOther} onChange={(e) => setShowInOther(e.currentTarget.checked)} />
          Also show in Other
        </label>
      </div>
      <ErrorLine error={error} />
      <div class="buttons start">
        <button type="submit" class="primary" disabled={busy}>
          {t ? "Save tab" : "Create tab"}
        </button>
        {t?.id.startsWith("custom.") &&
          (confirmDelete ? (
            <span class="confirm" role="group" aria-label={`Delete ${t.name}`}>
              <span>Delete {t.name}? Its mail goes back to the other tabs.</span>
              <button
                type="button"
                class="danger"
                disabled={busy}
                onClick={() => void run(() => st.deleteTab(props.group, t.id)).then((ok) => ok && props.onDone?.())}
              >
                Delete tab
              </button>
              <button type="button" onClick={() => setConfirmDelete(false)}>
                Keep
              </button>
            </span>
          ) : (
            <button type="button" class="danger" onClick={() => setConfirmDelete(true)}>
              Delete…
            </button>
          ))}
      </div>
    </form>
  );
}

const choices = [...textFields, ...flagTerms];

// Edits a rule as rows of conditions when it has that shape, otherwise (or
// on request) as text. The value is always the rule's text.
export function RuleEditor(props: { value: string; onChange: (rule: string) => void; label: string }) {
  const parsed = parseRule(props.value);
  const [asText, setAsText] = useState(parsed === null);
  // Rows stay as typed while editing (an empty row has no text form yet).
  const [model, setModel] = useState<RuleModel>(parsed ?? { match: "any", conditions: [] });
  const update = (m: RuleModel) => {
    setModel(m);
    props.onChange(writeRule(m).rule);
  };
  // A value changed from outside (a reset after saving) replaces the rows.
  useEffect(() => {
    if (writeRule(model).rule === props.value) return;
    const m = parseRule(props.value);
    if (m) setModel(m);
    else setAsText(true);
  }, [props.value]);
  const problems = new Set(writeRule(model).problems);
  const canRows = asText ? parseRule(props.value) !== null : true;
  return (
    <fieldset class="rule-editor">
      <legend>{props.label}</legend>
      {asText ? (
        <>
          <textarea
            aria-label={props.label}
            rows={3}
            value={props.value}
            onInput={(e) => props.onChange(e.currentTarget.value)}
          />
          {!canRows && <p class="hint">This rule is edited as text.</p>}
        </>
      ) : (
        <>
          <label>
            Mail goes to this tab when it matches
            <select value={model.match} onChange={(e) => update({ ...model, match: e.currentTarget.value as Match })}>
              <option value="any">any condition</option>
              <option value="all">all conditions</option>
            </select>
          </label>
          <ul class="conditions" role="list">
            {model.conditions.map((c, i) => (
              <ConditionRow
                key={i}
                index={i}
                c={c}
                bad={problems.has(i)}
                onChange={(n) => update({ ...model, conditions: replaceAt(model.conditions, i, n) })}
                onRemove={() => update({ ...model, conditions: removeAt(model.conditions, i) })}
              />
            ))}
          </ul>
          <button type="button" onClick={() => setModel({ ...model, conditions: [...model.conditions, blankCondition()] })}>
            Add condition
          </button>
        </>
      )}
      <button
        type="button"
        class="link"
        disabled={asText && !canRows}
        onClick={() => {
          if (asText) {
            const m = parseRule(props.value);
            if (!m) return;
            setModel(m);
          }
          setAsText(!asText);
        }}
      >
        {asText ? "Edit as conditions" : "Edit as text"}
      </button>
    </fieldset>
  );
}

function ConditionRow(props: {
  index: number;
  c: Condition;
  bad: boolean;
  onChange: (c: Condition) => void;
  onRemove: () => void;
}) {
  const c = props.c;
  const n = props.index + 1;
  return (
    <li class="condition">
      <select
        aria-label={`Condition ${n}`}
        value={c.kind === "flag" ? c.term : c.field}
        onChange={(e) => props.onChange(withField(c, e.currentTarget.value as (typeof choices)[number]))}
      >
        {choices.map((k) => (
          <option key={k} value={k}>
            {fieldLabels[k]}
          </option>
        ))}
      </select>
      {c.kind === "text" && (
        <input
          aria-label={`Value of condition ${n}`}
          aria-invalid={props.bad ? "true" : undefined}
          value={c.value}
          onInput={(e) => props.onChange({ ...c, value: e.currentTarget.value })}
        />
      )}
      <button type="button" aria-label={`Remove condition ${n}`} onClick={props.onRemove}>
        Remove
      </button>
      {props.bad && <span class="hint">{c.kind === "text" && c.value.includes('"') ? "No double quotes here" : "Empty"}</span>}
    </li>
  );
}

function Library(props: { group: number }) {
  const [busy, error, run] = useAction();
  const [show, setShow] = useState(false);
  const active = new Set(st.groupTabs.value.map((t) => t.id));
  useEffect(() => {
    if (show) void run(() => st.loadPresets());
  }, [show]);
  if (!show) {
    return (
      <button type="button" onClick={() => setShow(true)}>
        Show ready-made tabs
      </button>
    );
  }
  return (
    <>
      <ul class="preset-list" role="list">
        {st.presets.value.map((p) => (
          <li key={p.id}>
            <span class="tab-name">{p.name}</span>
            <span class="hint">{p.description}</span>
            <button
              type="button"
              disabled={busy || active.has(p.id)}
              aria-label={active.has(p.id) ? `${p.name} is shown` : `Add ${p.name}`}
              onClick={() => void run(() => st.activate(props.group, p.id))}
            >
              {active.has(p.id) ? "Added" : "Add"}
            </button>
          </li>
        ))}
      </ul>
      <ErrorLine error={error} />
    </>
  );
}

const modes: { value: string; name: string }[] = [
  { value: "sender", name: "All mail from the sender" },
  { value: "sender_subject", name: "One bundle per subject" },
];

function Bundles(props: { group: number }) {
  const members = accounts.value.filter((a) => a.group_id === props.group);
  const ids = members.map((a) => a.id);
  const key = ids.join(",");
  const [busy, error, run] = useAction();
  const [account, setAccount] = useState<number>(ids[0] ?? 0);
  const [sender, setSender] = useState("");
  const [mode, setMode] = useState("sender");
  useEffect(() => {
    if (ids.length) void run(() => st.loadBundleRules(ids));
    if (!ids.includes(account)) setAccount(ids[0] ?? 0);
  }, [key]);
  if (!ids.length) return <p class="hint">No accounts in this group.</p>;
  const email = (id: number) => members.find((a) => a.id === id)?.email ?? String(id);
  const rules = st.bundleRules.value.filter((r) => ids.includes(r.accountId));
  return (
    <div class="bundles">
      <p class="hint">A bundle shows the conversations of one sender as one row in a tab.</p>
      {rules.length > 0 && (
        <ul class="bundle-list" role="list">
          {rules.map((r) => (
            <li key={`${r.accountId}|${r.senderEmail}`}>
              <span>{r.senderEmail}</span>
              {members.length > 1 && <span class="hint">{email(r.accountId)}</span>}
              <select
                aria-label={`Bundle mode for ${r.senderEmail}`}
                value={r.mode}
                disabled={busy}
                onChange={(e) => void run(() => st.setBundle(ids, r.accountId, r.senderEmail, e.currentTarget.value))}
              >
                {modes.map((m) => (
                  <option key={m.value} value={m.value}>
                    {m.name}
                  </option>
                ))}
              </select>
              <button
                type="button"
                aria-label={`Stop bundling ${r.senderEmail}`}
                disabled={busy}
                onClick={() => void run(() => st.removeBundle(ids, r.accountId, r.senderEmail))}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <form
        class="inline-form"
        onSubmit={(ev) => {
          ev.preventDefault();
          void run(() => st.setBundle(ids, account, sender, mode)).then((ok) => ok && setSender(""));
        }}
      >
        {members.length > 1 && (
          <label>
            Account
            <select value={String(account)} onChange={(e) => setAccount(Number(e.currentTarget.value))}>
              <AccountOptions list={members} />
            </select>
          </label>
        )}
        <label>
          Sender address
          <input type="email" value={sender} disabled={busy} onInput={(e) => setSender(e.currentTarget.value)} />
        </label>
        <label>
          Bundle
          <select value={mode} onChange={(e) => setMode(e.currentTarget.value)}>
            {modes.map((m) => (
              <option key={m.value} value={m.value}>
                {m.name}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" disabled={busy || !sender.trim()}>
          Bundle sender
        </button>
      </form>
      <ErrorLine error={error} />
    </div>
  );
}
