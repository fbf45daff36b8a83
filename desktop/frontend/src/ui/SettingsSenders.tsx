// Settings › Senders: the VIPs of each account, the senders the tab rules
// treat as VIPs, muted senders and the kinds of suggestion the user turned
// off, each with the control that undoes it.
import { useEffect } from "preact/hooks";
import { suggestionKindName } from "../logic/senders";
import { accounts } from "../stores/accounts";
import * as senders from "../stores/senders";
import { settingsGroup } from "../stores/settings";
import { ErrorLine, GroupPicker, Panel, useAction } from "./SettingsParts";

function who(s: senders.ListedSender): string {
  return s.displayName ? `${s.displayName} <${s.senderEmail}>` : s.senderEmail;
}

function count(n: number): string {
  return n === 1 ? "1 message" : `${n} messages`;
}

export function SendersSettings() {
  const group = settingsGroup.value;
  const inGroup = accounts.value.filter((a) => a.group_id === group);
  const ids = inGroup.map((a) => a.id);
  const [busy, error, run] = useAction();
  const reload = () => senders.loadSenderLists(ids, group);
  useEffect(() => {
    void run(reload);
  }, [group, ids.join(",")]);
  if (group === null) return <p class="hint">Add an account first.</p>;
  const change = (fn: () => Promise<void>) => void run(async () => {
    await fn();
    await reload();
  });
  const muted = senders.mutedSenders.value.filter((m) => ids.includes(m.accountId));
  const email = (id: number) => inGroup.find((a) => a.id === id)?.email ?? "";
  const several = inGroup.length > 1;
  return (
    <div class="settings-senders">
      <GroupPicker />
      <Panel title="VIPs">
        {inGroup.every((a) => !(senders.vipSenders.value[a.id] ?? []).length) && <p class="hint">No VIP yet.</p>}
        {inGroup.map((a) => {
          const list = senders.vipSenders.value[a.id] ?? [];
          if (!list.length) return null;
          return (
            <ul class="sender-list vips" role="list" key={a.id} aria-label={several ? `VIPs of ${a.email}` : "VIPs"}>
              {list.map((s) => (
                <li key={s.senderEmail} class="field-row">
                  <span class="who">{who(s)}</span>
                  <span class="hint">{count(s.emailCount)}{several ? ` · ${a.email}` : ""}</span>
                  <button type="button" disabled={busy} onClick={() => change(() => senders.removeVIP(a.id, s.senderEmail))}>
                    Remove
                  </button>
                </li>
              ))}
            </ul>
          );
        })}
      </Panel>
      <Panel title="Treated as VIP by tab rules">
        <p class="hint">Their mail lands in VIP through a tab rule, without a VIP decision.</p>
        {inGroup.map((a) => {
          const list = senders.autoVIPSenders.value[a.id] ?? [];
          if (!list.length) return null;
          return (
            <ul class="sender-list auto-vips" role="list" key={a.id}>
              {list.map((s) => (
                <li key={s.senderEmail} class="field-row">
                  <span class="who">{who(s)}</span>
                  <span class="hint">
                    {count(s.emailCount)}
                    {s.important ? " · important" : ""}
                    {several ? ` · ${a.email}` : ""}
                  </span>
                  <button type="button" disabled={busy} onClick={() => change(() => senders.makeVIP(a.id, s.senderEmail))}>
                    Make VIP
                  </button>
                </li>
              ))}
            </ul>
          );
        })}
      </Panel>
      <Panel title="Muted senders">
        {!muted.length && <p class="hint">No sender is muted.</p>}
        <ul class="sender-list muted" role="list">
          {muted.map((m) => (
            <li key={`${m.accountId}|${m.senderEmail}`} class="field-row">
              <span class="who">{m.senderEmail}</span>
              {several && <span class="hint">{email(m.accountId)}</span>}
              <button type="button" disabled={busy} onClick={() => change(() => senders.unmuteSender(m.accountId, m.senderEmail))}>
                Unmute
              </button>
            </li>
          ))}
        </ul>
      </Panel>
      <Panel title="Suggestions turned off">
        {!senders.stoppedKinds.value.length && <p class="hint">Every kind of suggestion is on.</p>}
        <ul class="sender-list stopped" role="list">
          {senders.stoppedKinds.value.map((k) => (
            <li key={k} class="field-row">
              <span class="who">{suggestionKindName(k)}</span>
              <button type="button" disabled={busy} onClick={() => change(() => senders.resumeKind(group, k))}>
                Turn on
              </button>
            </li>
          ))}
        </ul>
      </Panel>
      <ErrorLine error={error} />
    </div>
  );
}

// Settings › Notifications: native notices for VIP mail and security codes.
export function VIPNotificationSettings() {
  const [busy, error, run] = useAction();
  useEffect(() => {
    void run(() => senders.loadVIPNotices());
  }, []);
  const v = senders.vipNotices.value;
  return (
    <Panel title="VIPs and security codes">
      <label class="check">
        <input
          type="checkbox"
          checked={!!v?.vip}
          disabled={busy || !v}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            void run(() => senders.setVIPNotices("vip", on));
          }}
        />
        Notify me of new mail from VIPs
      </label>
      <label class="check">
        <input
          type="checkbox"
          checked={!!v?.security}
          disabled={busy || !v}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            void run(() => senders.setVIPNotices("security", on));
          }}
        />
        Notify me of security codes
      </label>
      {senders.noticesDenied.value && (
        <p class="hint" role="status">
          The system does not let Kestiva show notifications; allow them in the system settings.
        </p>
      )}
      <button type="button" disabled={busy} onClick={() => void run(() => senders.sendTestNotice())}>
        Send a test
      </button>
      <ErrorLine error={error} />
    </Panel>
  );
}
