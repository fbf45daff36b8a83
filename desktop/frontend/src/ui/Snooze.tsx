// The snooze picker: the usual times, or a date and time of the user's
// choosing, and whether a reply in the meantime cancels the wake-up.
import { useRef, useState } from "preact/hooks";
import { snooze } from "../actions";
import { localInputToRFC3339, scheduleProblem, toLocalInput } from "../logic/compose";
import { choiceTime, snoozeChoices } from "../logic/snoozetimes";
import type { Email } from "../stores/lists";
import { closePicker } from "../stores/pickers";
import { Dialog } from "./Dialog";

export function SnoozePicker(props: { target: Email }) {
  const now = new Date();
  const choices = snoozeChoices(now);
  const fallback = choices[0]?.at ?? now;
  const [when, setWhen] = useState(toLocalInput(fallback));
  // Submitting reads the field itself, which is current even before the
  // typed value has been rendered.
  const field = useRef<HTMLInputElement>(null);
  const [onlyIfNoReply, setOnlyIfNoReply] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const condition = onlyIfNoReply ? "if_no_reply" : "always";

  const pick = (at: Date) => {
    closePicker();
    void snooze(props.target, at, condition, choiceTime(at, new Date()));
  };
  const custom = (ev: Event) => {
    ev.preventDefault();
    const at = localInputToRFC3339(field.current?.value ?? when);
    const problem = scheduleProblem(at, new Date());
    if (problem || !at) {
      setError(problem ?? "Choose a date and time.");
      return;
    }
    pick(new Date(at));
  };

  return (
    <Dialog label="Snooze until" class="snooze" onClose={closePicker}>
      <h3>Snooze until…</h3>
      <ul class="choices" role="list">
        {choices.map((c) => (
          <li key={c.id}>
            <button type="button" class="choice" data-choice={c.id} onClick={() => pick(c.at)}>
              <span>{c.label}</span>
              <span class="when">{choiceTime(c.at, now)}</span>
            </button>
          </li>
        ))}
      </ul>
      <form class="custom" onSubmit={custom} aria-label="Pick a date and time" noValidate>
        <label>
          Date and time
          <input ref={field} type="datetime-local" value={when} min={toLocalInput(now)} onInput={(e) => setWhen(e.currentTarget.value)} />
        </label>
        <button type="submit" class="primary">
          Snooze
        </button>
      </form>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <label class="condition">
        <input type="checkbox" checked={onlyIfNoReply} onChange={(e) => setOnlyIfNoReply(e.currentTarget.checked)} />
        Only bring it back if nobody replies
      </label>
    </Dialog>
  );
}
