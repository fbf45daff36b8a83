// Settings › Accounts: cloud mode for a group and each of its accounts (the
// sync server syncs the mail and this computer mirrors it), with the note
// for a sign-in the sync server still holds after cloud mode went off. A
// group switched on joins the groups already on (the chosen set starts
// together); an account on a computer joined to a server elsewhere moves
// as a joined device's account does.
import { useEffect, useState } from "preact/hooks";
import { on } from "../events";
import { crossDeviceStatus, loadCrossDeviceStatus } from "../stores/crossdevice";
import {
  chosenGroups,
  disableCloudSync,
  disableGroupCloudSync,
  enableCloudSync,
  ensureHubProvision,
  groupFailures,
  groupSyncStatus,
  groupSyncStatuses,
  type GroupAccountState,
  type GroupSyncInfo,
  startCloudSync,
  stillOnServer,
} from "../stores/hubmoves";
import { accounts, removedElsewhere } from "../stores/accounts";
import { ErrorLine, useAction } from "./SettingsParts";

// An account onto the sync server: joined to a server elsewhere, as a
// joined device provisions it; else with its sign-in handed over.
async function moveToHub(accountId: number): Promise<string | void> {
  if (crossDeviceStatus.value?.deviceSyncMode !== "remote_hub") return enableCloudSync(accountId);
  const moved = await ensureHubProvision(accountId);
  if (!moved) return "The account still syncs on this computer; your sync server did not take it over.";
}

// Nothing syncs it until it has a sign-in here, which it would need to move
// to the sync server too.
function noSignInHere(a: GroupAccountState): boolean {
  const acc = accounts.value.find((x) => x.id === a.accountId);
  return !a.cloud && !!acc && removedElsewhere(acc);
}

export function GroupCloudSync(props: { group: number }) {
  const [info, setInfo] = useState<GroupSyncInfo | null>(null);
  const [busy, error, act] = useAction();
  const load = () => groupSyncStatus(props.group).then(setInfo, () => setInfo(null));
  useEffect(() => {
    void loadCrossDeviceStatus();
    void load();
    return on("setup:changed", () => void load());
  }, [props.group]);
  const st = crossDeviceStatus.value;
  if (!st?.serverUrl || !info) return null;
  // A group switch answers per account: the ones that could not move are
  // the error to show.
  const run = async (fn: () => Promise<string | void>) => {
    await act(async () => {
      const failed = await fn();
      if (failed) throw new Error(failed);
    });
    void loadCrossDeviceStatus();
    void load();
  };
  return (
    <div class="cloud-mode" data-group={props.group}>
      <label class="cloud-mode-group">
        <input
          type="checkbox"
          checked={info.enabled}
          disabled={busy}
          onChange={() =>
            run(async () => {
              if (info.enabled) return groupFailures(await disableGroupCloudSync(props.group));
              // Switched on, the chosen groups (this one and those already
              // on) start in cloud mode together, with this computer's
              // changes uploaded and the sync key secured.
              await startCloudSync(chosenGroups(await groupSyncStatuses(), props.group, true));
            })
          }
        />
        Sync this group through your sync server
      </label>
      <ul class="cloud-mode-accounts" role="list">
        {info.accounts.map((a) => (
          <li key={a.accountId} data-account={a.accountId}>
            <label>
              <input
                type="checkbox"
                checked={a.cloud}
                disabled={busy || noSignInHere(a)}
                onChange={() => run(() => (a.cloud ? disableCloudSync(a.accountId) : moveToHub(a.accountId)))}
              />
              {a.email}:{" "}
              {a.cloud
                ? "synced by your sync server"
                : noSignInHere(a)
                  ? "not synced: this computer has no sign-in for it"
                  : "synced by this computer"}
            </label>
            {!a.cloud && stillOnServer(st.pendingCredentialDeletions, a.email) && (
              <span class="hint cloud-mode-pending">Its sign-in is still on your sync server; it goes at the next sync.</span>
            )}
          </li>
        ))}
      </ul>
      <ErrorLine error={error} />
    </div>
  );
}
