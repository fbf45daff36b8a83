// Appearance (theme, keeping Kestiva in the tray) and notifications (which
// tabs announce new mail, instant push on this computer).
import { useEffect } from "preact/hooks";
import * as st from "../stores/settings";
import { ErrorLine, GroupPicker, Panel, useAction } from "./SettingsParts";
import { ReminderSettingsPanel } from "./SettingsCalendar";
import { VIPNotificationSettings } from "./SettingsSenders";

const themes: { value: string; name: string }[] = [
  { value: "", name: "Same as the system" },
  { value: "light", name: "Light" },
  { value: "dark", name: "Dark" },
];

export function AppearanceSettings() {
  const [busy, error, run] = useAction();
  useEffect(() => {
    void run(() => st.loadAppearance());
  }, []);
  const current = st.theme.value === "light" || st.theme.value === "dark" ? st.theme.value : "";
  return (
    <div class="settings-appearance">
      <Panel title="Theme">
        <fieldset class="choices" disabled={busy}>
          <legend>Window theme</legend>
          {themes.map((t) => (
            <label key={t.value} class="check">
              <input
                type="radio"
                name="window-theme"
                value={t.value || "system"}
                checked={current === t.value}
                onChange={() => void run(() => st.setTheme(t.value))}
              />
              {t.name}
            </label>
          ))}
        </fieldset>
      </Panel>
      <Panel title="Window">
        <label class="check">
          <input
            type="checkbox"
            checked={!!st.keepRunning.value}
            disabled={busy || st.keepRunning.value === null}
            onChange={(e) => void run(() => st.setKeepRunning(e.currentTarget.checked))}
          />
          Keep running in the tray when the window is closed
        </label>
      </Panel>
      <ErrorLine error={error} />
    </div>
  );
}

export function NotificationSettings() {
  return (
    <>
      <MailNotificationSettings />
      <VIPNotificationSettings />
      <ReminderSettingsPanel />
    </>
  );
}

function MailNotificationSettings() {
  const group = st.settingsGroup.value;
  const [busy, error, run] = useAction();
  useEffect(() => {
    void run(() => st.loadLocalPush());
  }, []);
  useEffect(() => {
    if (group !== null) void run(() => st.loadTabs(group));
  }, [group]);
  const push = st.localPush.value;
  return (
    <div class="settings-notifications">
      {group !== null && (
        <Panel title="New mail in tabs">
          <GroupPicker />
          <p class="hint">Tabs that announce new mail. This choice holds for every group.</p>
          <ul class="tab-list" role="list">
            {st.groupTabs.value.map((t) => (
              <li key={t.id} class="field-row">
                <label class="check">
                  <input
                    type="checkbox"
                    checked={!!t.notify_on_new}
                    disabled={busy}
                    onChange={(e) => void run(() => st.setTabNotify(group, t.id, e.currentTarget.checked))}
                  />
                  {t.name}
                </label>
                <label class="check">
                  <input
                    type="checkbox"
                    checked={!!t.arrive_as_read}
                    disabled={busy}
                    onChange={(e) => void run(() => st.setArriveAsRead(group, t.id, e.currentTarget.checked))}
                  />
                  Mark new mail here as read
                </label>
              </li>
            ))}
          </ul>
        </Panel>
      )}
      <Panel title="Instant Gmail push">
        <label class="check">
          <input
            type="checkbox"
            checked={!!push?.enabled}
            disabled={busy || !push}
            onChange={(e) => void run(() => st.setLocalPush(e.currentTarget.checked))}
          />
          Receive Gmail instantly on this computer
        </label>
        {push && (
          <p class="hint" role="status">
            {push.active ? "Running" : "Not running"}
            {push.accountCount > 0 ? ` for ${push.accountCount} Gmail account${push.accountCount === 1 ? "" : "s"}` : ""}
          </p>
        )}
      </Panel>
      <ErrorLine error={error} />
    </div>
  );
}
