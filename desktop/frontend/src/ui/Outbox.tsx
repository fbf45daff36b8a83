// The outbox: sends that are under way or failed, with retry and discard,
// and mailbox changes that could not reach the server, in the back end's
// words.
import { useEffect } from "preact/hooks";
import { failedChanges } from "../logic/outbox";
import * as outbox from "../stores/outbox";

export function Outbox() {
  useEffect(() => {
    void outbox.refreshOutbox();
  }, []);
  const sends = outbox.sendStates.value;
  const sending = sends.filter((s) => s.state === "sending");
  const notSent = sends.filter((s) => s.state !== "sending");
  const failed = failedChanges(outbox.failedOps.value, new Set(sends.map((s) => s.messageId)));
  const c = outbox.counts.value;
  const listsFailures = outbox.failedOpsBound();
  return (
    <section class="list outbox" aria-label="Outbox">
      <h2>Outbox</h2>
      {c && (
        <p class="counts" role="status">
          {c.pending} waiting, {c.inflight} being sent, {c.failed} failed
        </p>
      )}
      {outbox.outboxError.value && (
        <p class="error" role="alert">
          {outbox.outboxError.value}
        </p>
      )}
      <h3 id="outbox-sends">Sending</h3>
      {sending.length ? (
        <ul class="sends" aria-labelledby="outbox-sends">
          {sending.map((s) => (
            <li key={s.messageId} class="send sending">
              <span class="subject">{outbox.subjectOf(s.messageId) || "(no subject)"}</span>
              <span class="state">Sending{s.attempts > 1 ? ` (try ${s.attempts})` : ""}…</span>
            </li>
          ))}
        </ul>
      ) : (
        <p class="empty">Nothing waiting to be sent.</p>
      )}
      {notSent.length > 0 && (
        <>
          <h3 id="outbox-not-sent">Not sent</h3>
          <ul class="sends not-sent" aria-labelledby="outbox-not-sent">
            {notSent.map((s) => (
              <li key={s.messageId} class="send failed">
                <span class="subject">{outbox.subjectOf(s.messageId) || "(no subject)"}</span>
                <span class="state error">{s.message}</span>
                {s.detail && <span class="detail">{s.detail}</span>}
                <span class="buttons">
                  <button type="button" onClick={() => void outbox.retrySend(s.messageId)}>
                    Retry
                  </button>
                  <button type="button" onClick={() => void outbox.discardSend(s.messageId)}>
                    Discard
                  </button>
                </span>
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
                {f.detail && <span class="detail">{f.detail}</span>}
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
