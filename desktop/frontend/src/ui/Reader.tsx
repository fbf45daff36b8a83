// The open conversation. Message HTML only ever goes into the shell's
// sandboxed mail frame; plain text is shown as text.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { DraftReply } from "./ReplyDraft";
import { FactsStrip } from "./FactsStrip";
import { AskError, ThreadAsk } from "./Assistant";
import { WatchThread } from "./Watches";
import { Palette } from "./Palette";
import { call } from "../api";
import { type WordedError, worded } from "../logic/errorwords";
import { move, perform, setImportant, setRead } from "../actions";
import { fullDate } from "../logic/dates";
import { formatSize } from "../logic/compose";
import { textPieces } from "../logic/plaintext";
import { KeptParts, nextPartsStep, viewShift } from "../logic/htmlparts";
import { remoteImageURLs, withImages } from "../logic/mailframe";
import { type ImageRef as HubImageRef, trackerBanner, withHubImages } from "../logic/hubimages";
import * as ip from "../stores/imageprivacy";
import { inlineImages, loadInlineImages } from "../stores/inlineimages";
import { withInlineImages } from "../logic/inlineimages";
import { recipientsOf, recipientSummary, shownName } from "../logic/people";
import type { Recipient } from "../logic/recipients";
import { currentGroupId } from "../stores/accounts";
import * as ai from "../stores/ai";
import { type Email, place } from "../stores/lists";
import { opened, target } from "../target";
import * as reader from "../stores/reader";
import { markOf } from "../stores/sendmarks";
import { openSenderPanel } from "../stores/senders";
import { allOwn, openAnswer } from "../stores/compose";
import { notifyFailure } from "../stores/tasks";
import { Attachments } from "./Attachments";
import { onlyAttachmentsNote, readParts } from "../logic/attachments";
import { MailFrame } from "./MailFrame";
import { openMenuAt } from "./ContextMenu";
import { InvitationCard, MeetingRequestCard } from "./Calendar";
import { TaskSuggestionCard } from "./TaskSuggestion";
import { SuggestionCard, TagChips } from "./TagChips";
import { Clippable } from "./Clips";
import { References } from "./References";
import { MessageDetails } from "./MessageDebug";
import { ErrorDetails } from "./ErrorDetails";

const noImages: Record<string, string> = {};

// Remote images stay blocked; the notice says so and can show them once.
function RemoteImagesNote(props: { m: Email; count: number }) {
  const r = reader.remoteImages.value[props.m.id];
  if (r?.state === "shown") return null;
  return (
    <p class="remote-images" role="note">
      <span>Remote images are not shown.</span>
      <button type="button" disabled={r?.state === "loading"} onClick={() => void reader.showRemoteImagesOnce(props.m.id)}>
        {r?.state === "loading" ? "Loading…" : "Show once"}
      </button>
      {r?.state === "error" && <ErrorDetails inline error={r.error} />}
    </p>
  );
}

// What the message's remote content is, and what the user may do with it:
// its images come through the sync server; its trackers load only when the
// user allowed the sender's and asks for them here, and then the sync server
// loads them, never this computer.
function PrivacyBanner(props: { m: Email; p: ip.MessagePrivacy }) {
  const { m, p } = props;
  const banner = trackerBanner(p.info);
  const imgs = p.images;
  const hidden = p.info.images.some((r) => r.picture) && imgs.state !== "shown";
  if (!banner && !hidden && !p.trackers) return null;
  return (
    <p class="remote-images privacy-banner" role="note">
      {banner && <span class="trackers-blocked">{banner}</span>}
      {hidden && !banner && <span>Remote images are not shown.</span>}
      {hidden && (
        <button type="button" disabled={imgs.state === "loading"} onClick={() => void ip.loadImages(m.id)}>
          {imgs.state === "loading" ? "Loading…" : "Load images"}
        </button>
      )}
      {hidden && !p.info.senderAlwaysShow && (
        <button type="button" onClick={() => void ip.alwaysLoad(m.id)}>
          Always load from this sender
        </button>
      )}
      {p.info.trackers.length > 0 &&
        (p.info.trackersAllowed ? (
          <button type="button" onClick={() => void ip.loadTrackers(m.id)}>
            Load trackers
          </button>
        ) : (
          <button type="button" onClick={() => void ip.allowTrackers(m.id)}>
            Allow trackers
          </button>
        ))}
      {p.trackers && <span class="trackers-note">{p.trackers}</span>}
      {p.trackersError && <ErrorDetails inline error={p.trackersError} />}
      {imgs.state === "error" && <ErrorDetails inline error={imgs.error} />}
    </p>
  );
}

// A plain text, laid out a piece at a time (logic/plaintext.ts): its first
// piece shows at once; a longer text offers the rest, which then comes in
// one piece per frame, so the window keeps drawing and answering meanwhile.
function PlainText(props: { text: string }) {
  const pieces = useMemo(() => textPieces(props.text), [props.text]);
  const [shown, setShown] = useState(1);
  const [more, setMore] = useState(false);
  useEffect(() => {
    setShown(1);
    setMore(false);
  }, [props.text]);
  useEffect(() => {
    if (!more || shown >= pieces.length) return;
    const id = requestAnimationFrame(() => setShown((n) => Math.min(pieces.length, n + 1)));
    return () => cancelAnimationFrame(id);
  }, [more, shown, pieces]);
  const count = Math.min(shown, pieces.length);
  let rest = 0;
  for (let i = count; i < pieces.length; i++) rest += pieces[i].length;
  return (
    <>
      {pieces.slice(0, count).map((p, i) => (
        <pre class="plain" key={i}>
          {p}
        </pre>
      ))}
      {rest > 0 &&
        (more ? (
          <p class="loading" role="status">
            Showing the rest…
          </p>
        ) : (
          <button type="button" class="show-rest" onClick={() => setMore(true)}>
            Show the rest ({formatSize(rest)} more)
          </button>
        ))}
    </>
  );
}

// A text too large to be shown at once (the back end gives it a part at a
// time): its first part, and the rest on demand.
function TextInParts(props: { m: Email; body: reader.Body }) {
  const first = useRef<HTMLPreElement>(null);
  const { plain, textBytes = 0 } = props.body;
  const rest = Math.max(0, textBytes - new TextEncoder().encode(plain).length);
  return (
    <>
      <pre class="plain" ref={first}>
        {plain}
      </pre>
      <RestOfBody
        key={props.m.id}
        m={props.m}
        text
        offer={`Show the rest (${formatSize(rest)} more)`}
        pictures={noPictures}
        estimate={() => first.current?.offsetHeight ?? 0}
      />
    </>
  );
}
const noPictures: Pictures = {};

// A body that could not be fetched: why, in words, and "Try again" (the
// reader also asks again by itself once the account connects again).
function BodyError(props: { m: Email; b: Extract<reader.BodyState, { state: "error" }> }) {
  return (
    <ErrorDetails error={props.b.error} class="body-error">
      {reader.mayTryAgain(props.b) && (
        <p>
          <button type="button" class="try-again" onClick={() => reader.retryBody(props.m.id)}>
            Try again
          </button>
        </p>
      )}
    </ErrorDetails>
  );
}

// What the reader puts in place of addresses in a message's HTML before
// it is shown: the message's own pictures, and the remote ones the user
// chose to see (through the sync server, or fetched here once).
interface Pictures {
  own?: Record<string, string>;
  hub?: { refs: HubImageRef[]; shown: Record<string, string> };
  once?: Record<string, string>;
}

function withPictures(html: string, p: Pictures): string {
  let out = p.own ? withInlineImages(html, p.own) : html;
  if (p.hub) out = withHubImages(out, p.hub.refs, p.hub.shown);
  if (p.once) out = withImages(out, p.once);
  return out;
}

// One further part of a message's HTML, in a frame of its own.
function HTMLPartFrame(props: { html: string; pictures: Pictures; onLoad: () => void }) {
  const { own, hub, once } = props.pictures;
  const html = useMemo(() => withPictures(props.html, props.pictures), [props.html, own, hub?.refs, hub?.shown, once]);
  return <MailFrame html={html} title="Message, continued" onLoad={props.onLoad} />;
}

// One further part of a message's text, laid out as the first one is.
function TextPart(props: { text: string; onLoad: () => void }) {
  useLayoutEffect(() => props.onLoad(), []);
  return <pre class="plain">{props.text}</pre>;
}

// The rest of a body too large to be shown at once, its HTML or its text:
// the reader has its first part, and the whole message when the user asks
// for it. Asked for, the message takes its whole length at once, each later
// part in a place of its own held at the height of the first part; a part
// is read from the back end and laid out (HTML in a frame of its own) only
// as it comes near the view (logic/htmlparts.ts), so the window keeps
// drawing and answering meanwhile and what the user scrolls to comes
// without waiting for everything before it. Only the parts in and near the
// view stay laid out, and only the latest parts stay in the page: a message
// of a hundred thousand rows, or a log of a million lines, never has them
// all laid out, or all held, at once.
function RestOfBody(props: {
  m: Email;
  // What the control offers, and whether the parts are text.
  offer: string;
  text?: boolean;
  pictures: Pictures;
  estimate: () => number;
}) {
  const { m } = props;
  const [, redraw] = useState(0);
  const [asked, setAsked] = useState(false);
  const [startError, setStartError] = useState<WordedError | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const state = useRef<WholeMessage | null>(null);
  if (!state.current) state.current = newWholeMessage();
  const s = state.current;
  const again = () => redraw((n) => n + 1);
  const pane = () => box.current?.closest(".reader-body") ?? null;

  useEffect(() => {
    s.alive = true;
    return () => {
      s.alive = false;
      s.observer?.disconnect();
      if (s.step) cancelAnimationFrame(s.step);
      s.step = 0;
    };
  }, []);

  // Reads part `index`; the first answer says how many parts there are,
  // and their places are made.
  const read = (index: number) => {
    if (s.reading.has(index)) return;
    s.reading.add(index);
    const method = props.text ? "services.EmailService.FetchBodyTextPart" : "services.EmailService.FetchBodyHTMLPart";
    call<{ html?: unknown; text?: unknown; parts?: unknown }>(method, m.id, index).then(
      (got) => {
        s.reading.delete(index);
        if (!s.alive) return;
        const parts = typeof got?.parts === "number" ? got.parts : 0;
        if (!s.total) {
          s.total = Math.max(1, parts);
          s.held = Math.max(40, Math.round(props.estimate()));
        }
        const part = props.text ? got?.text : got?.html;
        if (index < parts) s.kept.put(index, typeof part === "string" ? part : "", (i) => s.framed.has(i));
        again();
        settle();
      },
      (e) => {
        s.reading.delete(index);
        if (!s.alive) return;
        const error = worded(e, "Kestiva couldn't show the rest of the message.");
        if (!s.total) {
          setStartError(error);
          return;
        }
        s.failed.set(index, error);
        again();
        settle();
      },
    );
  };

  // Once an animation frame: frames of parts no longer near go (their
  // places keep their height), the next parts near the view are read, and
  // the nearest one read gets its frame.
  const settle = () => {
    if (s.step || !s.alive) return;
    s.step = requestAnimationFrame(() => {
      s.step = 0;
      const p = pane();
      if (!s.alive || !p) return;
      const view = p.getBoundingClientRect();
      const middle = (view.top + view.bottom) / 2;
      const near: { part: number; distance: number }[] = [];
      for (const part of s.near) {
        const r = s.slots.get(part)?.getBoundingClientRect();
        if (r) near.push({ part, distance: r.bottom < middle ? middle - r.bottom : r.top > middle ? r.top - middle : 0 });
      }
      const top = p.scrollTop;
      const flung = Math.abs(top - s.lastTop) > p.clientHeight;
      s.lastTop = top;
      const step = nextPartsStep({
        near,
        framed: s.framed,
        loading: s.loading,
        kept: (i) => s.kept.has(i),
        reading: s.reading,
        failed: new Set(s.failed.keys()),
        flung,
      });
      for (const i of step.drop) {
        s.heights.set(i, s.slots.get(i)?.getBoundingClientRect().height ?? s.heights.get(i) ?? s.held);
        s.framed.delete(i);
      }
      for (const i of step.read) read(i);
      if (step.layOut) {
        // Its place keeps its height while the frame loads, and takes the
        // frame's once it has been laid out (laidOut).
        const slot = s.slots.get(step.layOut);
        if (slot) slot.style.height = `${s.heights.get(step.layOut) ?? s.held}px`;
        s.kept.use(step.layOut);
        s.loading = step.layOut;
        s.framed.add(step.layOut);
      }
      if (step.drop.length || step.layOut) again();
      // A flung view is looked at again until it slows down.
      if (flung) settle();
    });
  };

  // A part's frame has been laid out: its place takes the frame's height,
  // and when the place lies above the view the view moves with it, so what
  // the user reads stays where it is.
  const laidOut = (index: number) => {
    if (!s.alive) return;
    if (s.loading === index) s.loading = 0;
    const slot = s.slots.get(index);
    if (slot) {
      const p = pane();
      const was = slot.getBoundingClientRect();
      const viewTop = p?.getBoundingClientRect().top ?? 0;
      const scrolled = p?.scrollTop;
      slot.style.height = "";
      const after = slot.getBoundingClientRect().height;
      s.heights.set(index, after);
      const shift = p ? viewShift(was.bottom, viewTop, was.height, after, p.scrollTop !== scrolled) : 0;
      if (p && shift) p.scrollTop += shift;
      s.lastTop = p?.scrollTop ?? s.lastTop;
    }
    settle();
  };

  const slotRef = (index: number) => {
    let ref = s.refs.get(index);
    if (!ref) {
      ref = (el: HTMLDivElement | null) => {
        const before = s.slots.get(index);
        if (before === el) return;
        if (before) s.observer?.unobserve(before);
        if (!el) {
          s.slots.delete(index);
          s.near.delete(index);
          return;
        }
        s.slots.set(index, el);
        if (!s.observer) {
          s.observer = new IntersectionObserver(
            (entries) => {
              for (const e of entries) {
                const at = Number((e.target as HTMLElement).dataset.part);
                if (e.isIntersecting) s.near.add(at);
                else s.near.delete(at);
              }
              settle();
            },
            { root: el.closest(".reader-body"), rootMargin: "100% 0px 100% 0px" },
          );
        }
        s.observer.observe(el);
      };
      s.refs.set(index, ref);
    }
    return ref;
  };

  // Try again reads the parts that failed again, as they come near.
  const retry = () => {
    s.failed.clear();
    again();
    settle();
  };
  const slots = [];
  for (let i = 1; i < s.total; i++) {
    const failure = s.failed.get(i);
    slots.push(
      <div class="mail-part" key={i} data-part={i} ref={slotRef(i)}>
        {s.framed.has(i) && props.text ? (
          <TextPart text={s.kept.peek(i) ?? ""} onLoad={() => laidOut(i)} />
        ) : s.framed.has(i) ? (
          <HTMLPartFrame html={s.kept.peek(i) ?? ""} pictures={props.pictures} onLoad={() => laidOut(i)} />
        ) : (
          <div class="mail-part-space" style={{ height: `${s.heights.get(i) ?? s.held}px` }}>
            {failure && (
              <div class="mail-part-error">
                <ErrorDetails error={failure}>
                  <p>
                    <button type="button" class="try-again" onClick={retry}>
                      Try again
                    </button>
                  </p>
                </ErrorDetails>
              </div>
            )}
          </div>
        )}
      </div>,
    );
  }
  return (
    <div class="mail-parts" ref={box}>
      {slots}
      {startError ? (
        <ErrorDetails error={startError}>
          <p>
            <button
              type="button"
              class="try-again"
              onClick={() => {
                setStartError(null);
                read(1);
              }}
            >
              Try again
            </button>
          </p>
        </ErrorDetails>
      ) : !asked ? (
        <button
          type="button"
          class="show-rest"
          onClick={() => {
            setAsked(true);
            read(1);
          }}
        >
          {props.offer}
        </button>
      ) : (
        !s.total && (
          <p class="loading" role="status">
            Showing the rest…
          </p>
        )
      )}
    </div>
  );
}

// What RestOfBody keeps between renders: the back end's answers and the
// frames' loads come in between.
interface WholeMessage {
  alive: boolean;
  // How many parts the HTML has (the first one included); 0 until known.
  total: number;
  // The height a place not laid out yet is held at (the first part's).
  held: number;
  kept: KeptParts;
  reading: Set<number>;
  failed: Map<number, WordedError>;
  // Parts with a frame, and the one whose frame is being laid out (0: none).
  framed: Set<number>;
  loading: number;
  // Per part (1 is the message's second part): its place, and its height
  // once laid out.
  slots: Map<number, HTMLDivElement>;
  heights: Map<number, number>;
  refs: Map<number, (el: HTMLDivElement | null) => void>;
  near: Set<number>;
  observer: IntersectionObserver | null;
  // The next animation frame's settling, and where the view stood at the
  // last one.
  step: number;
  lastTop: number;
}

function newWholeMessage(): WholeMessage {
  return {
    alive: true,
    total: 0,
    held: 0,
    kept: new KeptParts(),
    reading: new Set(),
    failed: new Map(),
    framed: new Set(),
    loading: 0,
    slots: new Map(),
    heights: new Map(),
    refs: new Map(),
    near: new Set(),
    observer: null,
    step: 0,
    lastTop: 0,
  };
}

function Body(props: { m: Email; b: reader.BodyState | undefined }) {
  const { m, b } = props;
  const readyHTML = b?.state === "ready" ? b.body.html : "";
  useEffect(() => {
    if (readyHTML) void ip.loadPrivacy(m.id, readyHTML);
    if (readyHTML) void loadInlineImages(m, readyHTML);
  }, [m.id, readyHTML]);
  // The first part's height once laid out: the rest of a message too large
  // to show at once holds its later parts at it until they are laid out.
  const firstHeight = useRef(0);
  const measured = (frame: HTMLIFrameElement) => {
    firstHeight.current = frame.offsetHeight;
  };
  if (!b || b.state === "loading") {
    return (
      <p class="loading" role="status">
        Loading…
      </p>
    );
  }
  if (b.state === "error") return <BodyError m={m} b={b} />;
  const only = onlyAttachmentsNote(b.body, readParts(m.attachments).length);
  if (only) return <p class="only-attachments">{only}</p>;
  if (!b.body.html && b.body.textBytes) return <TextInParts m={m} body={b.body} />;
  if (!b.body.html) return <PlainText text={b.body.plain} />;
  // The message's own pictures, once the back end gave them.
  const own = inlineImages.value[m.id];
  const rest = (pictures: Pictures) =>
    b.body.htmlBytes ? (
      <RestOfBody
        key={m.id}
        m={m}
        offer={`Show the whole message (${formatSize(b.body.htmlBytes)})`}
        pictures={pictures}
        estimate={() => firstHeight.current}
      />
    ) : null;
  const p = ip.privacy.value[m.id];
  // While the first answer says whether the sync server serves images, a
  // message without trackers shows no notice at all.
  const asking = p?.images.state === "loading" && p.info.trackers.length === 0;
  if (p && p.images.state !== "no-hub" && !asking) {
    const pictures: Pictures = { own, hub: { refs: p.info.images, shown: p.images.state === "shown" ? p.images.images : noImages } };
    return (
      <>
        <PrivacyBanner m={m} p={p} />
        <MailFrame html={withPictures(b.body.html, pictures)} onLoad={measured} />
        {rest(pictures)}
      </>
    );
  }
  const shown = reader.remoteImages.value[m.id];
  const remote = remoteImageURLs(b.body.html);
  const pictures: Pictures = { own, once: shown?.state === "shown" ? shown.images : undefined };
  return (
    <>
      {remote.length > 0 && <RemoteImagesNote m={m} count={remote.length} />}
      <MailFrame html={withPictures(b.body.html, pictures)} onLoad={measured} />
      {rest(pictures)}
    </>
  );
}

// Who the message went to: one line ("to me and 3 others") that opens into
// the To and Cc lists.
function Recipients(props: { m: Email }) {
  const [open, setOpen] = useState(false);
  const summary = recipientSummary(props.m.toAddrs, props.m.ccAddrs, allOwn());
  if (!summary) return null;
  const { to, cc } = recipientsOf(props.m.toAddrs, props.m.ccAddrs);
  const line = (label: string, list: Recipient[]) =>
    list.length > 0 && (
      <div class="recipient-line">
        <span class="label">{label}:</span>{" "}
        {list.map((r, i) => (
          <span class="person" key={r.email} title={r.email}>
            {shownName(r)}
            {r.name && <span class="addr"> &lt;{r.email}&gt;</span>}
            {i < list.length - 1 ? ", " : ""}
          </span>
        ))}
      </div>
    );
  return (
    <div class="recipients-shown">
      <button type="button" class="quiet to-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {summary} <span aria-hidden="true">{open ? "▴" : "▾"}</span>
      </button>
      {open && (
        <div class="recipient-lists">
          {line("To", to)}
          {line("Cc", cc)}
        </div>
      )}
    </div>
  );
}

// A copy in Sent of a message that has not gone yet says so, in the
// Outbox's words.
function SendMarkLine(props: { m: Email }) {
  const mark = markOf(props.m);
  if (!mark) return null;
  return (
    <p class={"sendmark-line " + mark.state} role="status">
      <span class={"sendmark " + mark.state}>{mark.label}</span>
      {mark.why && <span class="why"> {mark.why}</span>}
    </p>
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
        <span class="from-line">
          <button
            type="button"
            class="sender-name"
            aria-haspopup="dialog"
            disabled={!m.sender?.email}
            onClick={() => openSenderPanel(m.account_id, m.sender?.email ?? "", m.sender?.name ?? "", m)}
          >
            {m.sender?.name || m.sender?.email}
          </button>
          <button type="button" class="from" aria-expanded={open} aria-label={open ? "Collapse" : "Expand"} onClick={toggle}>
            {m.sender?.name && <span class="addr">&lt;{m.sender.email}&gt;</span>}
            <span aria-hidden="true">{open ? "▴" : "▾"}</span>
          </button>
        </span>
        <time dateTime={m.timestamp}>{fullDate(m.timestamp)}</time>
        {open && <MessageDetails emailId={m.id} />}
      </header>
      <SendMarkLine m={m} />
      {open ? (
        <Recipients m={m} />
      ) : (
        m.preview && (
          <button type="button" class="snippet" onClick={toggle} tabIndex={-1}>
            {m.preview}
          </button>
        )
      )}
      <Note id={m.id} note={note} />
      {open && (
        <Clippable m={m}>
          <Body m={m} b={b} />
        </Clippable>
      )}
      {open && b?.state === "ready" && <References emailId={m.id} />}
      {open && <Attachments m={m} />}
    </article>
  );
}

// Edits a title or a note in place; the back end's refusal shows as a notice
// and keeps the form open.
function EditForm(props: { class: string; label: string; initial: string; multiline?: boolean; save: (text: string) => Promise<void>; close: () => void }) {
  const [text, setText] = useState(props.initial);
  const submit = async (ev: Event) => {
    ev.preventDefault();
    try {
      await props.save(text);
      props.close();
    } catch (e) {
      notifyFailure(e, `Kestiva couldn't save the ${props.label.toLowerCase()}.`);
    }
  };
  return (
    <form class={props.class} onSubmit={submit}>
      {props.multiline ? (
        <textarea aria-label={props.label} value={text} onInput={(e) => setText(e.currentTarget.value)} autoFocus />
      ) : (
        <input aria-label={props.label} value={text} onInput={(e) => setText(e.currentTarget.value)} autoFocus />
      )}
      <button type="submit">Save</button>
      <button type="button" onClick={props.close}>
        Cancel
      </button>
    </form>
  );
}

// The conversation's own title, which the user may give it; the subject
// until then.
function Title(props: { fallback: string }) {
  const [editing, setEditing] = useState(false);
  const shown = reader.threadTitle.value || props.fallback;
  if (editing) {
    return <EditForm class="title-row" label="Conversation title" initial={shown} save={(t) => reader.saveTitle(t.trim())} close={() => setEditing(false)} />;
  }
  return (
    <div class="title-row">
      <h2 title={shown}>{shown}</h2>
      <button type="button" class="quiet" onClick={() => setEditing(true)}>
        Rename
      </button>
    </div>
  );
}

// A private note on one message.
function Note(props: { id: string; note?: string }) {
  const [editing, setEditing] = useState(false);
  if (editing) {
    return <EditForm class="note-row" label="Note" multiline initial={props.note ?? ""} save={(t) => reader.saveNote(props.id, t)} close={() => setEditing(false)} />;
  }
  return (
    <div class="note-row">
      {props.note && <p class="note">{props.note}</p>}
      <button type="button" class="quiet" onClick={() => setEditing(true)}>
        {props.note ? "Edit note" : "Add note"}
      </button>
    </div>
  );
}

// The conversation's summary, made by the mailbox's model on this device or
// by the sync server that runs the mailbox.
function Summary(props: { group: number | null; thread: string }) {
  const { group, thread } = props;
  useEffect(() => {
    if (group !== null) void ai.loadStoredSummary(group, thread);
  }, [group, thread]);
  const s = ai.summaryOf(group, thread);
  if (!s || group === null) return null;
  return (
    <section class="thread-summary" aria-label="Summary">
      {s.state === "loading" ? (
        <p class="loading" role="status">
          Summarising…
        </p>
      ) : s.state === "error" ? (
        <AskError error={s.error} needs="Summaries need" />
      ) : (
        <>
          <p class="summary-text">{s.summary.summary}</p>
          {s.summary.points && s.summary.points.length > 0 && (
            <ul class="summary-points">
              {s.summary.points.map((p, i) => (
                <li key={i}>{p}</li>
              ))}
            </ul>
          )}
          {s.summary.open && (
            <p class="summary-open">
              <strong>Still open:</strong> {s.summary.open}
            </p>
          )}
          <button type="button" class="quiet" onClick={() => void ai.summarise(group, thread, true)}>
            Summarise again
          </button>
        </>
      )}
    </section>
  );
}

// The conversation scrolls below the toolbar, so the keys that page through
// it keep doing so while a toolbar button has the focus.
function scrollBodyByPage(ev: KeyboardEvent): void {
  if (ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
  const step = { PageDown: 1, PageUp: -1 }[ev.key];
  const body = (ev.currentTarget as HTMLElement | null)?.parentElement?.querySelector<HTMLElement>(".reader-body");
  if (!step || !body) return;
  ev.preventDefault();
  body.scrollBy({ top: step * body.clientHeight * 0.9 });
}

export function Reader() {
  const t = reader.openThread.value;
  // Until the newest body is in (a moment at most), the pane stays as it
  // was when nothing was open, so that the window paints it once.
  if (!t) {
    return (
      <section class="reader empty" aria-label="Reader">
        <p class="placeholder">Select a conversation to read it here.</p>
      </section>
    );
  }
  if (reader.settling.value) return <section class="reader empty" aria-label="Reader" />;
  const list = reader.messages.value;
  // The conversation as it stands now; the buttons act on what target.ts
  // answers, which is this conversation while it is open.
  const head = opened.value ?? t.head;
  const act = (fn: (e: Email) => unknown) => () => {
    const e = target();
    if (e) void fn(e);
  };
  const p = place.value;
  const inTrash = p?.kind === "folder" && p.type === "trash";
  return (
    <section class="reader" aria-label="Conversation">
      <div class="toolbar" role="toolbar" aria-label="Conversation actions" onKeyDown={scrollBodyByPage}>
        <button type="button" onClick={() => reader.close()} aria-label="Close" title="Close (Escape)">
          ✕
        </button>
        <button type="button" onClick={() => openAnswer("reply", list[list.length - 1] ?? head)}>
          Reply
        </button>
        <button type="button" onClick={() => openAnswer("reply-all", list[list.length - 1] ?? head)}>
          Reply all
        </button>
        <button type="button" onClick={() => openAnswer("forward", list[list.length - 1] ?? head)}>
          Forward
        </button>
        <DraftReply message={list[list.length - 1] ?? head} />
        <button type="button" onClick={act((e) => move(e, "archive"))} title="Archive (e)">
          Archive
        </button>
        {inTrash ? (
          <>
            <button type="button" onClick={act((e) => perform("restore", e))}>
              Restore
            </button>
            <button type="button" class="danger" onClick={act((e) => perform("deleteforever", e))}>
              Delete forever
            </button>
          </>
        ) : (
          <button type="button" onClick={act((e) => move(e, "trash"))} title="Trash (#)">
            Trash
          </button>
        )}
        <button type="button" onClick={act((e) => move(e, "spam"))} title="Spam (!)">
          Spam
        </button>
        <button type="button" aria-pressed={!!head.isImportant} onClick={act((e) => setImportant(e, !e.isImportant))} title="Important (s)">
          Important
        </button>
        <button type="button" onClick={act((e) => setRead(e, !e.isRead))}>
          {head.isRead ? "Mark unread" : "Mark read"}
        </button>
        <button type="button" onClick={act((e) => perform("snooze", e))}>
          Snooze…
        </button>
        <button type="button" onClick={act((e) => perform("move", e))}>
          Move…
        </button>
        <button
          type="button"
          disabled={currentGroupId.value === null || ai.summaryOf(currentGroupId.value, t.threadId)?.state === "loading"}
          onClick={() => currentGroupId.value !== null && void ai.summarise(currentGroupId.value, t.threadId, false)}
        >
          Summarise
        </button>
        {reader.muted.value && (
          <button
            type="button"
            aria-pressed="true"
            title="New mail in this conversation is archived as it arrives"
            onClick={act((e) => reader.unmute(e.id).catch((err) => notifyFailure(err, "Kestiva couldn't unmute this conversation.")))}
          >
            Muted
          </button>
        )}
        <button
          type="button"
          aria-haspopup="menu"
          onClick={(ev) => {
            const e = target();
            if (e) openMenuAt(e, ev.currentTarget);
          }}
          title="More actions (Shift+F10)"
        >
          More…
        </button>
      </div>
      {/* The conversation scrolls in an area of its own below the toolbar,
          so no part of a message, however long or however it is laid out,
          ever lies over the buttons. */}
      <div class="reader-body" tabIndex={0} role="region" aria-label="Conversation">
        <Title key={t.threadId} fallback={head.subject || "(no subject)"} />
        <TagChips emailId={(list[list.length - 1] ?? head).id} />
        <Summary group={currentGroupId.value} thread={t.threadId} />
        <FactsStrip emailId={(list[list.length - 1] ?? head).id} />
        <ThreadAsk emailId={(list[list.length - 1] ?? head).id} />
        <WatchThread />
        <Palette key={t.threadId} />
        <SuggestionCard message={list[list.length - 1] ?? head} />
        <InvitationCard emailId={(list[list.length - 1] ?? head).id} />
        <MeetingRequestCard
          emailId={(list[list.length - 1] ?? head).id}
          onOffer={(text) => void openAnswer("reply", list[list.length - 1] ?? head, text)}
        />
        <TaskSuggestionCard emailId={(list[list.length - 1] ?? head).id} />
        {reader.readerError.value && <ErrorDetails error={reader.readerError.value} />}
        {list.map((m, i) => (
          <Message key={m.id} m={m} expanded={i === list.length - 1} />
        ))}
      </div>
    </section>
  );
}
