// Clips: the button shown over text selected in a message, which keeps that
// text as a clip; the drawer's entry with the group's count; and the clips'
// own view, newest first, where each can be copied or deleted.
import { toggleView } from "../stores/views";
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { fullDate } from "../logic/dates";
import * as clipsStore from "../stores/clips";
import { drawerCounts, type Email } from "../stores/lists";
import * as reader from "../stores/reader";
import * as search from "../stores/search";
import { notify, notifyFailure } from "../stores/tasks";
import { ErrorDetails } from "./ErrorDetails";

interface Picked {
  text: string;
  x: number;
  y: number;
}

// The selection inside `host` (in the page, or in a mail frame inside it),
// with where the button goes: just above the selection's first line, in the
// window's coordinates.
function pickedIn(host: HTMLElement): Picked | null {
  const tryDoc = (doc: Document, offset: { left: number; top: number }, inside: (n: Node) => boolean): Picked | null => {
    const sel = doc.getSelection();
    if (!sel || sel.isCollapsed || sel.rangeCount === 0) return null;
    const range = sel.getRangeAt(0);
    if (!inside(range.commonAncestorContainer)) return null;
    const text = sel.toString();
    if (!text.trim()) return null;
    const rects = range.getClientRects();
    const r = rects.length ? rects[0] : range.getBoundingClientRect();
    return { text, x: Math.max(4, offset.left + r.left), y: Math.max(4, offset.top + r.top - 34) };
  };
  for (const frame of host.querySelectorAll("iframe")) {
    const doc = frame.contentDocument;
    if (!doc) continue;
    const box = frame.getBoundingClientRect();
    const got = tryDoc(doc, { left: box.left, top: box.top }, () => true);
    if (got) return got;
  }
  return tryDoc(document, { left: 0, top: 0 }, (n) => host.contains(n));
}

const framePollMs = 250;

// Wraps a message's body: selecting text in it shows the "Clip" button over
// the selection.
export function Clippable(props: { m: Email; children: ComponentChildren }) {
  const host = useRef<HTMLDivElement>(null);
  const [picked, setPicked] = useState<Picked | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let last = "";
    const update = () => {
      const got = pickedIn(el);
      const key = got ? `${got.x},${got.y},${got.text}` : "";
      if (key === last) return;
      last = key;
      setPicked(got);
    };
    // A selection in the page itself is heard; one in a mail frame is not
    // (no script runs in the frame, not even the page's listeners), so the
    // frames are looked at a few times a second while the message is open.
    document.addEventListener("selectionchange", update);
    // The button follows the selection when the reader scrolls. Only a
    // scroll of something that holds this body can move it: the list's
    // scrolling, a frame's worth of rows at a time, must not measure the
    // reader's frames and selection on every step.
    const scrolled = (ev: Event) => {
      const t = ev.target;
      if (t === document || (t instanceof Node && t.contains(el))) update();
    };
    document.addEventListener("scroll", scrolled, true);
    const timer = setInterval(() => {
      if (el.querySelector("iframe")) update();
    }, framePollMs);
    // A selection made before this body was drawn anew is still the user's.
    update();
    return () => {
      document.removeEventListener("selectionchange", update);
      document.removeEventListener("scroll", scrolled, true);
      clearInterval(timer);
    };
  }, [props.m.id]);
  const save = async () => {
    if (!picked) return;
    setSaving(true);
    try {
      await clipsStore.createClip(props.m, picked.text);
      notify("Clip saved.", "info");
      for (const f of host.current?.querySelectorAll("iframe") ?? []) f.contentDocument?.getSelection()?.removeAllRanges();
      window.getSelection()?.removeAllRanges();
      setPicked(null);
    } catch (e) {
      notifyFailure(e, "Kestiva couldn't save the clip.");
    } finally {
      setSaving(false);
    }
  };
  return (
    <div class="clip-host" ref={host}>
      {props.children}
      {picked && (
        <button
          type="button"
          class="clip-button"
          style={{ left: `${picked.x}px`, top: `${picked.y}px` }}
          disabled={saving}
          // Pressing the button must not take the selection away first.
          onMouseDown={(ev) => ev.preventDefault()}
          onClick={() => void save()}
        >
          Clip
        </button>
      )}
    </div>
  );
}

export function ClipsEntry() {
  const open = clipsStore.clipsOpen.value;
  const n = drawerCounts.value.clips ?? 0;
  return (
    <li>
      <button
        type="button"
        class={"place clips-entry" + (open ? " current" : "")}
        aria-current={open ? "page" : undefined}
        onClick={() => {
          if (!open) {
            search.clear();
            reader.close();
          }
          toggleView("clips");
        }}
      >
        <span class="name">Clips</span>
        {n > 0 && <span class="count">{n}</span>}
      </button>
    </li>
  );
}

function openSource(c: clipsStore.Clip): Promise<void> {
  return reader.openByID(c.source_email_id).catch((e) => void notifyFailure(e, "Kestiva couldn't open that message."));
}

function ClipItem(props: { c: clipsStore.Clip }) {
  const c = props.c;
  const [copied, setCopied] = useState(false);
  const from = [c.source_sender, c.source_subject].filter(Boolean).join(" · ");
  return (
    <li class="clip" data-clip-id={c.id}>
      <blockquote class="clip-text">{c.text}</blockquote>
      <p class="clip-source">
        {c.source_email_id ? (
          <button type="button" class="link" onClick={() => void openSource(c)}>
            {from || "(no subject)"}
          </button>
        ) : (
          <span>{from}</span>
        )}
        {c.created_at && (
          <>
            {" "}
            <time dateTime={c.created_at}>{fullDate(c.created_at)}</time>
          </>
        )}
      </p>
      <div class="clip-actions" role="group" aria-label="Clip">
        <button
          type="button"
          onClick={() =>
            void clipsStore.copyText(c.text).then(
              () => {
                setCopied(true);
                notify("Clip copied.", "info");
              },
              (e) => notifyFailure(e, "Kestiva couldn't copy the clip."),
            )
          }
        >
          {copied ? "Copied" : "Copy"}
        </button>
        <button
          type="button"
          class="danger"
          onClick={() => void clipsStore.deleteClip(c).catch((e) => notifyFailure(e, "Kestiva couldn't delete the clip."))}
        >
          Delete
        </button>
      </div>
    </li>
  );
}

export function ClipsView() {
  const list = clipsStore.clips.value;
  return (
    <section class="list clips-view" aria-label="Clips">
      <div class="list-head">
        <h2>Clips</h2>
      </div>
      {clipsStore.clipsError.value && <ErrorDetails error={clipsStore.clipsError.value} />}
      {!list.length && !clipsStore.clipsLoading.value && !clipsStore.clipsError.value && (
        <p class="empty">No clips yet. Select text in a message and choose Clip to keep it here.</p>
      )}
      <ul class="clips" role="list">
        {list.map((c) => (
          <ClipItem key={c.id} c={c} />
        ))}
      </ul>
    </section>
  );
}
