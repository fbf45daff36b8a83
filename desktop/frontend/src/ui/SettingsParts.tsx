// Small pieces shared by the sections of the settings view.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";
import { type Account, groups } from "../stores/accounts";
import { pickedGroup, settingsGroup } from "../stores/settings";

// Runs one change at a time for a control and keeps the back end's refusal
// to show beside it, in words (`failed` says what did not happen).
export function useAction(
  failed = "Kestiva couldn't make that change.",
): [boolean, WordedError | null, (fn: () => Promise<unknown>) => Promise<boolean>, () => void] {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<WordedError | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const run = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
      return true;
    } catch (e) {
      if (alive.current) setError(worded(e, failed));
      return false;
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return [busy, error, run, () => setError(null)];
}

export function ErrorLine(props: { error: WordedError | null | undefined }) {
  if (!props.error) return null;
  return <ErrorDetails error={props.error} />;
}

export function Panel(props: { title: string; children: ComponentChildren; id?: string }) {
  const id = props.id ?? "panel-" + props.title.toLowerCase().replace(/[^a-z]+/g, "-");
  return (
    <section class="settings-panel" aria-labelledby={id}>
      <h3 id={id}>{props.title}</h3>
      {props.children}
    </section>
  );
}

// Which group a section shows, when there is more than one.
export function GroupPicker() {
  if (groups.value.length < 2) return null;
  return (
    <label class="group-picker">
      Group
      <select
        value={String(settingsGroup.value ?? "")}
        onChange={(e) => (pickedGroup.value = Number(e.currentTarget.value))}
      >
        <GroupOptions />
      </select>
    </label>
  );
}

export function GroupOptions() {
  return (
    <>
      {groups.value.map((g) => (
        <option key={g.id} value={String(g.id)}>
          {g.name}
        </option>
      ))}
    </>
  );
}

export function AccountOptions(props: { list: Account[] }) {
  return (
    <>
      {props.list.map((a) => (
        <option key={a.id} value={String(a.id)}>
          {a.email}
        </option>
      ))}
    </>
  );
}
