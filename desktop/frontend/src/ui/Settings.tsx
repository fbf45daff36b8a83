// The settings view: a list of sections on the left, the open section on the
// right. Opened from the title bar or the tray's "Settings…".
import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { closeSettings, section, sections, type Section } from "../stores/settings";
import { AccountsSettings } from "./SettingsAccounts";
import { AISettings } from "./SettingsAI";
import { AppearanceSettings, NotificationSettings } from "./SettingsAppearance";
import { WorkingHoursSettings } from "./SettingsCalendar";
import { ConnectorsSettings } from "./SettingsConnectors";
import { HistorySettings } from "./SettingsHistory";
import { LearningsSettings } from "./SettingsLearnings";
import { SendersSettings } from "./SettingsSenders";
import { PrivacySettings } from "./SettingsPrivacy";
import { TabsSettings } from "./SettingsTabs";
import { UpdatesSettings } from "./Update";
import { PhoneSettings } from "./SettingsPhone";
import { SyncSettings } from "./SettingsSync";
import { WatchSettings } from "./Watches";
import { MonitoringSettings } from "./SettingsMonitoring";
import { NoticeStrip } from "./Status";

const views: Record<Section, () => JSX.Element> = {
  accounts: AccountsSettings,
  tabs: TabsSettings,
  history: HistorySettings,
  connectors: ConnectorsSettings,
  appearance: AppearanceSettings,
  notifications: NotificationSettings,
  "working-hours": WorkingHoursSettings,
  senders: SendersSettings,
  privacy: PrivacySettings,
  ai: AISettings,
  learnings: LearningsSettings,
  watches: WatchSettings,
  updates: UpdatesSettings,
  phone: PhoneSettings,
  sync: SyncSettings,
  monitoring: MonitoringSettings,
};

export function Settings() {
  const heading = useRef<HTMLHeadingElement>(null);
  const current = section.value;
  useEffect(() => heading.current?.focus(), [current]);
  const View = views[current];
  const onKey = (ev: KeyboardEvent) => {
    if (ev.key !== "Escape" || ev.defaultPrevented) return;
    const t = ev.target as HTMLElement | null;
    if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT")) return;
    ev.preventDefault();
    ev.stopPropagation();
    closeSettings();
  };
  return (
    <main class="settings" onKeyDown={onKey}>
      <nav class="settings-nav" aria-label="Settings sections">
        <ul role="list">
          {sections.map((s) => (
            <li key={s.id}>
              <button
                type="button"
                class={"place" + (s.id === current ? " current" : "")}
                aria-current={s.id === current ? "page" : undefined}
                onClick={() => (section.value = s.id)}
              >
                {s.name}
              </button>
            </li>
          ))}
        </ul>
        <button type="button" class="settings-close" onClick={closeSettings}>
          Back to mail
        </button>
      </nav>
      <div class="settings-body">
        <h2 tabIndex={-1} ref={heading}>
          {sections.find((s) => s.id === current)?.name}
        </h2>
        <View />
      </div>
      <NoticeStrip />
    </main>
  );
}
