// The notice onboarding shows after a clean start moved the old data aside,
// until the user dismisses it or the first account is being added.
import { useEffect } from "preact/hooks";
import { dismissCleanStart, loadSyncStatus, logOnboarding, syncStatus } from "../stores/localhub";

export function CleanStartNotice() {
  useEffect(() => {
    void loadSyncStatus().then((st) => {
      if (st?.cleanStartBackup) {
        logOnboarding("onboarding: clean start notice shown (the old data is in " + st.cleanStartBackup + ")");
      }
    });
  }, []);
  const backup = syncStatus.value?.cleanStartBackup;
  if (!backup) return null;
  return (
    <div class="clean-start-notice" role="note">
      <p>
        Kestiva started fresh on this computer. Your earlier data was kept, not deleted: it is in{" "}
        <code class="clean-start-path">{backup}</code>.
      </p>
      <button type="button" onClick={() => void dismissCleanStart()}>
        Dismiss
      </button>
    </div>
  );
}
