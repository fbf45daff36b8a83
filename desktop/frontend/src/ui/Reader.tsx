// The open conversation. Message HTML only ever goes into the shell's
// sandboxed mail frame; plain text is shown as text.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, errorText } from "../api";
import { move, setImportant } from "../actions";
import { fullDate } from "../logic/dates";
import type { Email } from "../stores/lists";
import * as reader from "../stores/reader";
import { notify } from "../stores/tasks";

function MailFrame(props: { html: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = host.current;
    if (!el || !window.kestiva) return;
    const frame = window.kestiva.mailFrame(props.html);
    frame.title = "Message";
    frame.className = "mail-frame";
    el.replaceChildren(frame);
    return () => frame.remove();
  }, [props.html]);
  return <div class="mail-host" ref={host} />;
}

function Attachments(props: { m: Email }) {
  const list = props.m.attachments ?? [];
  if (!list.length) return null;
  const run = async (name: string, part: string) => {
    try {
      const got = await call<string | null>(`services.EmailService.${name}`, props.m.id, part);
      if (typeof got === "string" && got) notify(`Saved to ${got}`, "info");
    } catch (e) {
      notify(errorText(e));
    }
  };
  return (
    <ul class="attachments" aria-label="Attachments">
      {list.map((a, i) => {
        const part = String(a.part_num ?? a.partNum ?? "");
        return (
          <li key={i}>
            <span class="file">{a.filename || "attachment"}</span>
            <button type="button" onClick={() => run("OpenAttachmentLocally", part)}>
              Open
            </button>
            <button type="button" onClick={() => run("DownloadAttachmentToDownloads", part)}>
              Download
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function Message(props: { m: Email; expanded: boolean }) {
  const { m } = props;
  const [open, setOpen] = useState(props.expanded);
  const b = reader.bodies.value[m.id];
  const note = reader.notes.value[m.id];
  const toggle = () => {
    if (!open && !b) void reader.loadBody(m);
    setOpen(!open);
  };
  return (
    <article class={"message" + (open ? " open" : "")} aria-label={m.subject}>
      <header>
        <button type="button" class="from" aria-expanded={open} onClick={toggle}>
          <span class="name">{m.sender?.name || m.sender?.email}</span>
          {m.sender?.name && <span class="addr">&lt;{m.sender.email}&gt;</span>}
        </button>
        <time dateTime={m.timestamp}>{fullDate(m.timestamp)}</time>
      </header>
      {note && <p class="note">{note}</p>}
      {open &&
        (!b || b.state === "loading" ? (
          <p class="loading" role="status">
            Loading…
          </p>
        ) : b.state === "error" ? (
          <p class="error" role="alert">
            {b.error}
          </p>
        ) : b.body.html ? (
          <MailFrame html={b.body.html} />
        ) : (
          <pre class="plain">{b.body.plain}</pre>
        ))}
      {open && <Attachments m={m} />}
    </article>
  );
}

export function Reader() {
  const t = reader.openThread.value;
  if (!t) return <section class="reader empty" aria-label="Reader" />;
  const list = reader.messages.value;
  const head = t.head;
  return (
    <section class="reader" aria-label="Conversation">
      <div class="toolbar" role="toolbar" aria-label="Conversation actions">
        <button type="button" onClick={() => reader.close()} aria-label="Close" title="Close (Escape)">
          ✕
        </button>
        <button type="button" onClick={() => move(head, "archive")} title="Archive (e)">
          Archive
        </button>
        <button type="button" onClick={() => move(head, "trash")} title="Trash (#)">
          Trash
        </button>
        <button type="button" onClick={() => move(head, "spam")} title="Spam (!)">
          Spam
        </button>
        <button type="button" aria-pressed={!!head.isImportant} onClick={() => setImportant(head, !head.isImportant)} title="Important (s)">
          Important
        </button>
      </div>
      <h2>{reader.threadTitle.value || head.subject || "(no subject)"}</h2>
      {reader.readerError.value && (
        <p class="error" role="alert">
          {reader.readerError.value}
        </p>
      )}
      {list.map((m, i) => (
        <Message key={m.id} m={m} expanded={i === list.length - 1} />
      ))}
    </section>
  );
}
