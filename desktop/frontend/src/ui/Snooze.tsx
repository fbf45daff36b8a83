// The snooze picker: the usual times, or a date and time of the user's
// choosing, and whether a reply in the meantime cancels the wake-up.
import { useState } from "preact/hooks";
import { snooze } from "../actions";
import { choiceTime, dateInputValue, parseCustomTime, snoozeChoices, timeInputValue } from "../logic/snoozetimes";
import type { Email } from "../stores/lists";
import { closePicker } from "../stores/pickers";
import { Dialog } from "./Dialog";

export function SnoozePicker(props: { target: Email }) {
  const now = new Date();
  const choices = snoozeChoices(now);
  const fallback = choices[0]?.at ?? now;
  const [date, setDate] = useState(dateInputValue(fallback));
  const [time, setTime] = useState(timeInputValue(fallback));
  const [onlyIfNoReply, setOnlyIfNoReply] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const condition = onlyIfNoReply ? "if_no_reply" : "always";

  const pick = (at: Date) => {
    closePicker();
    void snooze(props.target, at, condition, choiceTime(at, new Date()));
  };
  const custom = (ev: Event) => {
    ev.preventDefault();
    const got = parseCustomTime(date, time, new Date());
    if ("error" in got) {
      setError(got.error);
      return;
    }
    pick(got.at);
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
      <form class="custom" onSubmit={custom} aria-label="Pick a date and time">
        <label>
          Date
          <input type="date" value={date} min={dateInputValue(now)} onInput={(e) => setDate(e.currentTarget.value)} />
        </label>
        <label>
          Time
          <input type="time" value={time} onInput={(e) => setTime(e.currentTarget.value)} />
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
