// Learnings in the settings: the standing guidance the assistant follows in
// this mailbox, the user's own and the proposals waiting for approval.
import { useEffect, useState } from "preact/hooks";
import * as ai from "../stores/ai";
import { settingsGroup } from "../stores/settings";
import { ErrorLine, GroupPicker, Panel, useAction } from "./SettingsParts";

const statusNames: Record<string, string> = { active: "In use", proposed: "Proposed", dismissed: "Dismissed" };

export function LearningsSettings() {
  const group = settingsGroup.value;
  const [busy, error, run] = useAction();
  useEffect(() => {
    if (group !== null) void run(() => ai.loadLearnings(group));
  }, [group]);
  if (group === null) return <p class="hint">Add an account first.</p>;
  const list = ai.learnings.value[group] ?? [];
  return (
    <div class="settings-learnings">
      <GroupPicker />
      <Panel title="What the assistant has learned">
        {list.length === 0 && <p class="hint">Nothing yet.</p>}
        <ul class="learning-list" role="list">
          {list.map((l) => (
            <LearningItem key={l.id} group={group} l={l} busy={busy} run={run} />
          ))}
        </ul>
        <ErrorLine error={error} />
      </Panel>
      <Panel title="New learning">
        <AddForm group={group} />
      </Panel>
    </div>
  );
}

function LearningItem(props: {
  group: number;
  l: ai.Learning;
  busy: boolean;
  run: (fn: () => Promise<unknown>) => Promise<boolean>;
}) {
  const { group, l, busy, run } = props;
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(l.text);
  return (
    <li class="learning" data-learning-id={l.id} data-status={l.status}>
      {editing ? (
        <form
          class="learning-edit"
          onSubmit={(ev) => {
            ev.preventDefault();
            void run(async () => {
              await ai.updateLearning(group, l.id, text);
              setEditing(false);
            });
          }}
        >
          <input aria-label="Learning" value={text} onInput={(e) => setText(e.currentTarget.value)} />
          <button type="submit" disabled={busy}>
            Save
          </button>
          <button type="button" onClick={() => setEditing(false)}>
            Cancel
          </button>
        </form>
      ) : (
        <span class="learning-text">{l.text}</span>
      )}
      <span class="hint learning-status">
        {statusNames[l.status] ?? l.status}
        {l.source === "agent" ? " · suggested by the assistant" : ""}
      </span>
      {l.status === "proposed" && (
        <>
          <button type="button" disabled={busy} onClick={() => void run(() => ai.learningAction(group, l.id, "Approve"))}>
            Approve
          </button>
          <button type="button" disabled={busy} onClick={() => void run(() => ai.learningAction(group, l.id, "Dismiss"))}>
            Dismiss
          </button>
        </>
      )}
      {!editing && (
        <button type="button" disabled={busy} onClick={() => setEditing(true)}>
          Edit
        </button>
      )}
      <button type="button" disabled={busy} onClick={() => void run(() => ai.learningAction(group, l.id, "Remove"))}>
        Remove
      </button>
    </li>
  );
}

function AddForm(props: { group: number }) {
  const [text, setText] = useState("");
  const [busy, error, run] = useAction();
  return (
    <form
      aria-label="New learning"
      onSubmit={(ev) => {
        ev.preventDefault();
        void run(async () => {
          await ai.addLearning(props.group, text);
          setText("");
        });
      }}
    >
      <textarea
        aria-label="What should the assistant keep in mind?"
        rows={2}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
      />
      <button type="submit" disabled={busy || !text.trim()}>
        Add
      </button>
      <ErrorLine error={error} />
    </form>
  );
}
