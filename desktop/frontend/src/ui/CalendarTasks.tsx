// The to-do tray of the calendar's week: add a to-do, tick it off, dismiss
// or reopen it, and schedule it into a free time of the user's calendar.
import { useState } from "preact/hooks";
import * as cal from "../stores/calendar";
import { ErrorDetails } from "./ErrorDetails";

function TaskRow(props: { t: cal.ChecklistItem }) {
  const t = props.t;
  const busy = cal.taskBusy.value === t.id;
  const done = t.state === "done";
  return (
    <li class={"task " + t.state + (t.rolled ? " rolled" : "")} data-task-id={t.id}>
      <label class="check">
        <input
          type="checkbox"
          name="task-done"
          checked={done}
          disabled={busy || t.state === "scheduled"}
          onChange={(ev) => void cal.setTaskState(t.id, ev.currentTarget.checked ? "done" : "open")}
        />
        <span class="task-text">{t.text}</span>
      </label>
      {t.rolled && <span class="task-rolled"> · from an earlier week</span>}
      {t.state === "scheduled" && t.schedStart && (
        <span class="task-when"> · on the calendar {new Date(t.schedStart).toLocaleString()}</span>
      )}
      {t.state === "open" && cal.tray.value.canSchedule && (
        <button type="button" disabled={busy} onClick={() => void cal.scheduleTask(t)}>
          Schedule
        </button>
      )}
      {t.state === "scheduled" && (
        <button type="button" disabled={busy} onClick={() => void cal.setTaskState(t.id, "open")}>
          Reopen
        </button>
      )}
      {t.state !== "done" && (
        <button type="button" class="task-dismiss" aria-label={"Dismiss " + t.text} disabled={busy} onClick={() => void cal.setTaskState(t.id, "dismissed")}>
          ×
        </button>
      )}
    </li>
  );
}

export function TaskTray() {
  const [text, setText] = useState("");
  const tasks = cal.tray.value.tasks;
  return (
    <section class="cal-tasks" aria-label="To-dos">
      <h3>To-dos</h3>
      <form
        class="task-add"
        onSubmit={(ev) => {
          ev.preventDefault();
          // The field as it stands: typing may be ahead of this render.
          const field = ev.currentTarget.querySelector<HTMLInputElement>("input[name=task-text]");
          void cal.addTask(field?.value ?? text).then((ok) => ok && setText(""));
        }}
      >
        <input name="task-text" aria-label="New to-do" placeholder="Add a to-do" value={text} onInput={(ev) => setText(ev.currentTarget.value)} />
        <button type="submit">Add</button>
      </form>
      {cal.taskError.value && <ErrorDetails error={cal.taskError.value} />}
      {tasks.length === 0 ? (
        <p class="hint">Nothing to do this week.</p>
      ) : (
        <ul role="list">
          {tasks.map((t) => (
            <TaskRow key={t.id} t={t} />
          ))}
        </ul>
      )}
    </section>
  );
}
