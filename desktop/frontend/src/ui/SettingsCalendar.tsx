// The calendar's settings: event reminders (in Notifications).
import { useEffect, useState } from "preact/hooks";
import { call, errorText } from "../api";
import { Panel } from "./SettingsParts";

interface ReminderSettings {
  enabled: boolean;
  leadMinutes: number;
  leadChoices: number[];
}

export function ReminderSettingsPanel() {
  const [s, setS] = useState<ReminderSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () =>
    call<ReminderSettings>("services.EventReminderService.GetEventReminderSettings")
      .then(setS)
      .catch((e) => setError(errorText(e)));
  useEffect(() => {
    void load();
  }, []);
  const run = async (f: () => Promise<unknown>) => {
    try {
      await f();
      setError(null);
    } catch (e) {
      setError(errorText(e));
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
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </Panel>
  );
}
