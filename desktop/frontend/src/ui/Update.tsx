// The update banner above the panes and Settings › Updates.
import { useEffect } from "preact/hooks";
import { bannerActionLabel, bannerFor, checkSummary, installKindLabel, lastCheckedLabel, progressText } from "../logic/update";
import * as up from "../stores/update";
import { ErrorLine, Panel, useAction } from "./SettingsParts";
import { ErrorDetails } from "./ErrorDetails";

function selectWhole(el: HTMLElement) {
  const range = document.createRange();
  range.selectNodeContents(el);
  const sel = getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
}

export function UpdateBanner() {
  const s = up.updateStatus.value;
  const banner = s && bannerFor(s);
  if (!banner) return null;
  const busy = up.updateBusy.value;
  return (
    <section class={`update-banner ${banner.tone}`} aria-label="Update">
      <p role={banner.tone === "error" ? "alert" : "status"}>
        <span class="text">{banner.text}</span>
        {banner.note && <span class="note"> {banner.note}</span>}
      </p>
      {banner.progress && (
        <span class="update-progress">
          <progress
            aria-label="Download progress"
            max={banner.progress.total || 1}
            value={Math.min(banner.progress.received, banner.progress.total || 1)}
          />
          <span>{progressText(banner.progress.received, banner.progress.total)}</span>
        </span>
      )}
      {banner.command && (
        // The command as text, every character of it in view (a field's box
        // cut off the underscores of a package's name), taken whole by one
        // click or by the keyboard's focus, ready to copy.
        <code
          class="update-command"
          aria-label="Install command"
          tabIndex={0}
          onClick={(e) => selectWhole(e.currentTarget)}
          onFocus={(e) => selectWhole(e.currentTarget)}
        >
          {banner.command}
        </code>
      )}
      {banner.actions.map((a) => (
        <button type="button" key={a} disabled={busy} onClick={() => void up.runBannerAction(a)}>
          {bannerActionLabel(a)}
        </button>
      ))}
      {up.updateError.value && <ErrorDetails inline error={up.updateError.value} />}
    </section>
  );
}

export function UpdatesSettings() {
  const [busy, error, run] = useAction();
  useEffect(() => {
    void run(() => Promise.all([up.loadUpdateStatus(), up.loadUsagePing()]));
  }, []);
  const s = up.updateStatus.value;
  const checking = up.updateBusy.value || s?.state === "checking";
  return (
    <div class="settings-updates">
      <Panel title="Updates">
        {s && (
          <dl class="update-facts">
            <dt>Version</dt>
            <dd data-field="version">{s.currentVersion || "Unknown"}</dd>
            <dt>Channel</dt>
            <dd data-field="channel">{s.channel || "None"}</dd>
            <dt>Installed as</dt>
            <dd data-field="install-kind">{installKindLabel(s.installKind, s.installedFrom)}</dd>
            <dt>Last check</dt>
            <dd data-field="last-check">{lastCheckedLabel(s.lastCheckedAt)}</dd>
          </dl>
        )}
        <label class="check">
          <input
            type="checkbox"
            name="update-auto-check"
            checked={!!s?.autoCheck}
            disabled={busy || !s?.enabled}
            onChange={(e) => void run(() => up.setAutoCheck(e.currentTarget.checked))}
          />
          Check for updates automatically
        </label>
        <p class="update-actions">
          <button type="button" disabled={checking || !s?.enabled} onClick={() => void up.checkForUpdates()}>
            Check now
          </button>{" "}
          {s && (
            <span class="update-summary" role="status">
              {checkSummary(s)}
            </span>
          )}
        </p>
        <ErrorLine error={up.updateError.value} />
      </Panel>
      <Panel title="Usage ping">
        <label class="check">
          <input
            type="checkbox"
            name="usage-ping"
            checked={!!up.usagePingOn.value}
            disabled={busy || up.usagePingOn.value === null}
            onChange={(e) => void run(() => up.setUsagePing(e.currentTarget.checked))}
          />
          Send a daily usage ping
        </label>
        <p class="hint">Once a day: a random installation id, how Kestiva was installed and its version. Nothing else.</p>
      </Panel>
      <ErrorLine error={error} />
    </div>
  );
}
