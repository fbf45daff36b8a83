// "Sync now" for the account group in view: its accounts' live sessions
// look at their servers at once (unread state, moves and new mail), and
// accounts the sync server keeps are pulled from it.
import { useState } from "preact/hooks";
import { call } from "../api";
import { currentGroupId } from "../stores/accounts";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

export function SyncNowButton() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<WordedError | null>(null);
  const group = currentGroupId.value;
  if (group === null || group <= 0) return null;
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      await call("services.SyncService.SyncNowForGroup", group);
    } catch (e) {
      setError(worded(e, "Kestiva couldn't sync now."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="sync-now">
      <button type="button" class="sync-now-button" disabled={busy} onClick={() => void run()} title="Check this mailbox's servers for mail now">
        {busy ? "Syncing…" : "Sync now"}
      </button>
      {error && <ErrorDetails error={error} />}
    </div>
  );
}
