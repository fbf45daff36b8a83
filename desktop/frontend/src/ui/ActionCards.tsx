// Cards of proposed actions, in the assistant's answer and in a work item's
// report: the assistant's sentence, Approve and Dismiss, the working hours
// editable before approval, and the result sentence once it is done.
import { useState } from "preact/hooks";
import * as aa from "../stores/agentactions";
import { ErrorDetails } from "./ErrorDetails";

const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

function HoursEditor(props: { hours: aa.WorkingHours; onChange: (h: aa.WorkingHours) => void }) {
  const h = props.hours;
  const setDay = (i: number, patch: Partial<aa.WorkingDay>) =>
    props.onChange({ ...h, days: h.days.map((d, j) => (j === i ? { ...d, ...patch } : d)) });
  return (
    <fieldset class="hours-editor" aria-label="Working hours">
      {h.days.map((d, i) => (
        <div class="hours-day" key={d.day}>
          <label>
            <input type="checkbox" checked={d.on} onChange={(e) => setDay(i, { on: (e.target as HTMLInputElement).checked })} />
            {DAYS[d.day] ?? String(d.day)}
          </label>
          <input
            aria-label={`${DAYS[d.day] ?? d.day} from`}
            value={d.start}
            disabled={!d.on}
            onInput={(e) => setDay(i, { start: (e.target as HTMLInputElement).value })}
          />
          <input
            aria-label={`${DAYS[d.day] ?? d.day} until`}
            value={d.end}
            disabled={!d.on}
            onInput={(e) => setDay(i, { end: (e.target as HTMLInputElement).value })}
          />
        </div>
      ))}
    </fieldset>
  );
}

function Card(props: { p: aa.ActionProposal }) {
  const p = props.p;
  const st = aa.cards.value[p.id] ?? {};
  const [hours, setHours] = useState<aa.WorkingHours | undefined>(p.args?.workingHours);
  const answered = !!st.done;
  return (
    <li class={"action-card" + (p.risk === "outward" ? " outward" : "")} data-tool={p.tool} data-state={st.done ?? ""}>
      <p class="action-say">{p.say}</p>
      {p.risk === "outward" && !answered && <p class="action-risk">Others will see this.</p>}
      {p.tool === "working_hours_set" && hours && !answered && <HoursEditor hours={hours} onChange={setHours} />}
      {st.error && <ErrorDetails error={st.error} />}
      {st.done === "approved" && <p class="action-result">{st.say}</p>}
      {st.done === "dismissed" && <p class="action-result">Dismissed.</p>}
      {!answered && (
        <div class="action-buttons">
          <button type="button" disabled={st.busy} onClick={() => void aa.approve(p, p.tool === "working_hours_set" ? hours : undefined)}>
            {st.busy ? "Working…" : "Approve"}
          </button>
          <button type="button" class="quiet" disabled={st.busy} onClick={() => void aa.dismiss(p)}>
            Dismiss
          </button>
        </div>
      )}
    </li>
  );
}

export function ActionCards(props: { actions: unknown }) {
  const list = aa.proposalsOf(props.actions);
  if (!list.length) return null;
  return (
    <ul class="action-cards" role="list" aria-label="Proposed actions">
      {list.map((p) => (
        <Card key={p.id} p={p} />
      ))}
    </ul>
  );
}
