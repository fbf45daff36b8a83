// The conversation list: only the rows in view are in the page.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { listDate, parseTimestamp } from "../logic/dates";
import { nearEnd, rowWindow, scrollToReveal } from "../logic/windowing";
import { LoadOlderMail } from "./CloudMirror";
import { type Email, exhausted, listError, listLoading, loadMore, paging, place, rows, selected, selectedIndex } from "../stores/lists";
import { openConversation } from "../actions";
import { target } from "../target";
import { dueMarks } from "../stores/actionbox";
import { markOf, sendMarks } from "../stores/sendmarks";
import { choiceTime } from "../logic/snoozetimes";
import { sentTo } from "../logic/people";
import { isMenuKey, openMenuAt } from "./ContextMenu";
import { Outbox } from "./Outbox";
import { InboxSuggestions } from "./InboxSuggestions";
import { StoredDrafts } from "./Compose";
import { drafts, loadDrafts } from "../stores/compose";
import { draftsNotListed } from "../logic/compose";
import { currentGroupId } from "../stores/accounts";
import { openPicker, picker } from "../stores/pickers";
import { ErrorDetails } from "./ErrorDetails";

export const rowHeight = 72;

// Who a row names: the people of the conversation, or in Sent the people
// it went to (the sender is the user each time).
export function participants(e: Email, sent = false): string {
  if (sent) return sentTo(e.toAddrs, e.ccAddrs);
  if (e.isBundle && e.bundleSender) return e.bundleSender;
  const names = (e.threadParticipants ?? []).filter((n) => typeof n === "string" && n.trim());
  if (names.length) return names.join(", ");
  return e.sender?.name?.trim() || e.sender?.email || "";
}

function snoozedUntil(e: Email, now: Date): string {
  const at = e.isSnoozed ? parseTimestamp(e.snoozeUntil) : null;
  return at ? `Snoozed until ${choiceTime(at, now)}` : "";
}

// The list paints its rows itself rather than through components. Scrolling
// brings a few rows into view every frame, and the page's script runs
// without a JIT: a component per row cost several milliseconds a frame and,
// worse, enough short-lived objects that the collector stopped the page
// mid-scroll. A slot is one row's elements, made once and given to whichever
// row scrolls into its place; painting it changes only what differs.
interface Slot {
  root: HTMLDivElement;
  line1: HTMLDivElement;
  dot: HTMLSpanElement;
  important: HTMLSpanElement;
  who: Text;
  n: HTMLSpanElement;
  clip: HTMLSpanElement;
  when: HTMLTimeElement;
  whenText: Text;
  count: Text;
  subject: Text;
  snippet: HTMLDivElement;
  until: HTMLSpanElement;
  untilText: Text;
  preview: Text;
  due: HTMLSpanElement;
  dueText: Text;
  dueLabel: string;
  // A local copy in Sent whose send has not gone: "Waiting to send" or
  // "Not sent", with why in its title.
  sending: HTMLSpanElement;
  sendingText: Text;
  sendingKey: string;
  // What the slot shows now.
  e: Email | null;
  index: number;
  selected: boolean;
  minute: number;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, label?: string): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  el.className = cls;
  if (label) el.setAttribute("aria-label", label);
  return el;
}

// The attachment marker is drawn by the page: an emoji needs a font that
// many systems do not have, and shows as an empty box without it.
const svgNS = "http://www.w3.org/2000/svg";
function clipIcon(): SVGSVGElement {
  const svg = document.createElementNS(svgNS, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "13");
  svg.setAttribute("height", "13");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(svgNS, "path");
  path.setAttribute("d", "M10.5 4.5 5.6 9.4a1.4 1.4 0 0 0 2 2l5.2-5.2a2.8 2.8 0 0 0-4-4L3.4 7.6a4.2 4.2 0 0 0 6 6l4.1-4.1");
  path.setAttribute("fill", "none");
  path.setAttribute("stroke", "currentColor");
  path.setAttribute("stroke-width", "1.4");
  path.setAttribute("stroke-linecap", "round");
  svg.appendChild(path);
  return svg;
}

function makeSlot(): Slot {
  const root = element("div", "row");
  root.setAttribute("role", "option");
  const line1 = element("div", "line1");
  const who = element("span", "who");
  const when = element("time", "when");
  const subject = element("div", "subject");
  const snippet = element("div", "snippet");
  const important = element("span", "important", "Important");
  important.textContent = "!";
  const clip = element("span", "clip", "Has attachments");
  clip.appendChild(clipIcon());
  const n = element("span", "n");
  const until = element("span", "until");
  const due = element("span", "due");
  const sending = element("span", "sendmark");
  const slot: Slot = {
    root,
    line1,
    dot: element("span", "dot", "Unread"),
    important,
    who: who.appendChild(document.createTextNode("")),
    n,
    clip,
    when,
    whenText: when.appendChild(document.createTextNode("")),
    count: n.appendChild(document.createTextNode("")),
    subject: subject.appendChild(document.createTextNode("")),
    snippet,
    until,
    untilText: until.appendChild(document.createTextNode("")),
    preview: document.createTextNode(""),
    due,
    dueText: due.appendChild(document.createTextNode("")),
    dueLabel: "",
    sending,
    sendingText: sending.appendChild(document.createTextNode("")),
    sendingKey: "",
    e: null,
    index: -1,
    selected: false,
    minute: -1,
  };
  line1.append(who, when);
  snippet.append(slot.preview);
  root.append(line1, subject, snippet);
  return slot;
}

// Puts el before `before` when shown, takes it out when not.
function showBefore(parent: Node, el: Node, shown: boolean, before: Node | null): void {
  if (!shown) {
    if (el.parentNode) parent.removeChild(el);
  } else if (el.nextSibling !== before || el.parentNode !== parent) {
    parent.insertBefore(el, before);
  }
}

let minuteNow = -1;
let minuteDate = new Date(0);
function dateOfMinute(minute: number): Date {
  if (minute !== minuteNow) {
    minuteNow = minute;
    minuteDate = new Date(minute * 60000);
  }
  return minuteDate;
}

function paintSlot(s: Slot, e: Email, index: number, selected: boolean, minute: number, sent: boolean): void {
  const root = s.root;
  if (s.index !== index) {
    s.index = index;
    root.id = `row-${index}`;
    root.setAttribute("data-index", String(index));
    root.setAttribute("aria-posinset", String(index + 1));
    root.style.top = `${index * rowHeight}px`;
  }
  const mark = dueMarks.peek()[e.id];
  const unsent = markOf(e, sendMarks.peek());
  const unsentKey = unsent ? `${unsent.state}|${unsent.why}` : "";
  const changed =
    s.e !== e || s.minute !== minute || s.dueLabel !== (mark?.label ?? "") || s.sendingKey !== unsentKey;
  if (!changed && s.selected === selected) return;
  if (s.e === null || s.e.isRead !== e.isRead || s.selected !== selected) {
    root.className = "row" + (e.isRead ? "" : " unread") + (selected ? " selected" : "");
  }
  if (s.e === null || s.selected !== selected) root.setAttribute("aria-selected", selected ? "true" : "false");
  s.selected = selected;
  if (!changed) return;
  s.e = e;
  s.minute = minute;
  const now = dateOfMinute(minute);
  const line1 = s.line1;
  const whoEl = s.who.parentNode!;
  showBefore(line1, s.important, !!e.isImportant, whoEl);
  showBefore(line1, s.dot, !e.isRead, s.important.parentNode ? s.important : whoEl);
  const count = e.isBundle ? e.bundleCount : e.threadCount;
  showBefore(line1, s.clip, !!e.hasAttachment, s.when);
  const counted = !!count && count > 1;
  if (counted) s.count.data = String(count);
  showBefore(line1, s.n, counted, s.clip.parentNode ? s.clip : s.when);
  s.who.data = participants(e, sent);
  if (typeof e.timestamp === "string") s.when.setAttribute("datetime", e.timestamp);
  else s.when.removeAttribute("datetime");
  s.whenText.data = listDate(e.timestamp, now);
  s.subject.data = e.subject || "(no subject)";
  s.dueLabel = mark?.label ?? "";
  if (mark) {
    s.dueText.data = mark.label;
    s.due.className = "due " + mark.state;
  }
  showBefore(line1, s.due, !!mark, null);
  s.sendingKey = unsentKey;
  if (unsent) {
    s.sendingText.data = unsent.label;
    s.sending.className = "sendmark " + unsent.state;
    s.sending.title = unsent.why;
    s.sending.setAttribute("aria-label", unsent.why ? `${unsent.label}: ${unsent.why}` : unsent.label);
  }
  showBefore(line1, s.sending, !!unsent, s.due.parentNode ? s.due : null);
  const until = snoozedUntil(e, now);
  if (until) {
    s.untilText.data = until;
    if (s.preview.parentNode) s.snippet.replaceChild(s.until, s.preview);
  } else {
    s.preview.data = e.preview == null ? "" : String(e.preview);
    if (s.until.parentNode) s.snippet.replaceChild(s.preview, s.until);
  }
}

// The rows in the window, in the list's order in the document, each in a
// slot; slots that leave the window are kept for the rows that enter it.
class RowPainter {
  private shown: Slot[] = [];
  private spare: Slot[] = [];

  constructor(private readonly spacer: HTMLElement) {}

  paint(list: readonly Email[], start: number, end: number, sel: number, minute: number, sent: boolean): void {
    // Slots whose row left the window are free for the rows that enter it.
    const kept: Slot[] = [];
    for (const s of this.shown) {
      if (s.index >= start && s.index < end && list[s.index] !== undefined) kept.push(s);
      else this.spare.push(s);
    }
    kept.sort((a, b) => a.index - b.index);
    const next: Slot[] = [];
    let k = 0;
    let prev: Node | null = null;
    for (let i = start; i < end; i++) {
      let s: Slot;
      if (k < kept.length && kept[k].index === i) s = kept[k++];
      else s = this.spare.pop() ?? makeSlot();
      paintSlot(s, list[i], i, i === sel, minute, sent);
      const want: Node | null = prev ? prev.nextSibling : this.spacer.firstChild;
      if (s.root !== want) this.spacer.insertBefore(s.root, want);
      prev = s.root;
      next.push(s);
    }
    for (const s of this.spare) {
      if (s.root.parentNode) s.root.remove();
    }
    this.shown = next;
  }
}

// The index of the row an event came from, if it came from one.
function rowIndexOf(target: EventTarget | null): number | null {
  const row = (target as Element | null)?.closest?.(".row[data-index]") as HTMLElement | null | undefined;
  if (!row) return null;
  const i = Number(row.dataset.index);
  return Number.isInteger(i) && i >= 0 ? i : null;
}

export function ConversationList() {
  return place.value?.kind === "outbox" ? <Outbox /> : <Conversations />;
}

function Conversations() {
  const box = useRef<HTMLDivElement>(null);
  const spacer = useRef<HTMLDivElement>(null);
  const painter = useRef<RowPainter | null>(null);
  const height = useRef(600);
  // The window and list length the last page was asked for at, so a failed
  // page is asked for again only once the user scrolls.
  const asked = useRef({ end: -1, count: -1 });
  const active = useRef<string | null>(null);
  const list = rows.value;
  const sel = selectedIndex.value;
  // Read so that the list looks again when a page lands or fails.
  void paging.value;
  // And when the due marks arrive, or a send's mark changes.
  void dueMarks.value;
  void sendMarks.value;

  // Paints the rows in view. Scrolling calls it straight from the scroll
  // event, without rendering the list; a change of the rows, the selection
  // or the size calls it after rendering.
  const sync = () => {
    const el = box.current;
    if (!el || !spacer.current) return;
    painter.current ??= new RowPainter(spacer.current);
    const all = rows.peek();
    const at = selectedIndex.peek();
    const win = rowWindow(el.scrollTop, height.current, rowHeight, all.length);
    const p = place.peek();
    const sent = p?.kind === "folder" && p.type === "sent";
    painter.current.paint(all, win.start, win.end, at, Math.floor(Date.now() / 60000), sent);
    const id = at >= win.start && at < win.end ? `row-${at}` : null;
    if (id !== active.current) {
      active.current = id;
      if (id) el.setAttribute("aria-activedescendant", id);
      else el.removeAttribute("aria-activedescendant");
    }
    if (nearEnd(win, all.length) && !exhausted.peek() && !paging.peek()) {
      if (asked.current.end !== win.end || asked.current.count !== all.length) {
        asked.current = { end: win.end, count: all.length };
        void loadMore();
      }
    }
  };

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    height.current = el.clientHeight;
    const ro = new ResizeObserver(() => {
      height.current = el.clientHeight;
      sync();
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The Drafts folder lists the drafts stored here too: read as it opens.
  const draftsOpen = place.value?.kind === "folder" && place.value.type === "drafts";
  useEffect(() => {
    if (draftsOpen) void loadDrafts();
  }, [draftsOpen, currentGroupId.value]);

  // A new place starts at the top.
  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    asked.current = { end: -1, count: -1 };
  }, [place.value]);

  useLayoutEffect(sync);

  // Keyboard moves keep the selected row in view.
  useEffect(() => {
    const el = box.current;
    if (!el || sel < 0) return;
    const to = scrollToReveal(sel, el.scrollTop, el.clientHeight, rowHeight);
    if (to !== null) el.scrollTop = to;
  }, [sel]);

  // Benchmarks read when the first rows were painted: the frame after the
  // one that showed them.
  useEffect(() => {
    if (list.length && !performance.getEntriesByName("kestiva:first-rows").length) {
      requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("kestiva:first-rows")));
    }
  }, [list.length > 0]);

  // The Menu key acts as every key does: on the open conversation while
  // the reader shows one, else on the selected row.
  const menuForSelected = () => {
    const e = target();
    if (!e) return;
    const at =
      e.id === selected.value?.id ? box.current?.querySelector(`#row-${selectedIndex.value}`) : document.querySelector(".reader .toolbar");
    openMenuAt(e, at ?? box.current);
  };

  const onClick = (ev: MouseEvent) => {
    const i = rowIndexOf(ev.target);
    if (i === null || !list[i]) return;
    selectedIndex.value = i;
    openConversation(list[i]);
  };

  const here = place.value;
  const trash = here?.kind === "folder" && here.type === "trash";
  const inDrafts = here?.kind === "folder" && here.type === "drafts";
  const stored = inDrafts ? draftsNotListed(drafts.value, list) : [];
  return (
    <section class="list" aria-label={here?.name ?? "Conversations"}>
      {here?.kind === "tab" && here.id === "imbox" && <InboxSuggestions />}
      <StoredDrafts list={stored} />
      {trash && list.length > 0 && (
        <div class="list-head">
          <button type="button" class="danger" onClick={() => openPicker({ kind: "emptytrash" })}>
            Empty trash
          </button>
        </div>
      )}
      {listError.value && <ErrorDetails error={listError.value} />}
      <div
        class="scroller"
        ref={box}
        tabIndex={0}
        role="listbox"
        aria-label="Conversations"
        onScroll={sync}
        onClick={onClick}
        onKeyDown={(ev) => {
          if (!isMenuKey(ev)) return;
          ev.preventDefault();
          ev.stopPropagation();
          menuForSelected();
        }}
        // A row's menu opens where the pointer is. The engine turns the Menu
        // key and Shift+F10 into this event on the focused list as well;
        // either way the menu opens once.
        onContextMenu={(ev) => {
          ev.preventDefault();
          const i = rowIndexOf(ev.target);
          if (i !== null && list[i]) {
            ev.stopPropagation();
            selectedIndex.value = i;
            openPicker({ kind: "menu", target: list[i], x: ev.clientX, y: ev.clientY });
            return;
          }
          if (picker.value?.kind !== "menu") menuForSelected();
        }}
      >
        {/* The rows are the painter's: this element has no children here. */}
        <div class="spacer" ref={spacer} style={{ height: `${list.length * rowHeight}px` }} />
        {!list.length && !stored.length && !listLoading.value && !listError.value && <p class="empty">No conversations here.</p>}
      </div>
      {(exhausted.value || !list.length) && !listLoading.value && <LoadOlderMail />}
    </section>
  );
}
