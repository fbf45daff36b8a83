// The reader's to-do suggestion: a message with a deadline offers a to-do
// with a proposed title, for this week, next week, its due day or a chosen
// day, or to be dismissed for good (on every device).
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../api";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

interface Suggestion {
  emailId: string;
  groupId: number;
  title: string;
  dueDate: string;
  dueLabel: string;
  dueText: string;
  alreadyAdded: boolean;
  taskId: number;
  dismissed: boolean;
  ask: string;
  source: string;
  dueSource: string;
}

function shows(s: Suggestion): boolean {
  return !!s.dueDate && !s.alreadyAdded && !s.dismissed;
}

export function TaskSuggestionCard(props: { emailId: string }) {
  const [s, setS] = useState<Suggestion | null>(null);
  const [title, setTitle] = useState("");
  const [day, setDay] = useState("");
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState("");
  const [error, setError] = useState<WordedError | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    setS(null);
    setDone("");
    setError(null);
    call<Suggestion>("services.CalendarService.SuggestTaskForEmail", props.emailId)
      .then((got) => {
        if (got && typeof got === "object" && shows(got)) {
          setS(got);
          setTitle(got.title);
          setDay(got.dueDate);
        }
      })
      .catch(() => setS(null));
  }, [props.emailId]);
  if (done)
    return (
      <p class="task-suggestion-done" role="status">
        {done}
      </p>
    );
  if (!s) return null;
  const run = async (what: () => Promise<unknown>, after: string) => {
    setBusy(true);
    try {
      await what();
      setError(null);
      setDone(after);
    } catch (e) {
      setError(worded(e, "Kestiva couldn't add the to-do."));
    } finally {
      setBusy(false);
    }
  };
  // The field as it stands: typing may be ahead of this render.
  const add = (placement: string, when: string) =>
    run(
      () => call("services.CalendarService.AddTaskFromEmail", s.emailId, field.current?.value ?? title, placement, when),
      "Added to your to-dos.",
    );
  return (
    <section class="task-suggestion-card" aria-label="To-do suggestion">
      <p class="ts-due">
        Due {s.dueLabel}
        {s.dueText ? ` (“${s.dueText}”)` : ""}
      </p>
      <input ref={field} name="task-suggestion-title" aria-label="To-do" value={title} onInput={(ev) => setTitle(ev.currentTarget.value)} />
      <div class="ts-actions">
        <button type="button" disabled={busy} onClick={() => void add("this_week", "")}>
          This week
        </button>
        <button type="button" disabled={busy} onClick={() => void add("next_week", "")}>
          Next week
        </button>
        <button type="button" disabled={busy} onClick={() => void add("due_date", s.dueDate)}>
          On {s.dueLabel}
        </button>
        <input type="date" name="task-suggestion-day" aria-label="Another day" value={day} onInput={(ev) => setDay(ev.currentTarget.value)} />
        <button type="button" disabled={busy || !day} onClick={() => void add("date", day)}>
          On that day
        </button>
        <button
          type="button"
          class="ts-dismiss"
          disabled={busy}
          onClick={() => void run(() => call("services.CalendarService.DismissTaskSuggestion", s.emailId), "Suggestion dismissed.")}
        >
          Dismiss
        </button>
      </div>
      {error && <ErrorDetails error={error} />}
    </section>
  );
}
