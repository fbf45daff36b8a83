// The calendar's settings: event reminders (in Notifications) and the
// user's working hours, with the free times they give.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import * as cal from "../stores/calendar";
import { ErrorLine, Panel, useAction } from "./SettingsParts";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

interface ReminderSettings {
  enabled: boolean;
  leadMinutes: number;
  leadChoices: number[];
}

export function ReminderSettingsPanel() {
  const [s, setS] = useState<ReminderSettings | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  const load = () =>
    call<ReminderSettings>("services.EventReminderService.GetEventReminderSettings")
      .then(setS)
      .catch((e) => setError(worded(e, "Kestiva couldn't read the reminder settings.")));
  useEffect(() => {
    void load();
  }, []);
  const run = async (f: () => Promise<unknown>) => {
    try {
      await f();
      setError(null);
    } catch (e) {
      setError(worded(e, "Kestiva couldn't change the reminders."));
    }
    void load();
  };
  if (!s) return null;
  return (
    <Panel title="Event reminders">
      <label class="check">
        <input
          type="checkbox"
          name="event-reminders"
          checked={s.enabled}
          onChange={(e) => void run(() => call("services.EventReminderService.SetEventRemindersEnabled", e.currentTarget.checked))}
        />
        Remind me of upcoming events
      </label>
      <label>
        Remind me{" "}
        <select
          name="event-reminder-lead"
          value={String(s.leadMinutes)}
          disabled={!s.enabled}
          onChange={(e) => void run(() => call("services.EventReminderService.SetEventReminderLead", Number(e.currentTarget.value)))}
        >
          {(s.leadChoices ?? [5, 10, 15, 30]).map((m) => (
            <option key={m} value={String(m)}>
              {m} minutes
            </option>
          ))}
        </select>{" "}
        before
      </label>
      {error && <ErrorDetails error={error} />}
    </Panel>
  );
}

const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

export function WorkingHoursSettings() {
  const saved = cal.workingHours.value;
  const [draft, setDraft] = useState<cal.WorkingHours | null>(null);
  const [slots, setSlots] = useState<cal.FreeSlot[] | null>(null);
  const [busy, error, run] = useAction();
  const loadSlots = () =>
    cal
      .freeSlots(3, 0)
      .then(setSlots)
      .catch(() => setSlots(null));
  useEffect(() => {
    void cal.loadWorkingHours();
  }, []);
  useEffect(() => {
    if (saved) {
      setDraft(saved);
      void loadSlots();
    }
  }, [saved]);
  if (!draft) return <p class="hint">Loading…</p>;
  // Functional updates: several fields may change before the next render.
  const change = (patch: Partial<cal.WorkingHours>) => setDraft((h) => (h ? { ...h, ...patch } : h));
  const day = (i: number, patch: Partial<cal.WorkingDay>) =>
    setDraft((h) => (h ? { ...h, days: h.days.map((d) => (d.day === i ? { ...d, ...patch } : d)) } : h));
  return (
    <div>
      <Panel title="When you take meetings">
        <table class="working-days">
          <tbody>
            {draft.days.map((d) => (
              <tr key={d.day} data-day={d.day}>
                <th scope="row">
                  <label class="check">
                    <input type="checkbox" name={"on-" + d.day} checked={d.on} onChange={(ev) => day(d.day, { on: ev.currentTarget.checked })} />
                    {weekdays[d.day]}
                  </label>
                </th>
                <td>
                  <input
                    name={"start-" + d.day}
                    aria-label={weekdays[d.day] + " from"}
                    value={d.start}
                    size={5}
                    disabled={!d.on}
                    onInput={(ev) => day(d.day, { start: ev.currentTarget.value })}
                  />
                  {" – "}
                  <input
                    name={"end-" + d.day}
                    aria-label={weekdays[d.day] + " to"}
                    value={d.end}
                    size={5}
                    disabled={!d.on}
                    onInput={(ev) => day(d.day, { end: ev.currentTarget.value })}
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <label>
          Time zone{" "}
          <input
            name="working-zone"
            placeholder={saved?.effectiveTimeZone || "this computer's"}
            value={draft.timeZone}
            onInput={(ev) => change({ timeZone: ev.currentTarget.value })}
          />
        </label>
        {saved?.timeZoneLabel && <p class="hint">Times are in {saved.timeZoneLabel}.</p>}
        <label>
          Meetings last{" "}
          <select
            name="meeting-minutes"
            value={String(draft.meetingMinutes)}
            onChange={(ev) => change({ meetingMinutes: Number(ev.currentTarget.value) })}
          >
            {[15, 30, 45, 60, 90, 120].map((m) => (
              <option key={m} value={String(m)}>
                {m} minutes
              </option>
            ))}
          </select>
        </label>
        <label class="check">
          <input type="checkbox" name="clock24h" checked={draft.clock24h} onChange={(ev) => change({ clock24h: ev.currentTarget.checked })} />
          Show times on a 24-hour clock
        </label>
        <button type="button" disabled={busy} onClick={() => void run(() => cal.saveWorkingHours(draft))}>
          Save
        </button>
        <ErrorLine error={error} />
      </Panel>
      <Panel title="Times you would offer">
        {slots === null ? (
          <p class="hint">No free times could be found.</p>
        ) : slots.length === 0 ? (
          <p class="hint">No free time in the next 5 working days.</p>
        ) : (
          <ul class="free-slots" role="list">
            {slots.map((s) => (
              <li key={s.start}>{s.label}</li>
            ))}
          </ul>
        )}
      </Panel>
    </div>
  );
}
