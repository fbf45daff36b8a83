// The composers: docked windows over the lower edge of the main window,
// several at once, each with its recipients, subject, text, files and send
// or schedule; and the drafts list.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, isBound } from "../api";
import { formatSize, localInputToRFC3339, schedulePresets, scheduleProblem, type StoredDraft, toLocalInput } from "../logic/compose";
import { fullDate } from "../logic/dates";
import { accounts } from "../stores/accounts";
import * as compose from "../stores/compose";
import type { Composer } from "../stores/compose";
import { bodies, loadBody } from "../stores/reader";
import { notifyFailure } from "../stores/tasks";
import { Editor } from "./ComposeEditor";
import { RecipientField } from "./ComposeRecipients";
import { MailFrame } from "./MailFrame";
import { ErrorDetails } from "./ErrorDetails";

const titles = { compose: "New message", reply: "Reply", "reply-all": "Reply all", forward: "Forward" };

function SchedulePicker(props: { onPick: (at: string) => void; onCancel: () => void }) {
  const now = new Date();
  const [value, setValue] = useState(toLocalInput(new Date(now.getTime() + 60 * 60 * 1000)));
  const [problem, setProblem] = useState<string | null>(null);
  const submit = (ev: Event) => {
    ev.preventDefault();
    const at = localInputToRFC3339(value);
    const p = scheduleProblem(at, new Date());
    if (p || !at) {
      setProblem(p);
      return;
    }
    props.onPick(at);
  };
  return (
    <form class="schedule" aria-label="Schedule send" onSubmit={submit}>
      {schedulePresets(now).map((p) => (
        <button type="button" key={p.label} onClick={() => props.onPick(p.at.toISOString().replace(/\.\d{3}Z$/, "Z"))}>
          {p.label} <span class="when">{fullDate(p.at.toISOString())}</span>
        </button>
      ))}
      <label>
        Date and time
        <input type="datetime-local" value={value} onInput={(e) => setValue(e.currentTarget.value)} />
      </label>
      <div class="schedule-actions">
        <button type="submit" class="primary">
          Schedule
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
    </form>
  );
}

// The message a forward carries along, as the reader shows it.
function ForwardPreview(props: { c: Composer }) {
  const p = props.c.parent;
  const [open, setOpen] = useState(false);
  const b = p ? bodies.value[p.id] : undefined;
  useEffect(() => {
    if (open && p && !b) void loadBody(p);
  }, [open]);
  const earlier = props.c.forwardEarlier.value;
  return (
    <section class="forward-note" aria-label="Forwarded message">
      <p>
        The forwarded message
        {earlier ? ` and ${earlier} earlier message${earlier === 1 ? "" : "s"} of its conversation` : ""} will be quoted
        below your text; its attachments are listed below.
      </p>
      {p && (
        <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "Hide forwarded message" : "Show forwarded message"}
        </button>
      )}
      {open && (!b || b.state === "loading" ? <p role="status">Loading…</p> : b.state === "error" ? <ErrorDetails error={b.error} /> : null)}
      {open && b?.state === "ready" && (
        <div class="forward-body">
          {b.body.html ? <MailFrame html={b.body.html} title="Forwarded message" /> : <pre class="plain">{b.body.plain}</pre>}
        </div>
      )}
    </section>
  );
}

function Attachments(props: { c: Composer }) {
  const c = props.c;
  const list = c.fields.value.attachments;
  const canPick = isBound("services.EmailService.PickAttachmentFiles");
  const pick = async () => {
    try {
      const got = await call<unknown>("services.EmailService.PickAttachmentFiles");
      compose.addAttachments(
        c,
        (Array.isArray(got) ? got : [])
          .filter((f) => f && typeof f.path === "string" && f.path)
          .map((f) => ({ path: f.path as string, name: String(f.name ?? ""), size: Number(f.size) || 0 })),
      );
    } catch (e) {
      notifyFailure(e, "Kestiva couldn't attach the files.");
    }
  };
  return (
    <div class="compose-files">
      {list.length > 0 && (
        <ul aria-label="Attachments">
          {list.map((a, i) => (
            <li key={a.path ?? `${a.sourceEmailId}/${a.partNum}`} class={a.path ? undefined : "carried"}>
              <span class="file">{a.name || a.path}</span>
              <span class="size">{formatSize(a.size)}</span>
              <button type="button" aria-label={`Remove ${a.name}`} onClick={() => compose.removeAttachment(c, i)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
      <button
        type="button"
        onClick={pick}
        disabled={!canPick}
        data-tip={canPick ? "Attach files" : "Attaching from a file picker is not available: the back end offers no picker. Drop files on this message instead."}
      >
        Attach files
      </button>
      <span class="hint">or drop files here</span>
    </div>
  );
}

function ComposeWindow(props: { c: Composer }) {
  const c = props.c;
  const f = c.fields.value;
  const status = c.status.value;
  const [showCc, setShowCc] = useState(f.cc.length > 0);
  const [showBcc, setShowBcc] = useState(f.bcc.length > 0);
  const [scheduling, setScheduling] = useState(false);
  const root = useRef<HTMLElement>(null);
  const answering = f.mode !== "compose";
  const title = f.subject.trim() || titles[f.mode];

  useEffect(() => {
    if (compose.focusKey.value === c.key && root.current && !root.current.contains(document.activeElement)) {
      // A forward, like a new message, has nobody to send to yet.
      const first = root.current.querySelector<HTMLElement>(answering && f.to.length ? ".editor-text" : ".recipients input");
      first?.focus();
    }
  }, [compose.focusKey.value]);

  const minimised = c.minimised.value;
  const savedText = { "": "", saving: "Saving…", saved: "Draft saved", failed: "Draft not saved" }[c.saved.value];
  return (
    <section
      ref={root}
      class={"composer" + (minimised ? " minimised" : "")}
      role="dialog"
      aria-modal="false"
      aria-label={titles[f.mode]}
      data-file-drop-target={`compose:${c.key}`}
      data-draft-id={f.draftId}
      data-compose-key={c.key}
      onKeyDown={(e) => {
        if (e.key === "Escape" && !scheduling) {
          e.stopPropagation();
          c.minimised.value = true;
        }
      }}
    >
      <header class="composer-head">
        <button
          type="button"
          class="composer-title"
          aria-expanded={!minimised}
          onClick={() => (c.minimised.value = !minimised)}
          data-tip={minimised ? "Show" : "Minimise (Escape)"}
        >
          {title}
        </button>
        <span class="saved" role="status">
          {savedText}
        </span>
        <button type="button" aria-label="Close and keep the draft" data-tip="Close (the draft is kept)" onClick={() => compose.close(c)}>
          ✕
        </button>
      </header>
      {!minimised && (
        <div class="composer-body">
          <div class="from">
            <label>
              From
              <select
                value={String(f.accountId)}
                disabled={answering}
                title={answering ? "An answer goes out from the account that received the message." : undefined}
                onChange={(e) => void compose.changeAccount(c, Number(e.currentTarget.value))}
              >
                {f.accountId === 0 && <option value="0">Choose an account</option>}
                {accounts.value.map((a) => (
                  <option key={a.id} value={String(a.id)}>
                    {a.display_name ? `${a.display_name} <${a.email}>` : a.email}
                  </option>
                ))}
              </select>
            </label>
            <span class="cc-toggles">
              {!showCc && (
                <button type="button" onClick={() => setShowCc(true)}>
                  Cc
                </button>
              )}
              {!showBcc && (
                <button type="button" onClick={() => setShowBcc(true)}>
                  Bcc
                </button>
              )}
            </span>
          </div>
          <RecipientField
            label="To"
            entries={f.to}
            groupId={f.groupId}
            autoFocus={!answering || !f.to.length}
            onChange={(to) => compose.update(c, { to })}
          />
          {showCc && <RecipientField label="Cc" entries={f.cc} groupId={f.groupId} onChange={(cc) => compose.update(c, { cc })} />}
          {showBcc && (
            <RecipientField label="Bcc" entries={f.bcc} groupId={f.groupId} onChange={(bcc) => compose.update(c, { bcc })} />
          )}
          <input
            class="subject"
            type="text"
            aria-label="Subject"
            placeholder="Subject"
            value={f.subject}
            readOnly={answering}
            onInput={(e) => compose.update(c, { subject: e.currentTarget.value })}
          />
          <Editor
            composeKey={c.key}
            initialHtml={c.initialHtml}
            label="Message text"
            onChange={(html) => compose.setBody(c, html)}
            onSend={() => void compose.send(c)}
          />
          {f.mode === "forward" && <ForwardPreview c={c} />}
          <Attachments c={c} />
          {c.error.value && <ErrorDetails error={c.error.value} />}
          <footer class="composer-actions">
            <button type="button" class="primary" disabled={status !== "editing"} onClick={() => void compose.send(c)} data-tip="Send (Ctrl+Enter)">
              {status === "sending" ? "Sending…" : "Send"}
            </button>
            <button type="button" disabled={status !== "editing"} aria-expanded={scheduling} onClick={() => setScheduling(!scheduling)}>
              {status === "scheduling" ? "Scheduling…" : "Schedule"}
            </button>
            <span class="spacer" />
            <button type="button" class="danger" onClick={() => void compose.discard(c)} data-tip="Discard the draft">
              Discard
            </button>
          </footer>
          {scheduling && (
            <SchedulePicker
              onCancel={() => setScheduling(false)}
              onPick={(at) => {
                setScheduling(false);
                void compose.schedule(c, at);
              }}
            />
          )}
        </div>
      )}
    </section>
  );
}

export function ComposeDock() {
  const list = compose.composers.value;
  return (
    <div class="compose-dock">
      {list.map((c) => (
        <ComposeWindow key={c.key} c={c} />
      ))}
    </div>
  );
}

function recipientsLine(d: { to: string[]; cc: string[] }): string {
  const all = [...d.to, ...d.cc];
  return all.length ? all.join(", ") : "(no recipients)";
}

export function DraftsList(props: { onClose: () => void }) {
  useEffect(() => {
    void compose.loadDrafts();
  }, []);
  const list = compose.drafts.value;
  return (
    <section
      class="drafts"
      role="dialog"
      aria-label="Drafts"
      data-kestiva-no-drag
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          props.onClose();
        }
      }}
    >
      <header>
        <h2>Drafts</h2>
        <button type="button" aria-label="Close drafts" onClick={props.onClose} ref={(el) => el?.focus()}>
          ✕
        </button>
      </header>
      {compose.draftsError.value && <ErrorDetails error={compose.draftsError.value} />}
      {!list.length && !compose.draftsError.value && <p class="empty">No drafts.</p>}
      <DraftItems list={list} onOpen={props.onClose} />
    </section>
  );
}

// Stored drafts, each opened in the composer, with its scheduled send's
// controls and Delete.
function DraftItems(props: { list: StoredDraft[]; onOpen?: () => void }) {
  return (
    <ul>
      {props.list.map((d) => (
        <li key={d.draftId} data-draft-id={d.draftId}>
          <button
            type="button"
            class="draft-open"
            onClick={() => {
              props.onOpen?.();
              void compose.openDraft(d.draftId);
            }}
          >
            <span class="subject">{d.subject || "(no subject)"}</span>
            <span class="to">{recipientsLine(d)}</span>
            {d.sendAt && <span class="scheduled">Scheduled for {fullDate(d.sendAt)}</span>}
          </button>
          {d.sendAt && (
            <>
              <button
                type="button"
                disabled={!isBound("services.EmailService.SendScheduledNow")}
                onClick={() => void compose.sendScheduledNow(d.draftId)}
              >
                Send now
              </button>
              <button type="button" onClick={() => void compose.unschedule(d.draftId, false)}>
                Unschedule
              </button>
            </>
          )}
          <button type="button" aria-label={`Delete draft ${d.subject}`} onClick={() => void compose.deleteDraft(d.draftId)}>
            Delete
          </button>
        </li>
      ))}
    </ul>
  );
}

// In the Drafts folder's list, above the server's copies: the drafts
// stored here that it does not show already (one saved while offline, one
// a cancelled send put back), so that the list holds what the Drafts count
// counts.
export function StoredDrafts(props: { list: StoredDraft[] }) {
  if (!props.list.length) return null;
  return (
    <section class="stored-drafts" aria-label="Drafts">
      <DraftItems list={props.list} />
    </section>
  );
}

// The title bar's buttons: a new message and the drafts.
export function ComposeButtons() {
  const [drafts, setDrafts] = useState(false);
  return (
    <div class="compose-buttons">
      <button type="button" class="primary" onClick={() => void compose.openNew()}>
        New message
      </button>
      <button type="button" aria-expanded={drafts} onClick={() => setDrafts(!drafts)}>
        Drafts
      </button>
      {drafts && <DraftsList onClose={() => setDrafts(false)} />}
    </div>
  );
}
