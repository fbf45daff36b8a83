// What the user sees of accounts the sync server syncs: the set-up line
// while the server downloads their mail (or the server's error when it
// cannot get it), and "Load older mail" at the end of the list.
import {
  canLoadOlder,
  cloudAccountsInView,
  loadOlderMail,
  olderBusy,
  olderError,
  olderNote,
  setupProgress,
} from "../stores/cloudmirror";
import { type HubProblem, hubProblemLine } from "../logic/cloudhealth";
import { hubReachLine } from "../logic/hubreach";
import { crossDeviceStatus } from "../stores/crossdevice";
import { ErrorDetails } from "./ErrorDetails";

function count(n: number): string {
  return n.toLocaleString("en-US");
}

// What the server reports it cannot do comes first: a download that stands
// still because every connection to the mail server fails is not progress.
function HubProblems(props: { list: HubProblem[] }) {
  return (
    <>
      {props.list.map((x) => {
        const line = hubProblemLine(x);
        return (
          <div class="progress-line cloud-setup hub-problem" role="alert" key={x.email}>
            <ErrorDetails inline error={line} />
          </div>
        );
      })}
    </>
  );
}

export function CloudSetupProgress() {
  const p = setupProgress.value;
  if (!p || p.accountsTotal === 0) return null;
  // What the server said before it went out of reach may be over by now
  // (its download moved on, a failure passed): the status line says that
  // it is out of reach, and nothing here speaks for it meanwhile.
  if (hubReachLine(crossDeviceStatus.value)) return null;
  if (p.problems.length > 0) return <HubProblems list={p.problems} />;
  if (p.complete) return null;
  if (!p.serverReachable) {
    return (
      <div class="progress-line cloud-setup" role="status">
        Waiting for your sync server to report its download…
      </div>
    );
  }
  const total = Math.max(p.messagesServer, p.messagesLocal, 1);
  const accounts = `${p.accountsReady} of ${p.accountsTotal} ${p.accountsTotal === 1 ? "account" : "accounts"} ready`;
  // Everything the server holds so far is here: what is left is older mail
  // the server has yet to fetch, and no count of it is known.
  if (p.messagesLocal >= p.messagesServer) {
    return (
      <div class="progress-line cloud-setup" role="status">
        <span>
          Your sync server is fetching older mail: {accounts}, {count(p.messagesLocal)}{" "}
          {p.messagesLocal === 1 ? "message" : "messages"} on this computer so far
        </span>
        <progress />
      </div>
    );
  }
  return (
    <div class="progress-line cloud-setup" role="status">
      <span>
        Your sync server is downloading your mail: {accounts}, {count(p.messagesLocal)} of{" "}
        {count(p.messagesServer)} messages on this computer
      </span>
      <progress max={total} value={Math.min(p.messagesLocal, total)} />
    </div>
  );
}

export function LoadOlderMail() {
  if (!cloudAccountsInView.value.length) return null;
  const note = olderNote.value;
  const err = olderError.value;
  return (
    <div class="list-foot load-older">
      {canLoadOlder.value && (
        <button type="button" disabled={olderBusy.value} onClick={() => void loadOlderMail()}>
          {olderBusy.value ? "Loading older mail…" : "Load older mail"}
        </button>
      )}
      {note && (
        <span class="hint" role="status">
          {note}
        </span>
      )}
      {err && <ErrorDetails inline error={err} />}
    </div>
  );
}
