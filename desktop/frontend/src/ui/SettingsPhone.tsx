// Settings › Phone: the companion (PhoneCompanion), and the check of the
// phone app's code that the relay serves, with its warning while the last
// check raised the alert.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { on } from "../events";
import { Panel } from "./SettingsParts";
import { PhoneCompanion } from "./SettingsPhoneCompanion";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

interface ShellAudit {
  state: string;
  build: string;
  highestBuild: string;
  detail: string;
  checkedAt: number;
  alert: boolean;
}

export function PhoneSettings() {
  const [audit, setAudit] = useState<ShellAudit | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  useEffect(() => {
    const load = () =>
      call<ShellAudit>("services.LumbetService.LumbetShellAudit")
        .then((a) => {
          setAudit(a && typeof a === "object" ? a : null);
          setError(null);
        })
        .catch((e) => setError(worded(e, "Kestiva couldn't read the phone companion's state.")));
    void load();
    return on("lumbet:shell-audit", () => void load());
  }, []);
  return (
    <div class="settings-phone">
      <PhoneCompanion />
      <Panel title="Phone app check">
        {audit?.alert && (
          <p class="error shell-audit-warning" role="alert">
            Warning: the phone app the relay serves is not the signed release. Do not sign in on the phone until
            this is resolved. {audit.detail}
          </p>
        )}
        {audit && !audit.alert && <p class="shell-audit-detail">{audit.detail || "Not checked yet."}</p>}
        {audit?.checkedAt ? (
          <p class="hint">Last checked {new Date(audit.checkedAt).toLocaleString()}{audit.build ? ` (build ${audit.build})` : ""}.</p>
        ) : null}
        {error && <ErrorDetails error={error} />}
      </Panel>
    </div>
  );
}
