// Settings › Privacy: the switch for remote images, and the senders whose
// images always load and whose trackers may be loaded, each removable.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { on } from "../events";
import { ErrorLine, Panel, useAction } from "./SettingsParts";

interface SenderRule {
  accountId: number;
  accountEmail: string;
  senderEmail: string;
  addedAt: string;
}

export function PrivacySettings() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [images, setImages] = useState<SenderRule[]>([]);
  const [trackers, setTrackers] = useState<SenderRule[]>([]);
  const [busy, error, run] = useAction();
  const reload = async () => {
    const [isOn, imgs, trk] = await Promise.all([
      call<boolean>("services.EmailService.RemoteImagesEnabled"),
      call<SenderRule[]>("services.EmailService.ListShowImagesSenders"),
      call<SenderRule[]>("services.EmailService.ListAllowTrackersSenders"),
    ]);
    setEnabled(isOn);
    setImages(Array.isArray(imgs) ? imgs : []);
    setTrackers(Array.isArray(trk) ? trk : []);
  };
  useEffect(() => {
    void run(reload);
    return on("image_prefs:changed", () => void run(reload));
  }, []);
  const list = (rules: SenderRule[], method: string, empty: string) =>
    rules.length === 0 ? (
      <p class="hint">{empty}</p>
    ) : (
      <ul class="sender-rules">
        {rules.map((r) => (
          <li key={`${r.accountId}|${r.senderEmail}`}>
            <span class="sender">{r.senderEmail}</span> <span class="hint">{r.accountEmail}</span>{" "}
            <button
              type="button"
              disabled={busy}
              aria-label={`Remove ${r.senderEmail}`}
              onClick={() => void run(async () => {
                await call(method, r.accountId, r.senderEmail, false);
                await reload();
              })}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
    );
  return (
    <div class="settings-privacy">
      <Panel title="Remote images">
        <label>
          <input
            type="checkbox"
            checked={enabled === true}
            disabled={enabled === null || busy}
            onChange={(e) => {
              const want = (e.currentTarget as HTMLInputElement).checked;
              void run(async () => {
                await call("services.EmailService.SetRemoteImagesEnabled", want);
                await reload();
              });
            }}
          />{" "}
          Load remote images in mail
        </label>
        <p class="hint">
          With a sync server that keeps your mail, images come through it, so senders never see this computer; otherwise this
          computer loads them when you ask. Trackers are never loaded unless you allow them.
        </p>
      </Panel>
      <Panel title="Always load images from">
        {list(images, "services.EmailService.SetSenderShowImages", "No sender yet.")}
      </Panel>
      <Panel title="Trackers allowed from">
        {list(trackers, "services.EmailService.SetSenderAllowTrackers", "No sender yet.")}
      </Panel>
      <ErrorLine error={error} />
    </div>
  );
}
