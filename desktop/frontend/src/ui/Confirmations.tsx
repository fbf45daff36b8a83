// Block and unsubscribe ask first, saying what will happen; unsubscribe then
// shows what the list did.
import { useState } from "preact/hooks";
import { blockSender, deleteForever, emptyTrash, unsubscribe } from "../actions";
import { type UnsubscribeOutcome, unsubscribeOutcome, unsubscribePlan } from "../logic/unsubscribe";
import type { Email } from "../stores/lists";
import { closePicker } from "../stores/pickers";
import { Dialog } from "./Dialog";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

function senderOf(e: Email): string {
  const s = e.sender;
  if (!s?.email) return s?.name || "this sender";
  return s.name ? `${s.name} <${s.email}>` : s.email;
}

export function BlockConfirm(props: { target: Email }) {
  return (
    <Dialog label="Block sender" class="confirm" onClose={closePicker}>
      <h3>Block {senderOf(props.target)}?</h3>
      <p>Their mail in this account moves to the Blocked folder, including what is already here.</p>
      <div class="buttons">
        <button type="button" onClick={closePicker}>
          Cancel
        </button>
        <button
          type="button"
          class="primary"
          data-autofocus
          onClick={() => {
            closePicker();
            void blockSender(props.target);
          }}
        >
          Block
        </button>
      </div>
    </Dialog>
  );
}

export function UnsubscribeDialog(props: { target: Email }) {
  const [state, setState] = useState<"ask" | "busy" | "done">("ask");
  const [outcome, setOutcome] = useState<UnsubscribeOutcome | null>(null);
  const [error, setError] = useState<WordedError | null>(null);
  const go = async () => {
    setState("busy");
    setError(null);
    try {
      setOutcome(unsubscribeOutcome(await unsubscribe(props.target)));
      setState("done");
    } catch (e) {
      setError(worded(e, "Kestiva couldn't unsubscribe."));
      setState("ask");
    }
  };
  return (
    <Dialog label="Unsubscribe" class="confirm unsubscribe" onClose={closePicker}>
      <h3>Unsubscribe from {senderOf(props.target)}</h3>
      {state !== "done" && <p>{unsubscribePlan}</p>}
      {state === "busy" && (
        <p role="status" class="loading">
          Unsubscribing…
        </p>
      )}
      {error && <ErrorDetails error={error} />}
      {state === "done" && outcome && (
        <p role="status" class={"outcome" + (outcome.done ? " done" : "")}>
          {outcome.text}{" "}
          {outcome.url && (
            <a href={outcome.url} target="_blank" rel="noopener noreferrer">
              Open the list's page
            </a>
          )}
        </p>
      )}
      <div class="buttons">
        {state === "done" ? (
          <button type="button" class="primary" data-autofocus onClick={closePicker}>
            Close
          </button>
        ) : (
          <>
            <button type="button" onClick={closePicker}>
              Cancel
            </button>
            <button type="button" class="primary" data-autofocus disabled={state === "busy"} onClick={() => void go()}>
              Unsubscribe
            </button>
          </>
        )}
      </div>
    </Dialog>
  );
}

// Deleting from Trash cannot be undone, so it asks first.
export function DeleteForeverConfirm(props: { target?: Email }) {
  const one = props.target;
  return (
    <Dialog label={one ? "Delete forever" : "Empty trash"} class="confirm" onClose={closePicker}>
      <h3>{one ? `Delete “${one.subject || "(no subject)"}” forever?` : "Empty the trash?"}</h3>
      <p>
        {one
          ? "The message is deleted from this computer and from the mail server. This cannot be undone."
          : "Every message in Trash is deleted from this computer and from the mail server. This cannot be undone."}
      </p>
      <div class="buttons">
        <button type="button" onClick={closePicker} data-autofocus>
          Cancel
        </button>
        <button
          type="button"
          class="primary danger"
          onClick={() => {
            closePicker();
            if (one) void deleteForever(one);
            else void emptyTrash();
          }}
        >
          {one ? "Delete forever" : "Empty trash"}
        </button>
      </div>
    </Dialog>
  );
}
