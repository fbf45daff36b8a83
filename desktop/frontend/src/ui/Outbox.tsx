// The outbox: sends that are under way or failed, with retry, discard and
// cancel (back to Drafts), and mailbox changes that could not reach the
// server, in the back end's words.
import { useEffect, useState } from "preact/hooks";
import { type FailedOp, failedChanges, failedMailboxChanges, nextTryText, sendLine } from "../logic/outbox";
import { openDraft } from "../stores/compose";
import * as outbox from "../stores/outbox";
import { isBound } from "../api";
import { RawDetails as Details } from "./ErrorDetails";
import { ErrorDetails } from "./ErrorDetails";

// Changes that wait for one server to answer again: nothing for the user
// to do, and nothing failed.
function Waiting(props: { id: string; title: string; rows: FailedOp[]; action?: (w: FailedOp) => unknown }) {
  if (!props.rows.length) return null;
  return (
    <>
      <h3 id={props.id}>{props.title}</h3>
      <ul class="waiting" aria-labelledby={props.id}>
        {props.rows.map((w) => (
          <li key={w.id}>
            <span class="kind">{w.kind}</span>
            <span class="subject">{w.subject || "(no subject)"}</span>
            <span class="summary">
              {w.summary}
              {w.retryAt && ` ${nextTryText(w.retryAt)}`}
            </span>
            <Details raw={w.detail} shown={w.summary} />
            {props.action?.(w)}
          </li>
        ))}
      </ul>
    </>
  );
}

export function Outbox() {
  // The send whose Retry waits for the user to confirm a second copy.
  const [confirming, setConfirming] = useState<string | null>(null);
  useEffect(() => {
    void outbox.refreshOutbox();
  }, []);
  const sends = outbox.sendStates.value;
  const sending = sends.filter((s) => s.state === "sending");
  const notSent = sends.filter((s) => s.state !== "sending");
  const followed = new Set(sends.map((s) => s.messageId));
  const failed = failedMailboxChanges(outbox.failedOps.value);
  // A send the outbox follows says that it waits among the sends.
  const waiting = failedChanges(outbox.waitingOps.value, followed);
  const c = outbox.counts.value;
  // What the counts hold beyond what the lists show (the back end lists a
  // bounded number): said, so that the counts and the lists agree.
  const unlisted = c ? Math.max(0, c.pending + c.inflight - sending.length - waiting.length) : 0;
  const listsFailures = outbox.failedOpsBound();
  const cancelling = outbox.cancelling.value;
  const canCancel = isBound("services.EmailService.CancelSend");
  // Back to Drafts, for a send that waits, is being tried or failed.
  const cancelButton = (messageId: string) =>
    canCancel && (
      <button type="button" disabled={cancelling.has(messageId)} onClick={() => void outbox.cancelSend(messageId)}>
        Cancel sending
      </button>
    );
  const waitingAction = (w: FailedOp) => w.messageId && <span class="buttons">{cancelButton(w.messageId)}</span>;
  return (
    <section class="list outbox" aria-label="Outbox">
      <h2>Outbox</h2>
      {c && (
        <p class="counts" role="status">
          {c.pending} waiting, {c.inflight} being sent, {c.failed} failed
        </p>
      )}
      {outbox.outboxError.value && <ErrorDetails error={outbox.outboxError.value} />}
      <CancelAnswer />
      <h3 id="outbox-sends">Sending</h3>
      {sending.length ? (
        <ul class="sends" aria-labelledby="outbox-sends">
          {sending.map((s) => (
            <li key={s.messageId} class={"send sending" + (s.message ? " waiting" : "")}>
              <span class="subject">{outbox.subjectOf(s.messageId) || "(no subject)"}</span>
              {cancelling.has(s.messageId) ? (
                <span class="state">Cancelling — a try under way ends first…</span>
              ) : sendLine(s) ? (
                <span class="state">
                  {sendLine(s)} {nextTryText(s.retryAt)}
                </span>
              ) : (
                <span class="state">Sending…</span>
              )}
              <Details raw={s.detail} shown={sendLine(s)} />
              <span class="buttons">{cancelButton(s.messageId)}</span>
            </li>
          ))}
        </ul>
      ) : (
        <p class="empty">Nothing waiting to be sent.</p>
      )}
      <Waiting id="outbox-waiting" title="Waiting for your mail server" rows={waiting.filter((w) => !w.waitsFor || w.waitsFor === "mail")} action={waitingAction} />
      <Waiting id="outbox-waiting-hub" title="Waiting for your sync server" rows={waiting.filter((w) => w.waitsFor === "sync")} action={waitingAction} />
      <Waiting id="outbox-waiting-signin" title="Waiting for a sign-in" rows={waiting.filter((w) => w.waitsFor === "signin")} />
      <Waiting
        id="outbox-on-its-way"
        title="On the way to the server"
        rows={waiting.filter((w) => w.waitsFor === "retry" || w.waitsFor === "queued")}
        action={waitingAction}
      />
      {unlisted > 0 && (
        <p class="note more">
          {unlisted === 1 ? "1 more change waits" : `${unlisted} more changes wait`} beyond those listed here.
        </p>
      )}
      {notSent.length > 0 && (
        <>
          <h3 id="outbox-not-sent">Not sent</h3>
          <ul class="sends not-sent" aria-labelledby="outbox-not-sent">
            {notSent.map((s) => (
              <li key={s.messageId} class="send failed">
                <span class="subject">{outbox.subjectOf(s.messageId) || "(no subject)"}</span>
                <span class="state error">{sendLine(s)}</span>
                <Details raw={s.detail} shown={sendLine(s)} />
                {s.heldElsewhere ? (
                  <span class="buttons">
                    <span class="note">It was sent from another device, which keeps the message: try it again there.</span>
                    <button type="button" onClick={() => void outbox.discardSend(s.messageId)}>
                      Dismiss
                    </button>
                  </span>
                ) : confirming === s.messageId ? (
                  <span class="buttons confirm" role="group" aria-label="Send it again?">
                    <span class="warning">It may already have reached its recipients: sending it again may deliver a second copy.</span>
                    <button
                      type="button"
                      onClick={() => {
                        setConfirming(null);
                        void outbox.retrySend(s.messageId);
                      }}
                    >
                      Send again
                    </button>
                    <button type="button" onClick={() => setConfirming(null)}>
                      Cancel
                    </button>
                  </span>
                ) : (
                  <span class="buttons">
                    <button
                      type="button"
                      onClick={() => (s.outcomeUnknown ? setConfirming(s.messageId) : void outbox.retrySend(s.messageId))}
                    >
                      {s.outcomeUnknown ? "Send again…" : "Retry"}
                    </button>
                    {cancelButton(s.messageId)}
                    <button type="button" onClick={() => void outbox.discardSend(s.messageId)}>
                      Discard
                    </button>
                  </span>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
      <h3 id="outbox-failed">Changes that failed</h3>
      {!listsFailures ? (
        <p class="note">The back end does not list failed changes yet; they appear as notices when they happen.</p>
      ) : failed.length ? (
        <>
          <div class="buttons">
            <button type="button" onClick={() => void outbox.retryAllFailed()}>
              Retry all
            </button>
            <button type="button" onClick={() => void outbox.dismissAllFailed()}>
              Dismiss all
            </button>
          </div>
          <ul class="failed" aria-labelledby="outbox-failed">
            {failed.map((f) => (
              <li key={f.id}>
                <span class="kind">{f.kind}</span>
                <span class="subject">{f.subject || "(no subject)"}</span>
                <span class="summary">{f.summary}</span>
                <Details raw={f.detail} shown={f.summary} />
                <button type="button" aria-label={`Dismiss ${f.kind}: ${f.subject}`} onClick={() => void outbox.dismissFailed(f.id)}>
                  Dismiss
                </button>
              </li>
            ))}
          </ul>
        </>
      ) : (
        <p class="empty">No failed changes.</p>
      )}
    </section>
  );
}

// What the last cancel did, in words; the back end's raw text under Details.
function CancelAnswer() {
  const shown = outbox.cancelResult.value;
  if (!shown) return null;
  const { messageId, subject, result } = shown;
  return (
    <div class={"cancel-result " + result.outcome} role="status">
      <span class="subject">{subject || "(no subject)"}</span>
      <span class="state">{result.message}</span>
      <Details raw={result.detail} shown={result.message} />
      <span class="buttons">
        {result.outcome === "cancelled" && result.draftId && (
          <button
            type="button"
            onClick={() => {
              outbox.dismissCancelResult();
              void openDraft(result.draftId!);
            }}
          >
            Open draft
          </button>
        )}
        {result.outcome === "maybe_sent" && (
          <button type="button" onClick={() => void outbox.cancelSend(messageId, true)}>
            Put it back in Drafts anyway
          </button>
        )}
        <button type="button" onClick={outbox.dismissCancelResult}>
          OK
        </button>
      </span>
    </div>
  );
}
