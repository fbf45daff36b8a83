// Onboarding, "Use on several devices": this computer as the sync server
// (warned when another one already gets the same mail), connecting to the
// sync server another device runs with its link or found by an address, or
// not now. A computer that holds an earlier install's sync server keeps it
// or moves to one elsewhere.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../api";
import {
  chooseConnectToHub,
  chooseConnectToHubFromAdopted,
  chooseStartHere,
  chooseStartHereAnyway,
  enableCrossDeviceRemote,
  isSecondHubWarning,
} from "../stores/hubmoves";
import { loadSyncStatus, syncStatus } from "../stores/localhub";
import { JoinByAddress } from "./JoinByAddress";
import { type WordedError, wordError } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

type Step = "ask" | "connect" | "done";

// `firstRun`: before any account is set up, a computer that holds an
// earlier install's sync server is asked whether to keep it or to use a
// server elsewhere.
export function UseOnSeveralDevices(props: { firstRun?: boolean }) {
  const [step, setStep] = useState<Step>("ask");
  const [link, setLink] = useState("");
  const [warning, setWarning] = useState<string | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => void loadSyncStatus(), []);
  const st = syncStatus.value;
  const adopted = !!props.firstRun && !!st?.localHubAdopted && st?.hubPlan === "local";
  // Choosing to connect settles the plan; the link and the search stay.
  // Before any account the stored plan says so too, so the connecting is
  // still offered after the page starts again, and whichever comes first,
  // the reloaded status or the choice's answer.
  const connecting = step === "connect" || (step === "ask" && !!props.firstRun && st?.hubPlan === "connect");
  const asking = step === "ask" && !connecting && (st?.hubPlan === "undecided" || adopted);
  // A refusal stays in view even when the plan it was about has settled.
  if (step === "done" || (!connecting && !asking && !error && !warning)) return null;
  const run = async (fn: () => Promise<unknown>, next: Step) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
      setWarning(null);
      setStep(next);
    } catch (e) {
      const text = errorText(e);
      if (isSecondHubWarning(text)) setWarning(text);
      else setError(wordError(text, "Kestiva couldn't set up the sync."));
    } finally {
      setBusy(false);
      void loadSyncStatus();
    }
  };
  return (
    <section class="onboarding-hub" aria-label="Use on several devices">
      <h2>Use Kestiva on several devices?</h2>
      {asking && adopted ? (
        <div class="onboarding-hub-adopted">
          <p>This computer already holds your Kestiva sync server from an earlier install.</p>
          <div class="buttons">
            <button type="button" class="primary" disabled={busy} onClick={() => setStep("done")}>
              Keep using it
            </button>
            <button type="button" disabled={busy} onClick={() => run(chooseConnectToHubFromAdopted, "connect")}>
              Use a sync server elsewhere
            </button>
          </div>
        </div>
      ) : asking ? (
        <div class="buttons">
          <button type="button" class="primary" disabled={busy} onClick={() => run(chooseStartHere, "done")}>
            Start here
          </button>
          <button type="button" disabled={busy} onClick={() => run(chooseConnectToHub, "connect")}>
            Connect to my server
          </button>
          <button type="button" disabled={busy} onClick={() => setStep("done")}>
            Not now
          </button>
        </div>
      ) : connecting ? (
        <form
          class="onboarding-hub-connect"
          onSubmit={(e) => {
            e.preventDefault();
            void run(() => enableCrossDeviceRemote(link), "done");
          }}
        >
          <label>
            Connection link from your sync server
            <input type="text" value={link} onInput={(e) => setLink((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" class="primary" disabled={busy || !link.trim()}>
            Connect
          </button>
        </form>
      ) : null}
      {connecting && (
        <div class="onboarding-hub-join">
          <p class="onboarding-hub-or">Or find it by an address:</p>
          <JoinByAddress
            onConnected={() => {
              setStep("done");
              void loadSyncStatus();
            }}
          />
        </div>
      )}
      {warning && (
        <div class="onboarding-hub-warning" role="alert">
          <p>{warning}.</p>
          <button type="button" disabled={busy} onClick={() => run(chooseStartHereAnyway, "done")}>
            Set up here anyway
          </button>
        </div>
      )}
      {error && <ErrorDetails error={error} />}
    </section>
  );
}
